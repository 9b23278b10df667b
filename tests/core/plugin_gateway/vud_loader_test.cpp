/*
 * Feeds small XML documents to the loader and checks the description it builds, or the message it
 * logs on refusing one. A load announces its total length with StartIncrementalLoad(), hands over
 * the bytes in order through ParseData() and then reads the result from GetVUDDesc().
 * FeedInPieces() cuts a text into such calls, which shows that the cuts do not affect the result.
 * The last test takes the one-call route through LoadFromFile() with files in a temporary folder.
 */
#include "core/plugin_gateway/vud_loader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/plugin_gateway/vud_xml_parser.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using velmora_test::LogCapture;

namespace {

// Passes the length along, so the text does not depend on a terminating null.
CBWString Text(const std::string& str) { return CBWString(str.data(), str.size()); }

// Feeds the whole text in pieces of nPiece bytes; the last result.
CVUDLoader::ParseResult FeedInPieces(CVUDLoader& objLoader, const std::string& strText, int nPiece) {
  // The result for an empty text, for which the loop makes no call.
  CVUDLoader::ParseResult eResult = CVUDLoader::PARSE_FAILED;
  for (int nOffset = 0; nOffset < static_cast<int>(strText.size()); nOffset += nPiece) {
    // The last piece may be shorter: 100 bytes in pieces of 30 go out as 30, 30, 30 and 10.
    const int nLength = std::min<int>(nPiece, static_cast<int>(strText.size()) - nOffset);
    eResult = objLoader.ParseData(strText.data() + nOffset, nOffset, nLength);
    if (eResult == CVUDLoader::PARSE_FAILED) break;
  }
  return eResult;
}

// A valid document padded with blanks after the root to exactly nSize bytes.
std::string PaddedDocument(size_t nSize) {
  std::string strDoc = "<update><pointer value=\"ptr\"/></update>";
  // nSize must be at least the 39 bytes of the document, or the unsigned subtraction wraps round.
  // For 100 it adds 61 blanks.
  strDoc.append(nSize - strDoc.size(), ' ');
  return strDoc;
}

struct DocCase {
  const char* szDoc;
  const char* szError;  // nullptr: the document is accepted
};

// An attribute given as empty text counts as missing, for content_warehouse too: port "80" with an
// empty server is refused, while leaving out both is accepted. Text between or inside elements is
// ignored, but a child element inside pointer is an error.
const DocCase kDocumentRules[] = {
    {"<update/>", nullptr},
    {"<update a=\"1\"/>", "<update> does not take any attributes"},
    {"<updates/>", "<updates> is not a valid top level element"},
    {"<update><release/></update>", "<release> is not a valid child of <update>"},
    {"<update><product name=\"p\" x=\"1\"/></update>", "Unknown attribute 'x' for element <product>"},
    {"<update><product/></update>", "<product> missing required attribute 'name'."},
    {"<update><playable name=\"n\"/></update>", "<playable> missing required attribute 'type'."},
    {"<update><playable type=\"\" name=\"n\"/></update>", "<playable> missing required attribute 'type'."},
    {"<update><playable type=\"standard\"/></update>", "<playable> missing required attribute 'name'."},
    {"<update><content_warehouse server=\"h\"/></update>",
     "<content_warehouse> requires either both 'server' and 'port' attributes or neither of them."},
    {"<update><content_warehouse port=\"80\" server=\"\"/></update>",
     "<content_warehouse> requires either both 'server' and 'port' attributes or neither of them."},
    {"<update><content_warehouse/></update>", nullptr},
    {"<update><pointer value=\"\"/></update>", "<pointer> missing required attribute 'value'."},
    {"<update><pointer value=\"p\"><x/></pointer></update>", "<pointer> does not support child elements."},
    {"<update>text is ignored<pointer value=\"p\">and here</pointer></update>", nullptr},
};

TEST(VUDLoaderTest, DocumentRulesAcceptOrRefuseWithTheirMessage) {
  for (const DocCase& c : kDocumentRules) {
    SCOPED_TRACE(c.szDoc);
    // A new capture for each document, so a message logged for an earlier one cannot satisfy the
    // check.
    LogCapture capture;
    CVUDLoader objLoader;
    const std::string strDoc = c.szDoc;
    ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", static_cast<int>(strDoc.size())));
    const CVUDLoader::ParseResult eResult = objLoader.ParseData(strDoc.data(), 0, static_cast<int>(strDoc.size()));
    if (c.szError == nullptr) {
      EXPECT_EQ(eResult, CVUDLoader::PARSE_COMPLETE);
    } else {
      EXPECT_EQ(eResult, CVUDLoader::PARSE_FAILED);
      EXPECT_TRUE(capture.Contains(c.szError));
    }
  }
}

TEST(VUDLoaderTest, StoresValuesAsWrittenAndALaterElementWins) {
  // The values show what is kept unchecked: the blanks around the name, a playable type that does
  // not exist and a port that is no number. Only the entity is resolved, from &amp; to &. The
  // second content_warehouse replaces both values of the first.
  const std::string strDoc =
      "<?xml version=\"1.0\"?>\n<update>\n"
      "  <product name=\" Big &amp; Game \"/>\n"
      "  <playable type=\"no such type\" name=\"Main\"/>\n"
      "  <content_warehouse server=\"first\" port=\"1\"/>\n"
      "  <pointer value=\"game/live\"/>\n"
      "  <content_warehouse server=\"cw.example\" port=\"80x\"/>\n"
      "</update>\n";
  CVUDLoader objLoader;
  ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", static_cast<int>(strDoc.size())));
  // One byte at a time: the reader keeps its place across pieces.
  ASSERT_EQ(FeedInPieces(objLoader, strDoc, 1), CVUDLoader::PARSE_COMPLETE);
  const CVUDDescPtr& spDesc = objLoader.GetVUDDesc();
  ASSERT_TRUE(spDesc);
  EXPECT_EQ(spDesc->GetProductName(), CBWString(" Big & Game "));
  EXPECT_EQ(spDesc->GetPlayableType(), CBWString("no such type"));
  EXPECT_EQ(spDesc->GetPlayableName(), CBWString("Main"));
  EXPECT_EQ(spDesc->GetCWServer(), CBWString("cw.example"));
  EXPECT_EQ(spDesc->GetCWPort(), CBWString("80x"));
  EXPECT_EQ(spDesc->GetPointer(), CBWString("game/live"));

  // A later empty content_warehouse clears both values.
  const std::string strCleared = "<update><content_warehouse server=\"s\" port=\"1\"/><content_warehouse/></update>";
  CVUDLoader objSecond;
  ASSERT_TRUE(objSecond.StartIncrementalLoad("test.vud", static_cast<int>(strCleared.size())));
  ASSERT_EQ(FeedInPieces(objSecond, strCleared, 7), CVUDLoader::PARSE_COMPLETE);
  EXPECT_TRUE(objSecond.GetVUDDesc()->GetCWServer().empty());
  EXPECT_TRUE(objSecond.GetVUDDesc()->GetCWPort().empty());
}

TEST(VUDLoaderTest, PiecesMustComeInOrderWithinTheAnnouncedLength) {
  const std::string strDoc = PaddedDocument(100);
  {
    CVUDLoader objLoader;
    ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", 100));
    // The root element closes at byte 39, inside this first piece, yet the load is incomplete:
    // what counts is the announced length, not the end of the XML.
    EXPECT_EQ(objLoader.ParseData(strDoc.data(), 0, 60), CVUDLoader::PARSE_INCOMPLETE);
    EXPECT_EQ(objLoader.ParseData(strDoc.data() + 60, 60, 40), CVUDLoader::PARSE_COMPLETE);
    EXPECT_EQ(objLoader.GetVUDDesc()->GetPointer(), CBWString("ptr"));
  }
  {
    LogCapture capture;
    CVUDLoader objLoader;
    ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", 100));
    EXPECT_EQ(objLoader.ParseData(strDoc.data(), 0, 60), CVUDLoader::PARSE_INCOMPLETE);
    // Offset 50 overlaps the 60 bytes already read. The refusal leaves the count at 60, which is
    // why a piece at offset 60 is still accepted further down.
    EXPECT_EQ(objLoader.ParseData(strDoc.data() + 50, 50, 50), CVUDLoader::PARSE_FAILED);
    EXPECT_TRUE(capture.ContainsSubstring("nOffset == m_nReadSoFar"));
    // Too long: refused with the sums, and the load can still go on with a right piece.
    EXPECT_EQ(objLoader.ParseData(strDoc.data() + 60, 60, 50), CVUDLoader::PARSE_FAILED);
    EXPECT_TRUE(capture.Contains("60 + 50 > 100"));
    EXPECT_EQ(objLoader.ParseData(strDoc.data() + 60, 60, 40), CVUDLoader::PARSE_COMPLETE);
  }
  {
    // Announced one byte longer than it is: never complete.
    CVUDLoader objLoader;
    ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", 101));
    // All 100 bytes go in without an error, but the load goes on waiting for byte 101.
    EXPECT_EQ(FeedInPieces(objLoader, strDoc, 30), CVUDLoader::PARSE_INCOMPLETE);
  }
}

TEST(VUDLoaderTest, StartsOnceWithAPositiveLength) {
  LogCapture capture;
  CVUDLoader objLoader;
  EXPECT_FALSE(objLoader.StartIncrementalLoad("test.vud", 0));
  EXPECT_TRUE(capture.ContainsSubstring("nDataLength > 0"));
  // The refused start must leave no description behind, so the loader still counts as not started
  // and can be started properly below.
  EXPECT_FALSE(objLoader.GetVUDDesc());
  char ch = ' ';
  EXPECT_EQ(objLoader.ParseData(&ch, 0, 1), CVUDLoader::PARSE_FAILED);  // not started
  ASSERT_TRUE(objLoader.StartIncrementalLoad("test.vud", 10));
  EXPECT_FALSE(objLoader.StartIncrementalLoad("test.vud", 10));
  // The first start made the description, and its presence is what blocks a second one. __null is
  // what NULL expands to in GCC and Clang, so the expected text holds for those compilers.
  EXPECT_TRUE(capture.ContainsSubstring("m_spVUDDesc == __null"));
}

class VUDFileTest : public velmora_test::TempDirTest {};

TEST_F(VUDFileTest, LoadsAFileAndRefusesAMissingOrBrokenOne) {
  const auto good = m_dir->WriteFile("good.vud", "<update><pointer value=\"p1\"/></update>");
  // The pointer element is never closed, so the end tag of update does not match.
  const auto bad = m_dir->WriteFile("bad.vud", "<update><pointer value=\"p1\"></update>");
  const CVUDDescPtr spDesc = CVUDLoader::LoadFromFile(Text(good.string()));
  ASSERT_TRUE(spDesc);
  EXPECT_EQ(spDesc->GetPointer(), CBWString("p1"));

  LogCapture capture;
  // Both failures give a null description; the missing file is also logged with its full path.
  EXPECT_FALSE(CVUDLoader::LoadFromFile(Text(bad.string())));
  const std::string strMissing = (root() / "missing.vud").string();
  EXPECT_FALSE(CVUDLoader::LoadFromFile(Text(strMissing)));
  EXPECT_TRUE(capture.Contains("Couldn't find file: " + strMissing));
}

}  // namespace
