// Bad input that fuzzing and resource limits brought up: documents the readers accept
// write back readably, huge markup and deep nesting are refused with a clear error in
// bounded time and memory, and an archive record claiming gigabytes in a tiny file fails
// cleanly without making a big file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/content_files/chunks_xml_parser.h"
#include "core/content_files/layers_xml_parser.h"
#include "core/content_files/pocket_desc.h"
#include "core/content_files/pocket_desc_xml_parser.h"
#include "core/content_files/pocket_desc_xml_writer.h"
#include "core/content_files/product_xml_parser.h"
#include "core/model/chunk.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using velmora_test::LogCapture;
using velmora_test::ReadFile;

namespace {

constexpr const char* kMarkupMessage = "markup longer than 1048576 bytes; refusing the document";

class BadInputTest : public velmora_test::TempDirTest {
 protected:
  // Some cases choose where saves live; the next test gets the setting back even after a failure.
  void SetUp() override {
    TempDirTest::SetUp();
    m_eOldSavesLocation = CProduct::ms_eSavesLocation.load();
  }
  void TearDown() override {
    CProduct::ms_eSavesLocation = m_eOldSavesLocation;
    TempDirTest::TearDown();
  }

  fs::path Write(const std::string& strName, const std::string& strText) { return m_dir->WriteFile(strName, strText); }
  // Pocket descriptions name their product relative to the user's content folder.
  fs::path WriteVPD(const std::string& strName, const std::string& strText) {
    return Write("home/.local/share/Brackwater Software/" + strName, strText);
  }
  static CBWString Str(const fs::path& path) { return CBWString(path.string()); }

  CProduct::SavesLocation m_eOldSavesLocation{};
};

// Found by fuzzing: the reader took these descriptions, but the writer wrote them back as
// documents the reader refused ("UNKNOWN" as the type of a playable of any type; a product
// element without a name for a description without a product).
TEST_F(BadInputTest, PocketDescriptionsTheReaderTakesWriteBackReadably) {
  const char* const kDocs[] = {
      "<pocket><product file=\"N/product.xml\" name=\"N\"/><playable name=\"M\" version=\"1.0\"/></pocket>",
      "<pocket>just text</pocket>",
      "<pocket id=\"x\"><!-- nothing else --></pocket>",
  };
  for (const char* szDoc : kDocs) {
    SCOPED_TRACE(szDoc);
    CPocketDescPtr spDesc = CPocketDesc::Create();
    ASSERT_TRUE(CPocketDescXMLParser::ParseVPDFile(Str(WriteVPD("in.vpd", szDoc)), spDesc.get()));
    const fs::path first = root() / "first.vpd";
    ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Str(first)));
    CPocketDescPtr spAgain = CPocketDesc::Create();
    ASSERT_TRUE(CPocketDescXMLParser::ParseVPDFile(Str(first), spAgain.get())) << ReadFile(first);
    const fs::path second = root() / "second.vpd";
    ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spAgain.get(), Str(second)));
    EXPECT_EQ(ReadFile(first), ReadFile(second));
  }
  CPocketDescPtr spDesc = CPocketDesc::Create();
  ASSERT_TRUE(CPocketDescXMLParser::ParseVPDFile(
      Str(WriteVPD("typeless.vpd",
                   "<pocket><product file=\"N/product.xml\" name=\"N\"/><playable name=\"M\"/></pocket>")),
      spDesc.get()));
  ASSERT_TRUE(CPocketDescXMLWriter::WritePocketDescFile(spDesc.get(), Str(root() / "out.vpd")));
  EXPECT_EQ(ReadFile(root() / "out.vpd").find("UNKNOWN"), std::string::npos);
}

// Found by fuzzing (as a leak): a save naming itself, or two saves naming each other, as
// the playable they were saved from held each other through shared pointers for ever.
TEST_F(BadInputTest, SavesFromThemselvesAreNotLinked) {
  CProduct::ms_eSavesLocation = CProduct::SAVES_IN_PRODUCT_FILE;
  auto Save = [](char cHash, char cFrom) {
    return "<playable hash=\"" + std::string(64, cHash) + "\" owner=\"p\" type=\"save\" name=\"S" +
           std::string(1, cHash) + "\" version=\"1.0\"><client-playable hash=\"" + std::string(64, cFrom) +
           "\"/></playable>";
  };
  const std::string kDocs[] = {Save('1', '1'), Save('1', '2') + Save('2', '1')};
  for (const std::string& strPlayables : kDocs) {
    LogCapture capture;
    CProductPtr spProduct = CProduct::Create();
    spProduct->SetProductDirectory(CBWString(root().string()));
    spProduct->SetProductFile(CProduct::ms_strDefaultProductFilename);
    const fs::path doc =
        Write("product-in.xml", "<product name=\"P\"><release version=\"1\">" + strPlayables + "</release></product>");
    EXPECT_TRUE(CProductXMLParser::ParseProductFile(Str(doc), spProduct));
    EXPECT_TRUE(capture.ContainsSubstring("cannot be saved from"));
    for (const CPlayablePtr& spPlayable : spProduct->GetReleases()[0]->GetPlayables()) {
      for (CPlayablePtr spFrom = spPlayable->GetSavedFromPlayable(); spFrom; spFrom = spFrom->GetSavedFromPlayable())
        ASSERT_NE(spFrom, spPlayable);
    }
  }
}

// Expat scans an unfinished token again for every piece that extends it: a huge attribute
// fed in 1 KiB pieces took minutes before it was refused at 1 MiB.
TEST_F(BadInputTest, HugeMarkupIsRefusedWithAClearError) {
  const std::string strHuge(8 * 1024 * 1024, 'a');
  struct Case {
    const char* szName;
    std::string strDoc;
  };
  const Case kCases[] = {
      {"attribute", "<chunks><chunk hash=\"" + strHuge + "\" size=\"1\"/></chunks>"},
      {"many attributes",
       [] {
         std::string s = "<chunks><chunk";
         for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) s += " a" + std::to_string(i) + "=\"x\"";
         return s + "/></chunks>";
       }()},
      {"comment", "<chunks><!--" + strHuge + "--></chunks>"},
      {"element name", "<chunks><" + strHuge + "/></chunks>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    LogCapture capture;
    ChunkVec vecChunks;
    EXPECT_FALSE(CChunksXMLParser::ParseChunksFile(Str(Write("chunks.xml", c.strDoc)), vecChunks));
    EXPECT_TRUE(capture.ContainsSubstring(kMarkupMessage));
    EXPECT_TRUE(vecChunks.empty());
  }
}

TEST_F(BadInputTest, LongTextAndManySmallTokensStillRead) {
  // Text arrives in pieces and small markup ends often: neither counts as one huge token.
  std::string strDoc =
      "<layers><!-- a layer --><layer hash=\"L\"><chunk hash=\"C\" size=\"1\" archive-size=\"1\"><address>";
  strDoc += std::string(3 * 1024 * 1024, 'u');
  strDoc += "</address>";
  for (int i = 0; i < 40000; ++i) strDoc += "<!-- c --><address>a</address>";
  strDoc += "</chunk></layer></layers>";
  SortedLayerMap mapLayers;
  ASSERT_TRUE(CLayersXMLParser::ParseLayerFile(Str(Write("layers.xml", strDoc)), mapLayers));
  ASSERT_EQ(mapLayers.size(), 1u);
  EXPECT_EQ(mapLayers.begin()->second->GetChunks()[0]->GetDownloadAddresses()[0].size(), 3u * 1024 * 1024);
}

// One element's text is bounded like markup, over all its pieces (text split by comments
// or children counts whole): a layers document from the warehouse or a product document
// cannot make the reader hold an unbounded value.
TEST_F(BadInputTest, ElementTextOverTheBoundIsRefusedWithAClearError) {
  const size_t kLimit = 16u * 1024 * 1024;
  const std::string strMessage = "text of <address> longer than 16777216 bytes; refusing the document";
  const std::string strHalf(kLimit / 2, 'u');
  struct Case {
    const char* szName;
    std::string strText;
    bool bRead;
  };
  const Case kCases[] = {
      {"at the bound", std::string(kLimit, 'u'), true},
      {"one byte over", std::string(kLimit + 1, 'u'), false},
      {"over in pieces", strHalf + "<!-- c -->" + strHalf + "<!-- c -->u", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    const std::string strDoc = "<layers><layer hash=\"L\"><chunk hash=\"C\" size=\"1\" archive-size=\"1\"><address>" +
                               c.strText + "</address></chunk></layer></layers>";
    LogCapture capture;
    SortedLayerMap mapLayers;
    EXPECT_EQ(CLayersXMLParser::ParseLayerFile(Str(Write("layers.xml", strDoc)), mapLayers), c.bRead);
    EXPECT_EQ(capture.ContainsSubstring(strMessage), !c.bRead);
  }
  // The product document's texts alike.
  LogCapture capture;
  const std::string strProduct = "<product name=\"P\"><release version=\"1\"><playable hash=\"" + std::string(64, '1') +
                                 "\" owner=\"o\" type=\"standard\" name=\"n\" version=\"1\"><parameters>" +
                                 std::string(kLimit + 1, 'p') + "</parameters></playable></release></product>";
  CProductPtr spProduct = CProduct::Create();
  EXPECT_FALSE(CProductXMLParser::ParseProductFile(Str(Write("product.xml", strProduct)), spProduct));
  EXPECT_TRUE(capture.ContainsSubstring("text of <parameters> longer than 16777216 bytes; refusing the document"));
}

TEST_F(BadInputTest, DeepNestingIsRefusedWithAClearError) {
  const int nDepth = 200000;
  std::string strOpen;
  std::string strClose;
  for (int i = 0; i < nDepth; ++i) {
    strOpen += "<x>";
    strClose += "</x>";
  }
  LogCapture capture;
  ChunkVec vecChunks;
  EXPECT_FALSE(CChunksXMLParser::ParseChunksFile(
      Str(Write("chunks.xml", "<chunks>" + strOpen + strClose + "</chunks>")), vecChunks));
  EXPECT_TRUE(capture.ContainsSubstring("<x> is not a valid child of <chunks>"));

  // The pocket description refuses the same tree at its first unknown child.
  capture.Clear();
  CPocketDescPtr spDesc = CPocketDesc::Create();
  EXPECT_FALSE(CPocketDescXMLParser::ParseVPDFile(
      Str(WriteVPD("deep.vpd",
                   "<pocket><product file=\"N/product.xml\" name=\"N\"/>" + strOpen + strClose + "</pocket>")),
      spDesc.get()));
  EXPECT_TRUE(capture.ContainsSubstring("<x> is not a valid child of <pocket>"));
}

// A record may claim any size; the file grows only with the bytes the archive really holds.
TEST_F(BadInputTest, ArchiveRecordClaimingGigabytesFailsCleanly) {
  struct Case {
    const char* szName;
    uint16_t nPathLen;
    uint64_t uSize;
    std::string strPath;
    const char* szMessage;
  };
  const Case kCases[] = {
      {"8 GiB content", 4, uint64_t{8} << 30, "file", "chunk archive record 0: size 8589934592 but only 4 bytes"},
      {"largest size", 4, UINT64_MAX, "file", "chunk archive record 0: size 18446744073709551615 but only 4 bytes"},
      {"path longer than the archive", 65535, 4, "file", "chunk archive record 0: path cut short"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    std::string strRecords;
    strRecords.append(reinterpret_cast<const char*>(&c.nPathLen), 2);
    strRecords.append(reinterpret_cast<const char*>(&c.uSize), 8);
    strRecords += c.strPath + "tiny";
    uLongf size = compressBound(strRecords.size());
    std::string strArchive(size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(strArchive.data()), &size,
                        reinterpret_cast<const Bytef*>(strRecords.data()), strRecords.size(), 6),
              Z_OK);
    strArchive.resize(size);
    const fs::path dest = root() / "dest";
    fs::remove_all(dest);
    fs::create_directories(dest);
    LogCapture capture;
    EXPECT_FALSE(CChunk::ExtractArchive(Str(Write("a.z", strArchive)), Str(dest)));
    EXPECT_TRUE(capture.ContainsSubstring(c.szMessage));
    std::error_code ec;
    if (fs::exists(dest / "file")) {
      EXPECT_LE(fs::file_size(dest / "file", ec), 4u);
    }
  }
}

}  // namespace
