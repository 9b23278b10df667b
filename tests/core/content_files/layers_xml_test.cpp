/*
 * Checks how CLayersXMLParser turns a layers document into layers and chunks inside a
 * SortedLayerMap keyed by layer hash. The fixture writes text to a file in a temporary folder and
 * parses it into a map that a test can seed beforehand and inspect afterwards. The tests read a
 * full document, walk through refused ones with their log messages, and feed the full document to
 * the parser's own buffer in small pieces. Parsing adds to whatever the map already holds, so a
 * test that parses several documents has to clear it in between.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/content_files/layers_xml_parser.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::LogCapture;

namespace {

class LayersXMLTest : public velmora_test::TempDirTest {
 protected:
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the parser opens it. Truncation drops the text of an earlier call, so one test can
  // parse many documents.
  bool ParseText(const std::string& strText) {
    std::ofstream(root() / "layers.xml", std::ios::trunc) << strText;
    return CLayersXMLParser::ParseLayerFile(CBWString((root() / "layers.xml").string()), m_mapLayers);
  }
  SortedLayerMap m_mapLayers;
};

// L1 appears twice and L2 has no children, which exposes merging and seeding by hash. The sizes
// sit around the integer limits: 3221225472 is above the signed 32-bit maximum, and 4294967296 no
// longer fits in 32 bits at all.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<layers>\n"
    "  <layer hash=\"L1\">\n"
    "    <chunk hash=\"C1\" size=\"100\" archive-size=\"3221225472\">\n"
    "      <address kind=\"ignored\">http://cw.example/c1</address>\n"
    "      <file hash=\"F1\" path=\"bin\\game.so\" size=\"-1\"/>\n"
    "      <address></address>\n"
    "      <file hash=\"F2\" path=\"data/big.pak\" size=\"4294967296\"/>\n"
    "    </chunk>\n"
    "  </layer>\n"
    "  <layer hash=\"L2\"/>\n"
    "  <layer hash=\"L1\"><chunk hash=\"C2\" size=\"-1\" archive-size=\"INT_MAX\"/></layer>\n"
    "</layers>\n";

TEST_F(LayersXMLTest, FillsTheMapAndSeededLayers) {
  CLayerPtr spSeeded = CLayer::CreateFromDirOnly(CBWString("/products/p/L2dir"), false);
  spSeeded->SetHash(CBWString("L2"));
  ASSERT_TRUE(spSeeded->AddChunk(CChunk::Create()));  // a chunk it held before (empty hash)
  // An entry made by hand needs both the key and the layer's own hash; the parser finds it by the
  // key when it meets the L2 element.
  m_mapLayers[CBWString("L2")] = spSeeded;

  ASSERT_TRUE(ParseText(kDocument));
  ASSERT_EQ(m_mapLayers.size(), 2u);
  EXPECT_EQ(m_mapLayers[CBWString("L2")], spSeeded);  // the same object, nothing added
  EXPECT_EQ(spSeeded->GetChunks().size(), 1u);

  const CLayerPtr spL1 = m_mapLayers[CBWString("L1")];
  ASSERT_TRUE(spL1);
  EXPECT_EQ(spL1->GetHash(), CBWString("L1"));
  EXPECT_TRUE(spL1->GetLayerDir().empty());
  EXPECT_EQ(spL1->GetSize(), 0u);
  ASSERT_EQ(spL1->GetChunks().size(), 2u);  // both layer elements feed one object

  const CChunkPtr spC1 = spL1->GetChunks()[0];
  EXPECT_EQ(spC1->GetHash(), CBWString("C1"));
  EXPECT_EQ(spC1->GetSize(), 100u);
  EXPECT_EQ(spC1->GetArchiveSize(), 3221225472);
  // The empty address element still takes a place in the list, and the unknown kind attribute on
  // the first one does no harm.
  const CBWString::StringList vecAddresses = {CBWString("http://cw.example/c1"), CBWString()};
  EXPECT_EQ(spC1->GetDownloadAddresses(), vecAddresses);
  ASSERT_EQ(spC1->GetFiles().size(), 2u);
  EXPECT_EQ(spC1->GetFiles()[0].m_strPath, CBWString("bin/game.so"));
  EXPECT_EQ(spC1->GetFiles()[0].m_uSize, 4294967295u);  // a 32-bit -1 keeps its bits
  EXPECT_EQ(spC1->GetFiles()[1].m_uSize, 4294967296u);  // 64-bit sizes read as written
  const CChunkPtr spC2 = spL1->GetChunks()[1];
  // The same text, -1, widens further here than for a file: a chunk size becomes
  // 18446744073709551615, where file F1 gave 4294967295.
  EXPECT_EQ(spC2->GetSize(), UINT64_MAX);
  EXPECT_EQ(spC2->GetArchiveSize(), 2147483647);
  EXPECT_EQ(spL1->GetChunk(CBWString("C2")), spC2);
}

TEST_F(LayersXMLTest, RefusalsTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // The check after the loop picks the repeated chunk by its index, 5, so a new case belongs after
  // that entry or the index must move with it.
  const Case kCases[] = {
      {"attribute on layers", "<layers id=\"1\"/>", "Unknown attribute for element <layers>"},
      {"wrong top", "<layer hash=\"x\"/>", "<layer> is not a valid top level element"},
      {"layer without hash", "<layers><layer/></layers>", "<layer> missing required attribute 'hash'."},
      {"chunk without archive-size", "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"1\"/></layer></layers>",
       "<chunk> missing required attribute 'archive-size'."},
      {"file without hash",
       "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"1\" archive-size=\"1\"><file path=\"p\" size=\"1\"/>"
       "</chunk></layer></layers>",
       "<file> missing required attribute 'hash'."},
      {"repeated chunk",
       "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"1\" archive-size=\"1\"/>"
       "<chunk hash=\"c\" size=\"1\" archive-size=\"1\"/></layer></layers>",
       "m_spLayer->AddChunk(m_spChunk)"},
      {"unknown child of chunk",
       "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"1\" archive-size=\"1\"><url/></chunk></layer></layers>",
       "<url> is not a valid child of <chunk>"},
      {"escaping file path",
       "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"1\" archive-size=\"1\">"
       "<file hash=\"h\" path=\"..\\..\\x\" size=\"1\"/></chunk></layer></layers>",
       "Refusing file path '..\\..\\x'"},
      {"bad size", "<layers><layer hash=\"L\"><chunk hash=\"c\" size=\"ten\" archive-size=\"1\"/></layer></layers>",
       "CInt::FromString"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // Several cases reuse layer L with chunk c. Without the clear, a chunk left by one case would
    // make the next fail as a repeat instead of with its own message.
    m_mapLayers.clear();
    EXPECT_FALSE(ParseText(c.text));
    EXPECT_TRUE(capture.ContainsSubstring(c.message));
  }
  // The repeated chunk left the layer and its first chunk in the map.
  m_mapLayers.clear();
  LogCapture capture;
  EXPECT_FALSE(ParseText(kCases[5].text));
  ASSERT_EQ(m_mapLayers.size(), 1u);
  EXPECT_EQ(m_mapLayers.begin()->second->GetChunks().size(), 1u);
}

TEST_F(LayersXMLTest, StreamedInPieces) {
  CLayersXMLParser parser(m_mapLayers);
  ASSERT_TRUE(parser.StartParsing(CBWString("CWC-Layers-XML")));
  const size_t nLen = std::strlen(kDocument);
  // Cuts every seven bytes fall inside tags, attribute values and text, so the parser must carry
  // its state from one buffer to the next.
  for (size_t nPos = 0; nPos < nLen; nPos += 7) {
    const int nPiece = static_cast<int>(std::min<size_t>(7, nLen - nPos));
    // The order per piece is fixed: ask for a buffer of the piece's size, fill it, then parse that
    // many bytes. The last argument turns true when the piece ends exactly at nLen.
    void* pvBuffer = parser.GetParseBuffer(nPiece);
    ASSERT_NE(pvBuffer, nullptr);
    std::memcpy(pvBuffer, kDocument + nPos, nPiece);
    ASSERT_TRUE(parser.ParseLastBuffer(nPiece, nPos + nPiece == nLen));
  }
  ASSERT_EQ(m_mapLayers.size(), 2u);
  // This address has 20 characters and so spans at least three pieces; it comes out whole only if
  // split text is joined.
  EXPECT_EQ(m_mapLayers[CBWString("L1")]->GetChunks()[0]->GetDownloadAddresses()[0], CBWString("http://cw.example/c1"));
}

}  // namespace
