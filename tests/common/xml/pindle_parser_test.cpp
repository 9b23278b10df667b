/*
 * Feeds XML to CPindleParser, from memory and from files, and checks which handler calls and log
 * lines come out. MakeRoot supplies a handler for the document itself, and each accepted child
 * element gets a further handler from HandleChildElement. The recording handlers write to one
 * Script, which holds both the refusals to act out and the trace of events. ParsePieces goes
 * through the call order the parser asks for: StartParsing once, then for each piece
 * GetParseBuffer, a copy into that buffer and ParseLastBuffer. A parser takes one document, so
 * each parse builds a new one.
 */
#include "common/xml/pindle_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using velmora_test::LogCapture;

// Copies by length, so a NUL inside the string is kept.
std::string Str(const CBWString& s) { return std::string(s.data(), s.size()); }

// What the recording handlers accept and refuse, and what they saw.
struct Script {
  // A name outside this set, such as zz in the tests below, makes HandleChildElement return null,
  // which the parser reports as an invalid element.
  std::set<std::string> setKnown{"a", "b", "c", "d"};  // elements any handler accepts as children
  std::string strRefuseStart;                          // HandleStart of this element fails
  std::string strRefuseEnd;                            // HandleEnd of this element fails
  // Looked for in each chunk by itself, so a word that expat splits over two calls is not found.
  std::string strRefuseText;                           // character data holding this fails
  // From element name to handler name. The handler then disagrees with the end tag, which the
  // parser must notice.
  std::map<std::string, std::string> mapRename;        // child handler built under another name
  std::vector<std::string> vecTrace;
  std::string strFilenameSeen;

  // A chunk joins the last event only if that is text too, so text before and after a child stays
  // apart. A newline and a tab that arrive in two calls become one event, which lets the same
  // expected trace serve every piece size.
  void Text(const std::string& strText) {
    // Expat splits text freely: record one event per run of text.
    if (!vecTrace.empty() && vecTrace.back().rfind("text:", 0) == 0)
      vecTrace.back() += strText;
    else
      vecTrace.push_back("text:" + strText);
  }
};

// Records each call before deciding whether to refuse it, so a refused start, end or text still
// shows in the trace.
class RecordingHandler : public CXMLElementParser {
 public:
  // The Script is not owned and every descendant gets the same pointer, so it must outlive the
  // parser. The tests declare it first for that reason.
  RecordingHandler(const CBWString& strName, const CXMLElementParserPtr& spParent, Script* pScript)
      : CXMLElementParser(strName, spParent), m_pScript(pScript) {}

  bool HandleStart(AttribMap& mapAttribs) override {
    // Sorting by name makes the event text independent of the order in which AttribMap yields its
    // entries.
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : mapAttribs) sorted[Str(name)] = Str(value);
    std::string strEvent = "start:" + Str(GetEltName());
    for (const auto& [name, value] : sorted) strEvent += " " + name + "=" + value;
    m_pScript->vecTrace.push_back(strEvent);
    // Overwritten at each start tag; the tests read the value left by the last one.
    m_pScript->strFilenameSeen = Str(GetFilename());
    return Str(GetEltName()) != m_pScript->strRefuseStart;
  }
  bool HandleEnd() override {
    m_pScript->vecTrace.push_back("end:" + Str(GetEltName()));
    return Str(GetEltName()) != m_pScript->strRefuseEnd;
  }
  bool HandleCharData(const CBWString& rStrCharData) override {
    m_pScript->Text(Str(rStrCharData));
    return m_pScript->strRefuseText.empty() || Str(rStrCharData).find(m_pScript->strRefuseText) == std::string::npos;
  }
  // Null refuses the element. The new handler takes this one as its parent through
  // shared_from_this, so a handler with children must itself be held by a shared_ptr.
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override {
    const std::string strName = Str(rStrName);
    if (m_pScript->setKnown.count(strName) == 0) return nullptr;
    auto it = m_pScript->mapRename.find(strName);
    const CBWString strHandlerName = it != m_pScript->mapRename.end() ? CBWString(it->second.c_str()) : rStrName;
    return std::make_shared<RecordingHandler>(strHandlerName, shared_from_this(), m_pScript);
  }

 private:
  Script* m_pScript;
};

// A handler on the base class's defaults: no children, no interest in text.
class LeafHandler : public CXMLElementParser {
 public:
  using CXMLElementParser::CXMLElementParser;
  bool HandleStart(AttribMap&) override { return true; }
  bool HandleEnd() override { return true; }
};

// Accepts a child of any name and gives it a LeafHandler, so that a grandchild meets the base
// class's HandleChildElement.
class LeafParent : public RecordingHandler {
 public:
  using RecordingHandler::RecordingHandler;
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override {
    return std::make_shared<LeafHandler>(rStrName, shared_from_this());
  }
};

// The root has no parent and an empty name; the document's top-level element is its child.
CXMLElementParserPtr MakeRoot(Script& script) {
  return std::make_shared<RecordingHandler>(CBWString(), nullptr, &script);
}

// Feeds the document in pieces of nPiece bytes (the whole document when 0).
bool ParsePieces(CPindleParser& parser, const std::string& strDoc, size_t nPiece, const char* szName = "doc.xml") {
  if (!parser.StartParsing(szName)) return false;
  // An empty document yields no piece at all: the loop is skipped and true comes back without a
  // last piece having been parsed.
  if (nPiece == 0) nPiece = std::max<size_t>(strDoc.size(), 1);
  for (size_t nPos = 0; nPos < strDoc.size(); nPos += nPiece) {
    // The final piece may be shorter: 17 bytes in pieces of 7 go in as 7, 7 and 3.
    const size_t nLen = std::min(nPiece, strDoc.size() - nPos);
    // A buffer is asked for anew before every piece, with exactly the length about to be parsed.
    void* pvBuffer = parser.GetParseBuffer(static_cast<int>(nLen));
    if (pvBuffer == nullptr) return false;
    std::memcpy(pvBuffer, strDoc.data() + nPos, nLen);
    // Only the piece that reaches the end is marked as last: with 17 bytes that is the one at 14,
    // as 14 + 3 is 17.
    if (!parser.ParseLastBuffer(static_cast<int>(nLen), nPos + nLen == strDoc.size())) return false;
  }
  return true;
}

// The accented letter takes two bytes and the euro sign three, so pieces of one byte cut through
// both. The newline in the attribute is a character reference, because XML turns a literal one
// there into a space.
const std::string kDocument =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a comment -->\n"
    "<a xmlns=\"urn:velmora:a\" xmlns:p=\"urn:velmora:p\" version=\"1\">\n"
    "\t<p:b p:key=\"x &amp; y\" plain=\"line&#10;two\">caf\xC3\xA9 &lt;\xE2\x82\xAC&gt; <![CDATA[<raw>]]></p:b>\n"
    "\t<c/>\n"
    "</a>\n";

// Element names come without their namespace, while a prefixed attribute comes as its URI, a caret
// and the local name. Namespace declarations are not passed as attributes, and the XML
// declaration, the comment and the newline after the end of the root element leave no event.
const std::vector<std::string> kTrace = {
    "start:a version=1",
    "text:\n\t",
    "start:b plain=line\ntwo urn:velmora:p^key=x & y",
    "text:caf\xC3\xA9 <\xE2\x82\xAC> <raw>",
    "end:b",
    "text:\n\t",
    "start:c",
    "end:c",
    "text:\n",
    "end:a",
};

TEST(PindleParserTest, WholeAndByteByByteGiveTheSameHandlerCalls) {
  for (size_t nPiece : {size_t(0), size_t(1), size_t(7)}) {
    SCOPED_TRACE(nPiece);
    Script script;
    CPindleParser parser(MakeRoot(script));
    ASSERT_TRUE(ParsePieces(parser, kDocument, nPiece));
    EXPECT_EQ(script.vecTrace, kTrace);
    EXPECT_EQ(script.strFilenameSeen, "doc.xml");
    // Parsing the last piece ends the parse by itself; no closing call is needed.
    EXPECT_FALSE(parser.IsParsing());
    EXPECT_TRUE(parser.HasParsed());
  }
}

class PindleParserFileTest : public velmora_test::TempDirTest {};

TEST_F(PindleParserFileTest, ParsesAFileAndKnowsItsFolder) {
  const std::filesystem::path path = m_dir->WriteFile("docs/doc.xml", kDocument);
  Script script;
  CPindleParser parser(MakeRoot(script));
  ASSERT_TRUE(parser.ParseFile(path.c_str()));
  EXPECT_EQ(script.vecTrace, kTrace);
  // ParseFile hands the path on as it was given, not just the file's name.
  EXPECT_EQ(script.strFilenameSeen, path.string());
  EXPECT_EQ(Str(parser.GetBaseDir()), (root() / "docs").string());
}

// Documents of 1023 to 2049 bytes: a piece boundary at and around 1024 must not matter.
TEST_F(PindleParserFileTest, ParsesFilesAroundTheBufferSize) {
  // 1024 and 2048 end exactly on a multiple of 1024, where the data runs out just as a piece is
  // full; the others lie one byte to the side.
  for (size_t nSize : {size_t(1023), size_t(1024), size_t(1025), size_t(2048), size_t(2049)}) {
    SCOPED_TRACE(nSize);
    const std::string strHead = "<a>";
    const std::string strTail = "</a>";
    // The two tags take 3 + 4 = 7 bytes, so a document of 1023 bytes holds 1016 times the letter
    // x.
    const std::string strDoc = strHead + std::string(nSize - strHead.size() - strTail.size(), 'x') + strTail;
    ASSERT_EQ(strDoc.size(), nSize);
    const std::filesystem::path path = m_dir->WriteFile("doc.xml", strDoc);
    Script script;
    CPindleParser parser(MakeRoot(script));
    ASSERT_TRUE(parser.ParseFile(path.c_str()));
    // Start, text and end: however many chunks the text came in, Script::Text has joined them.
    ASSERT_EQ(script.vecTrace.size(), 3u);
    EXPECT_EQ(script.vecTrace[1].size(), std::string("text:").size() + nSize - 7);
  }
}

TEST_F(PindleParserFileTest, EmptyAndMissingFilesFail) {
  LogCapture capture;
  {
    Script script;
    CPindleParser parser(MakeRoot(script));
    EXPECT_FALSE(parser.ParseFile(m_dir->WriteFile("empty.xml", "").c_str()));
    // An empty file gives a last piece of length 0, which ParseLastBuffer refuses before there is
    // any document to complain about.
    EXPECT_TRUE(capture.Contains("nLen > 0 is false"));
    EXPECT_TRUE(capture.Contains("Call ParseLastBuffer(nBytesRead, bFinished) failed"));
  }
  {
    Script script;
    CPindleParser parser(MakeRoot(script));
    const std::string strMissing = (root() / "missing.xml").string();
    EXPECT_FALSE(parser.ParseFile(strMissing.c_str()));
    EXPECT_TRUE(capture.ContainsSubstring("Failed to open file " + strMissing + " (No such file or directory)"));
  }
  {
    Script script;
    CPindleParser parser(MakeRoot(script));
    EXPECT_FALSE(parser.ParseFile(root().c_str()));  // a folder
  }
  {
    Script script;
    CPindleParser parser(MakeRoot(script));
    // x.xml exists and is well-formed, so a path cut off at the NUL would parse. The failure shows
    // that the whole name counts.
    const std::string strWithNul = m_dir->WriteFile("x.xml", "<a/>").string() + std::string(1, '\0') + "y";
    EXPECT_FALSE(parser.ParseFile(CBWString(strWithNul.data(), strWithNul.size())));
  }
}

// One document with the log lines it must cause; the two refusal fields are copied into the Script
// and stay empty where the document itself is at fault.
struct MalformedCase {
  const char* szName;
  std::string strDoc;
  std::vector<std::string> vecMessages;  // exact, in order, on the PINDLE source
  std::string strRefuseStart;
  std::string strRefuseEnd;
};

TEST(PindleParserTest, MalformedDocumentsAndRefusalsAreReportedByLineAndColumn) {
  // Positions are line and column, with lines counted from 1 and columns from 0, followed by
  // expat's error number and text. A handler's refusal is logged first and then aborts the parse,
  // at the position just past the refused tag: column 5 for the five bytes of the top-level zz,
  // and 2 + 3 + 5 = 10 for the nested one.
  const std::vector<MalformedCase> kCases = {
      {"unclosed tag", "<a>\n<b></b>\n", {"doc.xml(3:0) - 3 - no element found"}, "", ""},
      {"mismatched tag", "<a>\n<b></a>", {"doc.xml(2:5) - 7 - mismatched tag"}, "", ""},
      {"invalid UTF-8", "<a>\n ok \xFF</a>", {"doc.xml(2:4) - 4 - not well-formed (invalid token)"}, "", ""},
      {"unknown encoding",
       "<?xml version=\"1.0\" encoding=\"X-NONE\"?><a/>",
       {"doc.xml(1:30) - 18 - unknown encoding"},
       "",
       ""},
      {"control character", "<a>\x01</a>", {"doc.xml(1:3) - 4 - not well-formed (invalid token)"}, "", ""},
      {"unknown top-level element",
       "<zz/>",
       {"<zz> is not valid at the top level of a document.", "doc.xml(1:5) - 35 - parsing aborted"},
       "",
       ""},
      {"unknown nested element",
       "<a>\n  <b><zz/></b></a>",
       {"<zz> is not valid inside of <b>.", "doc.xml(2:10) - 35 - parsing aborted"},
       "",
       ""},
      {"start refused",
       "<a><b><c/></b></a>",
       {"Child element <b> failed to handle attributes.", "doc.xml(1:6) - 35 - parsing aborted"},
       "b",
       ""},
      {"end refused",
       "<a><b/><c/></a>",
       {"Failed to handle end of <b>", "doc.xml(1:7) - 35 - parsing aborted"},
       "",
       "b"},
  };
  for (const MalformedCase& c : kCases) {
    SCOPED_TRACE(c.szName);
    LogCapture capture;
    Script script;
    script.strRefuseStart = c.strRefuseStart;
    script.strRefuseEnd = c.strRefuseEnd;
    // Both rounds must give the same position, so it has to count from the start of the document
    // and not of the piece.
    for (size_t nPiece : {size_t(0), size_t(1)}) {
      SCOPED_TRACE(nPiece);
      // Capture and Script serve both rounds; lines left from the first would double the second
      // one's messages.
      capture.Clear();
      script.vecTrace.clear();
      CPindleParser parser(MakeRoot(script));
      EXPECT_FALSE(ParsePieces(parser, c.strDoc, nPiece));
      // The comparison is exact in number and order, so lines logged under other sources are left
      // out.
      std::vector<std::string> vecPindle;
      for (const auto& line : capture.Lines())
        if (line.source == "Pindle XML System") vecPindle.push_back(line.message);
      EXPECT_EQ(vecPindle, c.vecMessages);
      EXPECT_FALSE(parser.HasParsed());
    }
  }
}

TEST(PindleParserTest, ARefusedStartTagStopsBeforeItsChildren) {
  Script script;
  script.strRefuseStart = "b";
  CPindleParser parser(MakeRoot(script));
  EXPECT_FALSE(ParsePieces(parser, "<a><b><c/></b><d/></a>", 0));
  // The refused start is there because the handler records before it answers; c, d and the end
  // tags never reach a handler.
  EXPECT_EQ(script.vecTrace, (std::vector<std::string>{"start:a", "start:b"}));
}

TEST(PindleParserTest, RefusedTextAndMismatchedHandlerNamesStopTheParse) {
  {
    LogCapture capture;
    Script script;
    script.strRefuseText = "bad";
    CPindleParser parser(MakeRoot(script));
    EXPECT_TRUE(ParsePieces(parser, "<a>good</a><!-- -->", 0));
    // The first parser has had its one document, so the refused text needs another; the Script can
    // be shared.
    CPindleParser parser2(MakeRoot(script));
    EXPECT_FALSE(ParsePieces(parser2, "<a>bad</a>", 0));
    EXPECT_TRUE(capture.Contains("Call m_spCurEltParser->HandleCharData(rStrCharData) failed"));
    EXPECT_TRUE(capture.ContainsSubstring("doc.xml(1:") && capture.ContainsSubstring(" - 35 - parsing aborted"));
  }
  {
    LogCapture capture;
    Script script;
    // The element b gets a handler called c, so its end tag does not match the handler on top of
    // the stack.
    script.mapRename["b"] = "c";
    CPindleParser parser(MakeRoot(script));
    EXPECT_FALSE(ParsePieces(parser, "<a><b></b></a>", 0));
    EXPECT_TRUE(capture.Contains("Tried to pop a <b> when a <c> was on top of the parse stack."));
  }
  {
    // The base handler takes no children: its own line, then the parser's.
    LogCapture capture;
    Script script;
    // LeafParent serves as the root here, so a gets a LeafHandler, and it is that handler's base
    // class that turns b down.
    auto spRoot = std::make_shared<LeafParent>(CBWString(), nullptr, &script);
    CPindleParser parser(spRoot);
    EXPECT_FALSE(ParsePieces(parser, "<a><b/></a>", 0));
    EXPECT_TRUE(capture.Contains("<a> does not support child elements."));
    EXPECT_TRUE(capture.Contains("<b> is not valid inside of <a>."));
  }
}

// Each entity refers ten times to the one before, so l9 stands for 10^9 copies of three letters,
// about 3 GB, from a document of less than a kilobyte. The parse must fail on expat's limit
// instead of expanding it.
TEST(PindleParserTest, EntityExpansionIsLimited) {
  std::string strDoc = "<?xml version=\"1.0\"?>\n<!DOCTYPE a [\n<!ENTITY l0 \"lol\">\n";
  for (int i = 1; i <= 9; ++i)
    strDoc += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
      // Builds the value for one level: for i = 1 it is ten references to l0.
      std::string s;
      for (int j = 0; j < 10; ++j) s += "&l" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">\n";
  strDoc += "]>\n<a>&l9;</a>";
  LogCapture capture;
  Script script;
  CPindleParser parser(MakeRoot(script));
  EXPECT_FALSE(ParsePieces(parser, strDoc, 0));
  EXPECT_TRUE(
      capture.ContainsSubstring(" - 43 - limit on input amplification factor (from DTD and entities) breached"));
}

TEST(PindleParserTest, ParsesOneDocumentInItsLife) {
  LogCapture capture;
  Script script;
  CPindleParser parser(MakeRoot(script));
  // Before StartParsing there is neither a buffer to get nor a piece to parse.
  EXPECT_EQ(parser.GetParseBuffer(10), nullptr);
  EXPECT_TRUE(capture.Contains("m_bIsParsing is false"));
  EXPECT_FALSE(parser.ParseLastBuffer(1, true));

  ASSERT_TRUE(parser.StartParsing("doc"));
  EXPECT_FALSE(parser.StartParsing("doc"));
  EXPECT_TRUE(capture.Contains("!m_bIsParsing is false"));
  EXPECT_EQ(parser.GetParseBuffer(0), nullptr);
  EXPECT_TRUE(capture.Contains("nBufferSize > 0 is false"));
  ASSERT_NE(parser.GetParseBuffer(4), nullptr);
  // More than the buffer handed out would let expat read past it.
  EXPECT_FALSE(parser.ParseLastBuffer(5, true));
  EXPECT_TRUE(capture.Contains("nLen <= m_nLastBufferSize is false"));
  // The refused length has not ended the parse: a new buffer can be had and the document
  // completed.
  void* pvBuffer = parser.GetParseBuffer(4);
  std::memcpy(pvBuffer, "<a/>", 4);
  // A length of 0 is refused even for the last piece, and the buffer stays usable for the right
  // length on the next line.
  EXPECT_FALSE(parser.ParseLastBuffer(0, true));
  EXPECT_TRUE(parser.ParseLastBuffer(4, true));
  EXPECT_TRUE(parser.HasParsed());

  // Having finished is as final as being under way: a second document needs a new parser.
  EXPECT_FALSE(parser.StartParsing("again"));
  EXPECT_TRUE(capture.Contains("!m_bHasParsed is false"));
}

TEST(PindleParserTest, FailParsingStopsTheDocument) {
  LogCapture capture;
  Script script;
  CPindleParser parser(MakeRoot(script));
  ASSERT_TRUE(parser.StartParsing("doc"));
  void* pvBuffer = parser.GetParseBuffer(3);
  std::memcpy(pvBuffer, "<a>", 3);
  // Accepted and not the last piece, so the document is still open when FailParsing comes.
  ASSERT_TRUE(parser.ParseLastBuffer(3, false));
  parser.FailParsing();
  // Expat hands out no further buffer; without one no piece can be parsed.
  EXPECT_EQ(parser.GetParseBuffer(4), nullptr);
  EXPECT_FALSE(parser.ParseLastBuffer(4, true));
  // A stopped document does not count as parsed.
  EXPECT_FALSE(parser.HasParsed());
}

// The result pairs an index into the list of names with the attribute's value; -1 and an empty
// value mean failure. An empty name in the list allows none of the others to be present, and its
// own index is then returned, 2 in the third case. Attributes not in the list, like z there, are
// ignored.
TEST(PindleParserTest, GetSingleAttributePicksExactlyOne) {
  struct Case {
    const char* szText;
    AttribMap mapAttribs;
    CBWString::StringList vecNames;
    int nIndex;
    const char* szValue;
    // Null means that the call must log nothing at all.
    const char* szMessage;
  };
  const std::vector<Case> kCases = {
      {"one present", {{"b", "2"}}, {"a", "b"}, 1, "2", nullptr},
      {"both present",
       {{"a", "1"}, {"b", "2"}},
       {"a", "b"},
       -1,
       "",
       "<e> requires only one of the following attributes: a, b"},
      {"none present, blank allowed", {{"z", "1"}}, {"a", "b", ""}, 2, "", nullptr},
      {"none present", {}, {"a", "b"}, -1, "", "<e> requires one of the following attributes: a, b"},
      {"two blanks", {}, {"", "a", ""}, -1, "", "Handed in list with more than one blank attribute for element <e>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szText);
    LogCapture capture;
    // Its name, e, is the element named in the expected messages.
    LeafHandler handler("e", nullptr);
    const std::pair<int, CBWString> result = handler.GetSingleAttribute(c.mapAttribs, c.vecNames);
    EXPECT_EQ(result.first, c.nIndex);
    EXPECT_EQ(Str(result.second), c.szValue);
    if (c.szMessage != nullptr) {
      EXPECT_TRUE(capture.Contains(c.szMessage));
    } else {
      EXPECT_TRUE(capture.Lines().empty());
    }
  }
}

}  // namespace
