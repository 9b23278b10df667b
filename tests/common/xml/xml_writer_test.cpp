/*
 * Runs CXMLWriter against an in-memory consumer and compares whole documents, so a change in
 * indentation, escaping or line breaks shows at once. StartDocument binds a writer to its
 * consumer; element, text and comment calls follow until EndDocument. Calls that cannot be carried
 * out add a text to the writer's error list, which LogAndClearErrors later logs and empties. The
 * read-back test feeds the written bytes to CPindleParser through EchoHandler, which gives one
 * line per element, to show that values survive the round trip or are reported as left out.
 */
#include "common/xml/xml_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/logging/log.h"
#include "common/streams/data_consumer_with_simple_buffer.h"
#include "common/xml/pindle_parser.h"
#include "tests/support/log_capture.h"

namespace {

using velmora_test::LogCapture;

// Built from pointer and length, so a NUL inside the value stays part of the result instead of
// ending it.
std::string Str(const CBWString& s) { return std::string(s.data(), s.size()); }

// Collects the document in memory; can be told to refuse every write.
class StringConsumer : public CDataConsumerWithSimpleBuffer {
 public:
  uint64_t GetBytesConsumed() const override { return m_strData.size(); }
  bool ConsumeData(const void* pvData, size_t byteCount) override {
    // A refused write leaves m_strData as it was, so a lost line leaves no partial bytes behind.
    if (m_bFail) return false;
    m_strData.append(static_cast<const char*>(pvData), byteCount);
    return true;
  }
  std::string m_strData;
  // Flipped in the middle of a document, so that one write is lost and the next gets through.
  bool m_bFail = false;
};

// Copies the list without clearing it, in the order of the reports, so a test can compare the
// whole history of errors in one step.
std::vector<std::string> Errors(const CXMLWriter& writer) {
  std::vector<std::string> vecErrors;
  for (const CBWString& e : writer.GetErrors()) vecErrors.push_back(Str(e));
  return vecErrors;
}

// Keeps the order and the duplicates of the list. Values pass as C strings and end at their first
// NUL, which is why the test of a NUL in an attribute builds its list by hand.
CXMLAttrList Attrs(std::initializer_list<std::pair<const char*, const char*>> list) {
  CXMLAttrList attrs;
  for (const auto& [name, value] : list) attrs.AddAttribute(name, value);
  return attrs;
}

// The line as it stands in a document: 38 bytes of header and the newline after them.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(XMLWriterTest, WritesTheDocumentByteForByte) {
  StringConsumer output;
  CXMLWriter writer("\t");
  writer.StartDocument(&output);
  writer.StartElement("a");
  writer.WriteElement("b", Attrs({{"x", "1 & 2"}}), "x<y");
  // Empty text collapses the element to one self-closing tag instead of an open and close pair.
  writer.WriteElement("e", CXMLAttrList(), "");
  // The namespace is written first, as xmlns, then the attributes in list order. Names are not
  // merged, so k appears twice.
  writer.StartElement("f", Attrs({{"k", "v"}, {"k", "w"}}), "urn:velmora", 0);
  writer.WriteElement("g", CXMLAttrList(), "  blanks kept  ");
  writer.WriteComment("one line");
  // A comment with a line break becomes a block: the markers stand at the current level, two tabs
  // here, and the lines one level deeper. The second line keeps its own tab on top of that, so it
  // gets four tabs and the first line three.
  writer.WriteComment("first\n\tsecond");
  writer.EndElement();
  writer.EndElement();
  writer.EndDocument();
  EXPECT_EQ(output.m_strData, kHeader +
                                  "<a>\n"
                                  "\t<b x=\"1 &amp; 2\">x&lt;y</b>\n"
                                  "\t<e/>\n"
                                  "\t<f xmlns=\"urn:velmora\" k=\"v\" k=\"w\">\n"
                                  "\t\t<g>  blanks kept  </g>\n"
                                  "\t\t<!-- one line -->\n"
                                  "\t\t<!--\n"
                                  "\t\t\tfirst\n"
                                  "\t\t\t\tsecond\n"
                                  "\t\t-->\n"
                                  "\t</f>\n"
                                  "</a>\n");
  EXPECT_TRUE(writer.GetErrors().empty());
  EXPECT_EQ(Str(CXMLWriter::STR_DOC_HEADER).size(), 38u);
}

TEST(XMLWriterTest, EscapesTextAndAttributeValues) {
  struct Case {
    const char* szIn;
    const char* szCharData;
    const char* szAttrValue;
    // Counted over both escapers together. Character data keeps the control characters, so the 3
    // in the table stands for the two 0x01 and the one 0x1f dropped from the attribute value.
    int nWarnings;
  };
  // Tab and newline become references in attribute values alone, since a parser turns raw ones
  // there into blanks. A return needs a reference in both places, as a raw one would be read as a
  // newline. Text that already looks escaped is escaped again, so it reads back as it was given.
  const Case kCases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d", 0},
      {"\"q\" 'a'", "\"q\" 'a'", "&quot;q&quot; 'a'", 0},
      {"&amp;", "&amp;amp;", "&amp;amp;", 0},
      {"t\tl\nc\r.", "t\tl\nc&#13;.", "t&#9;l&#10;c&#13;.", 0},
      {"x\x01\x01y\x1f", "x\x01\x01y\x1f", "xy", 3},
      {"\x7f caf\xC3\xA9", "\x7f caf\xC3\xA9", "\x7f caf\xC3\xA9", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szIn);
    LogCapture capture;
    EXPECT_EQ(Str(CXMLWriter::EscapeForCharData(c.szIn)), c.szCharData);
    EXPECT_EQ(Str(CXMLWriter::EscapeForDQAttrValue(c.szIn)), c.szAttrValue);
    int nWarnings = 0;
    for (const auto& line : capture.Lines()) {
      // With position 0, rfind can match at the start alone, so this is a prefix test that skips
      // unrelated log lines.
      if (line.message.rfind("Control character 0x", 0) != 0) continue;
      EXPECT_EQ(line.level, LVL_WARN);
      EXPECT_EQ(line.source, "BW Common");
      ++nWarnings;
    }
    EXPECT_EQ(nWarnings, c.nWarnings);
  }
  LogCapture capture;
  CXMLWriter::EscapeForDQAttrValue("\x01");
  EXPECT_TRUE(capture.Contains("Control character 0x01 discarded (no valid xml encoding)"));
}

// Pins the limit from both sides: with the flag, a tag of 80 bytes, its leading tab not counted,
// stays on one line and one of 81 is split.
TEST(XMLWriterTest, SplitsLongTagsOnlyWhenAllowed) {
  // "<e n=\"...\"/>" is 9 bytes plus the value.
  for (size_t nTagLength : {size_t(80), size_t(81)}) {
    SCOPED_TRACE(nTagLength);
    // Gives 71 letters for a tag of 80 bytes and 72 for one of 81.
    const std::string strValue(nTagLength - 9, 'v');
    StringConsumer output;
    CXMLWriter writer("\t");
    writer.StartDocument(&output);
    writer.StartElement("a");
    writer.WriteElement("e", Attrs({{"n", strValue.c_str()}}), "", "", CXMLWriter::FLAG_ALLOW_MULTILINE_TAG);
    // Without the flag the same tag stays on one line at both lengths.
    writer.WriteElement("e", Attrs({{"n", strValue.c_str()}}), "");
    // The namespace and the second attribute bring this tag to 99 or 100 bytes, so it is split in
    // both rounds: xmlns first, then one attribute a line, and the closing bracket alone at the
    // element's own level.
    writer.StartElement("s", Attrs({{"n", strValue.c_str()}, {"m", "1"}}), "urn:x",
                        CXMLWriter::FLAG_ALLOW_MULTILINE_TAG);
    writer.EndElement();
    writer.EndElement();
    writer.EndDocument();
    const std::string strOneLine = "\t<e n=\"" + strValue + "\"/>\n";
    const std::string strSplit = "\t<e\n\t\tn=\"" + strValue + "\"\n\t/>\n";
    EXPECT_EQ(output.m_strData, kHeader + "<a>\n" + (nTagLength == 80 ? strOneLine : strSplit) + strOneLine +
                                    "\t<s\n\t\txmlns=\"urn:x\"\n\t\tn=\"" + strValue + "\"\n\t\tm=\"1\"\n\t>\n" +
                                    "\t</s>\n</a>\n");
  }
}

TEST(XMLWriterTest, WritesCharDataAndCDATAWithTidiedIndentation) {
  StringConsumer output;
  CXMLWriter writer("\t");
  writer.StartDocument(&output);
  writer.StartElement("a");
  // The blank lines at both ends go, and the two tabs the lines share are replaced by the current
  // level. So "one" ends up with one tab, and "two", which was one tab deeper, with two.
  writer.WriteCharData("\n\t\tone\n\t\t\ttwo\n\n");
  // A single line keeps its own blanks at both ends; the indentation is put in front of them.
  writer.WriteCharData(" single <line> ");
  // The section opens on the line of the start tag, its text goes one level deeper without
  // escaping, and its end shares a line with the close tag. The two blanks before "more" are kept
  // after the two tabs.
  writer.StartCDATAElement("c", Attrs({{"k", "v"}}), "", 0);
  writer.WriteCharData("<raw & text>\n  more");
  writer.EndCDATAElement();
  writer.EndElement();
  writer.EndDocument();
  EXPECT_EQ(output.m_strData, kHeader +
                                  "<a>\n"
                                  "\tone\n"
                                  "\t\ttwo\n"
                                  "\t single &lt;line&gt; \n"
                                  "\t<c k=\"v\"><![CDATA[\n"
                                  "\t\t<raw & text>\n"
                                  "\t\t  more\n"
                                  "\t]]></c>\n"
                                  "</a>\n");
  EXPECT_TRUE(writer.GetErrors().empty());
}

TEST(XMLWriterTest, MisuseIsCollectedAndWritesNothing) {
  StringConsumer output;
  CXMLWriter writer("\t");
  writer.WriteLine("x");
  // A refused start leaves the writer outside a document, so the next call with a real consumer
  // succeeds. The one after that is refused, and the running document goes on.
  writer.StartDocument(nullptr);
  writer.StartDocument(&output);
  writer.StartDocument(&output);
  writer.EndElement();
  writer.EndCDATAElement();
  writer.StartCDATAElement("c", CXMLAttrList(), "", 0);
  // Five calls in a row are refused inside the section of c. The refused starts do not nest, so a
  // single EndCDATAElement still closes c.
  writer.StartElement("d");
  writer.WriteElement("d", CXMLAttrList(), "t");
  writer.StartCDATAElement("d", CXMLAttrList(), "", 0);
  writer.WriteComment("no");
  writer.EndElement();
  writer.EndCDATAElement();
  writer.StartElement("open");
  // Ending with an element open is reported, yet the document does end: the WriteLine that follows
  // fails as being outside a document, and no close tag is written for the open element.
  writer.EndDocument();
  writer.WriteLine("after");
  EXPECT_EQ(Errors(writer), (std::vector<std::string>{
                                "Tried to write line when not in a document.",
                                "Handed in NULL output consumer.",
                                "Tried to start a new document while already writing to an existing document.",
                                "Got call to end element when no element had been started.",
                                "Tried to end a CDATA element while not in a CDATA element.",
                                "Tried to start element <d> while in a CDATA section",
                                "Tried to write element <d> while in a CDATA section",
                                "Tried to start element <d> while in a CDATA section",
                                "Tried to write a comment while in a CDATA section.",
                                "Tried to end an element while in a CDATA section",
                                "Tried to end the document while inside of an element.",
                                "Tried to write line when not in a document.",
                            }));
  // Three accepted calls account for all that follows the header: the start and end of c, and the
  // start of the last element.
  EXPECT_EQ(output.m_strData, kHeader + "<c><![CDATA[\n]]></c>\n<open>\n");
}

TEST(XMLWriterTest, FailedWritesAreCollectedAndOwnersLogThem) {
  StringConsumer output;
  CXMLWriter writer("\t");
  writer.StartDocument(&output);
  // Set after StartDocument, so that the header still gets through.
  output.m_bFail = true;
  writer.WriteElement("a", CXMLAttrList(), "lost");
  // One failed write does not stop the writer: the next element is written whole, while the error
  // stays in the list.
  output.m_bFail = false;
  writer.WriteElement("a", CXMLAttrList(), "kept");
  writer.EndDocument();
  EXPECT_EQ(output.m_strData, kHeader + "<a>kept</a>\n");
  // A long message is cut, here from 3000 characters to 2047. It becomes the second entry, after
  // the lost write.
  writer.ReportError("%s", std::string(3000, 'x').c_str());
  ASSERT_EQ(writer.GetErrors().size(), 2u);
  EXPECT_EQ(writer.GetErrors()[1].size(), 2047u);

  LogCapture capture;
  // False means that errors had been collected. The call logs them with the path and empties the
  // list, so the same call made again returns true.
  EXPECT_FALSE(writer.LogAndClearErrors(VELMORA, "/tmp/doc.xml"));
  EXPECT_TRUE(capture.Contains("Error writing to /tmp/doc.xml: Failed to write line to output file."));
  EXPECT_TRUE(writer.GetErrors().empty());
  EXPECT_TRUE(writer.LogAndClearErrors(VELMORA, "/tmp/doc.xml"));
}

// Reads any document back into "name attr=value ... [text]" lines, one per element.
class EchoHandler : public CXMLElementParser {
 public:
  EchoHandler(const CBWString& strName, const CXMLElementParserPtr& spParent, std::vector<std::string>* pOut)
      : CXMLElementParser(strName, spParent), m_pOut(pOut) {}
  bool HandleStart(AttribMap& mapAttribs) override {
    // Sorted by name, so the echoed line does not depend on the order in which AttribMap yields
    // its entries.
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : mapAttribs) sorted[Str(k)] = Str(v);
    std::string strLine = Str(GetEltName());
    for (const auto& [k, v] : sorted) strLine += " " + k + "=" + v;
    // Children add their lines before this element ends, so its place is kept as an index; a
    // pointer into the vector could dangle when it grows.
    m_nIndex = m_pOut->size();
    m_pOut->push_back(strLine);
    return true;
  }
  bool HandleEnd() override {
    if (!m_strText.empty()) (*m_pOut)[m_nIndex] += " [" + m_strText + "]";
    return true;
  }
  bool HandleCharData(const CBWString& rStrCharData) override {
    const std::string strPiece = Str(rStrCharData);
    // Text may come in several pieces. Blank ones are skipped until the first real text, which
    // drops the indentation between elements, and are kept after it. A return is not in the blank
    // set, so a piece holding just that counts as text.
    if (strPiece.find_first_not_of(" \t\n") != std::string::npos || !m_strText.empty()) m_strText += strPiece;
    return true;
  }
  CXMLElementParserPtr HandleChildElement(const CBWString& rStrName) override {
    // Takes any name and passes on the one output vector. shared_from_this needs a handler already
    // held by a shared_ptr, as make_shared provides here and in ReadBack.
    return std::make_shared<EchoHandler>(rStrName, shared_from_this(), m_pOut);
  }

 private:
  // Not owned; the vector must outlive the handlers that write to it.
  std::vector<std::string>* m_pOut;
  size_t m_nIndex = 0;
  std::string m_strText;
};

// The root handler has an empty name and stands above the document element, so the first line
// returned is that of the document element. If the parse fails, *pbOk is false and the lines
// gathered so far are still returned.
std::vector<std::string> ReadBack(const std::string& strDoc, bool* pbOk) {
  std::vector<std::string> vecOut;
  CPindleParser parser(std::make_shared<EchoHandler>(CBWString(), nullptr, &vecOut));
  *pbOk = parser.StartParsing("written.xml");
  // The order matters: ask for a buffer of the full size, fill it, then parse it. The whole
  // document goes through as one last buffer.
  void* pvBuffer = parser.GetParseBuffer(static_cast<int>(strDoc.size()));
  std::memcpy(pvBuffer, strDoc.data(), strDoc.size());
  *pbOk = *pbOk && parser.ParseLastBuffer(static_cast<int>(strDoc.size()), true);
  return vecOut;
}

TEST(XMLWriterTest, WhatItWritesReadsBackAndUnwritableValuesAreReported) {
  StringConsumer output;
  CXMLWriter writer("\t");
  writer.StartDocument(&output);
  writer.StartElementWithAttrs("doc", Attrs({{"q", "\"it's\" <&>"}, {"ws", "a\tb\nc\rd"}}));
  writer.WriteElement("ok", Attrs({{"u", "caf\xC3\xA9"}}), "1 < 2 & \"3\"");
  writer.WriteElement("cr", Attrs({{"r", "x\r\ny"}}), "a\rb\r\nc\r");
  // A lone 0xE9 is not valid UTF-8. That attribute is dropped and w stays, so one bad value does
  // not cost its neighbours.
  writer.WriteElement("badattr", Attrs({{"v", "caf\xE9"}, {"w", "fine"}}), "");
  // EscapeForDQAttrValue drops just the control character; here the whole attribute is left out
  // and reported, so no altered value is written.
  writer.WriteElement("ctrlattr", Attrs({{"path", "ctl\x01name"}}), "");
  // Unwritable text is dropped but its element is still written, so the shape of the document is
  // kept.
  writer.WriteElement("badtext", CXMLAttrList(), "caf\xE9");
  writer.WriteElement("ctrltext", CXMLAttrList(), "bell\x07");
  writer.WriteElement("nulattr", Attrs({{"n", "a"}}), "");
  writer.StartElement("chars");
  // The explicit length of 3 keeps the NUL and the b in the value.
  writer.WriteCharData(CBWString("a\0b", 3));
  writer.EndElement();
  writer.StartCDATAElement("cd", CXMLAttrList(), "", 0);
  writer.WriteCharData("x]]>y");
  // References are not recognised inside a CDATA section, so a return cannot be written as one
  // there, and a raw one would be read as a newline.
  writer.WriteCharData("x\ry");
  writer.EndCDATAElement();
  writer.WriteComment("a -- b");
  writer.EndElement();
  writer.EndDocument();

  // Eight reports in call order. Bytes that cannot be printed appear as hex escapes, so the
  // messages themselves stay readable.
  EXPECT_EQ(Errors(writer), (std::vector<std::string>{
                                "Attribute v of <badattr> is not valid UTF-8; it was left out: \"caf\\xE9\"",
                                "Attribute path of <ctrlattr> holds the control character 0x01, which XML cannot "
                                "encode; it was left out: \"ctl\\x01name\"",
                                "Text of <badtext> is not valid UTF-8; it was left out: \"caf\\xE9\"",
                                "Text of <ctrltext> holds the control character 0x07, which XML cannot encode; "
                                "it was left out: \"bell\\x07\"",
                                "Character data in <chars> holds a NUL byte; it was left out: \"a\\x00b\"",
                                "Character data in <cd> holds \"]]>\", which would end its CDATA section; it was "
                                "left out.",
                                "Character data in <cd> holds a carriage return, which a CDATA section cannot "
                                "keep; it was left out: \"x\\x0Dy\"",
                                "Comment holds \"--\"; it was left out.",
                            }));
  // Returns are written as references: a raw one would read back as a newline.
  EXPECT_EQ(output.m_strData.find('\r'), std::string::npos);
  bool bOk = false;
  const std::vector<std::string> vecRead = ReadBack(output.m_strData, &bOk);
  EXPECT_TRUE(bOk) << output.m_strData;
  // All ten elements come back, also those that lost a value; such a line merely lacks the
  // attribute or the bracketed text.
  EXPECT_EQ(vecRead, (std::vector<std::string>{
                         "doc q=\"it's\" <&> ws=a\tb\nc\rd",
                         "ok u=caf\xC3\xA9 [1 < 2 & \"3\"]",
                         "cr r=x\r\ny [a\rb\r\nc\r]",
                         "badattr w=fine",
                         "ctrlattr",
                         "badtext",
                         "ctrltext",
                         "nulattr n=a",
                         "chars",
                         "cd",
                     }));
}

TEST(XMLWriterTest, ANulInAnAttributeValueIsLeftOut) {
  StringConsumer output;
  CXMLWriter writer("\t");
  CXMLAttrList attrs;
  // Added directly with a length, since Attrs would end the value at the NUL. With its one
  // attribute left out, the element is written bare.
  attrs.AddAttribute("n", CBWString("a\0b", 3));
  writer.StartDocument(&output);
  writer.WriteElement("e", attrs, "");
  writer.EndDocument();
  EXPECT_EQ(output.m_strData, kHeader + "<e/>\n");
  EXPECT_EQ(Errors(writer),
            (std::vector<std::string>{"Attribute n of <e> holds a NUL byte; it was left out: \"a\\x00b\""}));
}

}  // namespace
