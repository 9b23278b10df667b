/*
 * Turns calls for elements, text and comments into lines for the consumer given to StartDocument.
 * Output leaves through WriteLine, which puts the current indent in front; UpdateIndent rebuilds
 * that indent from the stack of open elements whenever the depth changes. Text and attribute
 * values are checked by WhyUnwritable and then escaped, except CDATA text, which goes out raw
 * after stricter checks. An error does not stop the writer: it is added to m_vecErrors and later
 * calls go on, so the owner must look at that list before using the document.
 */
#include "common/xml/xml_writer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/logging/log.h"
#include "common/streams/data_consumer.h"

const CBWString CXMLWriter::STR_DOC_HEADER("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");

namespace {

// Compared with the bytes of the tag alone, without its indent; a tag of exactly 80 still fits.
const size_t kMaxSingleLineTag = 80;

// Searches only the source text, never the result, so a replacement that contains szFrom is not
// replaced again: "a&b" becomes "a&amp;b" in one pass. szFrom must not be empty, since nPos would
// then gain nothing from a match.
CBWString ReplaceAll(const CBWString& strText, const char* szFrom, const char* szTo) {
  const CBWString strFrom(szFrom);
  CBWString strResult;
  size_t nPos = 0;
  for (;;) {
    const size_t nFound = strText.find(strFrom, nPos);
    if (nFound == CBWString::npos) break;
    strResult.append(strText, nPos, nFound - nPos);
    strResult.append(szTo);
    nPos = nFound + strFrom.size();
  }
  strResult.append(strText, nPos, CBWString::npos);
  return strResult;
}

// Why XML cannot carry the text exactly, or empty when it can. Tab, newline and return
// are written as references where a reader would change them; no other control has an
// encoding, and dropping one would change the value.
CBWString WhyUnwritable(const CBWString& strText) {
  if (!strText.IsValidUTF8()) return "is not valid UTF-8";
  for (char ch : strText) {
    // Plain char may be signed; without the cast, the bytes of a multi-byte UTF-8 character would
    // be negative and count as control characters.
    const unsigned char uch = static_cast<unsigned char>(ch);
    if (uch == 0) return "holds a NUL byte";
    if (uch < 0x20 && uch != '\t' && uch != '\n' && uch != '\r')
      return FormatString("holds the control character 0x%02x, which XML cannot encode", uch);
  }
  return CBWString();
}

// Gives at least one piece, and a final newline adds an empty one: "a\nb\n" gives "a", "b" and "".
// Exactly one piece therefore means that the text has no newline.
CBWString::StringList SplitLines(const CBWString& strText) {
  CBWString::StringList vecPieces;
  size_t nStart = 0;
  for (;;) {
    const size_t nEnd = strText.find('\n', nStart);
    if (nEnd == CBWString::npos) break;
    vecPieces.emplace_back(strText.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  vecPieces.emplace_back(strText.substr(nStart));
  return vecPieces;
}

// True for an empty piece too.
bool IsBlank(const CBWString& strPiece) { return strPiece.find_first_not_of(" \t") == CBWString::npos; }

// Drops blank pieces at both ends, then the indentation that all remaining pieces share
// with the first one.
void TrimLeadingIndents(CBWString::StringList& vecPieces) {
  while (!vecPieces.empty() && IsBlank(vecPieces.front())) vecPieces.erase(vecPieces.begin());
  while (!vecPieces.empty() && IsBlank(vecPieces.back())) vecPieces.pop_back();
  // Text made only of blank lines ends here, and the caller then writes nothing; front() below
  // needs a piece.
  if (vecPieces.empty()) return;
  const CBWString& strFirst = vecPieces.front();
  size_t nPrefix = std::min(strFirst.find_first_not_of(" \t"), strFirst.size());
  // The prefix can only shrink: for "\t\ta", "\t\t\tb" and "\tc" it goes 2, 2, 1, which leaves
  // "\ta", "\t\tb" and "c". Empty pieces are skipped because they would bring it to 0, but an
  // inner piece of blanks counts.
  for (const CBWString& strPiece : vecPieces) {
    if (strPiece.empty()) continue;
    size_t nCommon = 0;
    while (nCommon < nPrefix && nCommon < strPiece.size() && strPiece[nCommon] == strFirst[nCommon]) ++nCommon;
    nPrefix = nCommon;
  }
  // nPrefix is now no longer than any non-empty piece. strFirst refers into this vector, so the
  // comparison had to finish before the erasing starts.
  for (CBWString& strPiece : vecPieces)
    if (!strPiece.empty()) strPiece.erase(0, nPrefix);
}

}  // namespace

CXMLWriter::CXMLWriter(const CBWString& strIndentUnit) : m_strIndentUnit(strIndentUnit) {}

void CXMLWriter::StartDocument(CDataConsumer* pOutput) {
  // A non-null consumer marks a running document, which is left undisturbed by the refused call.
  if (m_pOutput != nullptr) {
    ReportError("Tried to start a new document while already writing to an existing document.");
    return;
  }
  if (pOutput == nullptr) {
    ReportError("Handed in NULL output consumer.");
    return;
  }
  m_pOutput = pOutput;
  // EndDocument leaves the stack and the CDATA flag as they were, so a reused writer is reset
  // here. The error list is not cleared and carries over from an earlier document.
  m_vecEltStack.clear();
  m_nExtraIndent = 0;
  m_bInCDATA = false;
  // Must come after the resets and before the header, because an XML declaration may have nothing
  // in front of it, not even an indent.
  UpdateIndent();
  WriteLine(STR_DOC_HEADER);
}

void CXMLWriter::EndDocument() {
  if (!m_vecEltStack.empty()) ReportError("Tried to end the document while inside of an element.");
  // Detaches even after the error above; a later write then reports that there is no document.
  m_pOutput = nullptr;
}

void CXMLWriter::StartElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strNamespace,
                              unsigned int uFlags) {
  if (m_bInCDATA) {
    ReportError("Tried to start element <%s> while in a CDATA section", strName.c_str());
    return;
  }
  // Written before the push, so the tag stands at its parent's indent and its content one level
  // deeper.
  WriteTag("<", strName, ">", attrs, strNamespace, uFlags);
  m_vecEltStack.push_back(strName);
  UpdateIndent();
}

void CXMLWriter::StartElement(const CBWString& strName) {
  StartElement(strName, CXMLAttrList(), CBWString::STR_EMPTY, 0);
}

void CXMLWriter::StartElementWithAttrs(const CBWString& strName, const CXMLAttrList& attrs) {
  StartElement(strName, attrs, CBWString::STR_EMPTY, 0);
}

void CXMLWriter::EndElement() {
  if (m_bInCDATA) {
    ReportError("Tried to end an element while in a CDATA section");
    return;
  }
  CloseElement("");
}

bool CXMLWriter::CloseElement(const char* szBeforeTag) {
  if (m_vecEltStack.empty()) {
    ReportError("Got call to end element when no element had been started.");
    return false;
  }
  // A copy, because pop_back destroys the string that back() refers to.
  const CBWString strName = m_vecEltStack.back();
  m_vecEltStack.pop_back();
  // The indent shrinks before the end tag is written, which lines it up with the start tag.
  UpdateIndent();
  WriteLine(szBeforeTag + ("</" + strName + ">"));
  return true;
}

void CXMLWriter::WriteElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strText,
                              const CBWString& strNamespace, unsigned int uFlags) {
  if (m_bInCDATA) {
    ReportError("Tried to write element <%s> while in a CDATA section", strName.c_str());
    return;
  }
  const CBWString strWhy = WhyUnwritable(strText);
  if (!strWhy.empty()) {
    ReportError("Text of <%s> %s; it was left out: \"%s\"", strName.c_str(), strWhy.c_str(),
                strText.ToPrintable().c_str());
  }
  // Unwritable text still leaves an empty element with its attributes, so the structure stays
  // whole while the reported error marks the document as failed.
  if (strText.empty() || !strWhy.empty()) {
    WriteTag("<", strName, "/>", attrs, strNamespace, uFlags);
    return;
  }
  // Both tags and the text go out in a single WriteLine, since a line break or indent between them
  // would become part of the text. uFlags therefore matters only for the empty form above.
  const CBWString strStart = BuildTag("<", strName, ">", EscapeAttributes(strName, attrs), strNamespace);
  WriteLine(strStart + EscapeForCharData(strText) + "</" + strName + ">");
}

void CXMLWriter::StartCDATAElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strNamespace,
                                   unsigned int uFlags) {
  if (m_bInCDATA) {
    ReportError("Tried to start element <%s> while in a CDATA section", strName.c_str());
    return;
  }
  WriteTag("<", strName, "><![CDATA[", attrs, strNamespace, uFlags);
  m_vecEltStack.push_back(strName);
  UpdateIndent();
  m_bInCDATA = true;
}

void CXMLWriter::EndCDATAElement() {
  if (!m_bInCDATA) {
    ReportError("Tried to end a CDATA element while not in a CDATA element.");
    return;
  }
  // StartCDATAElement pushed a name, and further starts and plain ends are refused until now, so
  // the top of the stack is the CDATA element itself.
  if (CloseElement("]]>")) m_bInCDATA = false;
}

void CXMLWriter::WriteCharData(const CBWString& strText) {
  const CBWString strElement = m_vecEltStack.empty() ? CBWString() : m_vecEltStack.back();
  const CBWString strWhy = WhyUnwritable(strText);
  if (!strWhy.empty()) {
    ReportError("Character data in <%s> %s; it was left out: \"%s\"", strElement.c_str(), strWhy.c_str(),
                strText.ToPrintable().c_str());
    return;
  }
  // A CDATA section has no references: a reader would turn a return into a newline.
  if (m_bInCDATA && strText.find('\r') != CBWString::npos) {
    ReportError(
        "Character data in <%s> holds a carriage return, which a CDATA section cannot keep; it was left "
        "out: \"%s\"",
        strElement.c_str(), strText.ToPrintable().c_str());
    return;
  }
  // Needed only in CDATA; elsewhere the '>' is escaped and the sequence cannot appear.
  if (m_bInCDATA && strText.find("]]>") != CBWString::npos) {
    ReportError("Character data in <%s> holds \"]]>\", which would end its CDATA section; it was left out.",
                strElement.c_str());
    return;
  }
  // Escaping before splitting is sound because it adds no newline: "a\r\nb" gives the pieces
  // "a&#13;" and "b".
  CBWString::StringList vecPieces = SplitLines(m_bInCDATA ? strText : EscapeForCharData(strText));
  if (vecPieces.size() == 1) {
    // A single line keeps its own leading blanks; only text of several lines has its shared
    // indentation replaced by the writer's.
    WriteLine(vecPieces.front());
    return;
  }
  TrimLeadingIndents(vecPieces);
  for (const CBWString& strPiece : vecPieces) WriteLine(strPiece);
}

void CXMLWriter::WriteComment(const CBWString& strText) {
  if (m_bInCDATA) {
    ReportError("Tried to write a comment while in a CDATA section.");
    return;
  }
  CBWString strWhy = WhyUnwritable(strText);
  // XML forbids "--" inside a comment, and references are not recognised there, so it cannot be
  // escaped.
  if (strWhy.empty() && strText.find("--") != CBWString::npos) strWhy = "holds \"--\"";
  if (!strWhy.empty()) {
    ReportError("Comment %s; it was left out.", strWhy.c_str());
    return;
  }
  if (strText.find('\n') == CBWString::npos) {
    // The blank before "-->" also matters for text ending in '-', which would otherwise produce
    // the forbidden "--->".
    WriteLine("<!-- " + strText + " -->");
    return;
  }
  WriteLine("<!--");
  for (const CBWString& strPiece : SplitLines(strText)) WriteLine(m_strIndentUnit + strPiece);
  WriteLine("-->");
}

// Writes the text as it is, so callers must escape it first.
void CXMLWriter::WriteLine(const CBWString& strText) {
  if (m_pOutput == nullptr) {
    ReportError("Tried to write line when not in a document.");
    return;
  }
  if (!m_pOutput->ConsumeRawUTF8String(m_strCurIndent + strText + "\n"))
    ReportError("Failed to write line to output file.");
}

// The ampersand is replaced first, in the innermost call. Done later, it would hit the references
// just made and turn "<" into "&amp;lt;".
CBWString CXMLWriter::EscapeForCharData(const CBWString& strText) {
  // A reader turns a raw carriage return into a newline; a reference survives.
  return ReplaceAll(ReplaceAll(ReplaceAll(ReplaceAll(strText, "&", "&amp;"), "<", "&lt;"), ">", "&gt;"), "\r", "&#13;");
}

CBWString CXMLWriter::EscapeForDQAttrValue(const CBWString& strText) {
  // Returns have already become "&#13;" here, so the loop below meets no raw one.
  const CBWString strEscaped = ReplaceAll(EscapeForCharData(strText), "\"", "&quot;");
  // Tab, newline and return survive as references (a parser would normalise them to
  // spaces); the other controls have no XML encoding at all.
  CBWString strResult;
  for (char ch : strEscaped) {
    const int nByte = static_cast<unsigned char>(ch);
    if (nByte >= 32) {
      strResult.push_back(ch);
    } else if (nByte == '\t' || nByte == '\n') {
      strResult.append(FormatString("&#%d;", nByte));
    } else {
      // EscapeAttributes leaves out values with such characters before calling, so this is reached
      // only by a direct call.
      BW_LOG_WARN(BWCOMMON, "Control character 0x%02x discarded (no valid xml encoding)", nByte);
    }
  }
  return strResult;
}

void CXMLWriter::ReportError(const char* szFormat, ...) {
  char szBuffer[2048];
  va_list args;
  va_start(args, szFormat);
  // Ends the text with a NUL even when it has to cut it.
  std::vsnprintf(szBuffer, sizeof(szBuffer), szFormat, args);
  va_end(args);
  m_vecErrors.emplace_back(szBuffer);
}

bool CXMLWriter::LogAndClearErrors(const CLogSource& source, const CBWString& strTarget) {
  // Taken before the list is cleared, as the result describes the document just written.
  const bool bNone = m_vecErrors.empty();
  for (const CBWString& strError : m_vecErrors)
    BW_LOG_ERROR(source, "Error writing to %s: %s", strTarget.c_str(), strError.c_str());
  m_vecErrors.clear();
  return bNone;
}

// A bad value drops only its own attribute. WriteTag uses the one result for both of its layouts,
// so each problem is reported once per tag.
std::vector<CXMLAttrList::Attribute> CXMLWriter::EscapeAttributes(const CBWString& strName, const CXMLAttrList& attrs) {
  std::vector<CXMLAttrList::Attribute> vecEscaped;
  for (const CXMLAttrList::Attribute& attr : attrs) {
    const CBWString strWhy = WhyUnwritable(attr.second);
    if (!strWhy.empty()) {
      ReportError("Attribute %s of <%s> %s; it was left out: \"%s\"", attr.first.c_str(), strName.c_str(),
                  strWhy.c_str(), attr.second.ToPrintable().c_str());
      continue;
    }
    vecEscaped.emplace_back(attr.first, EscapeForDQAttrValue(attr.second));
  }
  return vecEscaped;
}

// Expects attribute values already escaped; names and the namespace go in unchanged. Name "a",
// namespace "u" and k=v give <a xmlns="u" k="v">.
CBWString CXMLWriter::BuildTag(const char* szBegin, const CBWString& strName, const char* szEnd,
                               const std::vector<CXMLAttrList::Attribute>& vecEscaped,
                               const CBWString& strNamespace) const {
  CBWString strTag = szBegin + strName;
  if (!strNamespace.empty()) strTag += " xmlns=\"" + strNamespace + "\"";
  for (const CXMLAttrList::Attribute& attr : vecEscaped) strTag += " " + attr.first + "=\"" + attr.second + "\"";
  strTag += szEnd;
  return strTag;
}

void CXMLWriter::WriteTag(const char* szBegin, const CBWString& strName, const char* szEnd, const CXMLAttrList& attrs,
                          const CBWString& strNamespace, unsigned int uFlags) {
  const std::vector<CXMLAttrList::Attribute> vecEscaped = EscapeAttributes(strName, attrs);
  const CBWString strTag = BuildTag(szBegin, strName, szEnd, vecEscaped, strNamespace);
  // The length includes szEnd, so a CDATA start counts its "><![CDATA[" as 10 bytes.
  if ((uFlags & FLAG_ALLOW_MULTILINE_TAG) == 0 || strTag.size() <= kMaxSingleLineTag) {
    WriteLine(strTag);
    return;
  }
  WriteLine(szBegin + strName);
  // The element is not on the stack yet, so this extra level sets the attributes one step deeper
  // than the tag. XML allows line breaks between attributes, so the tag means the same.
  ++m_nExtraIndent;
  UpdateIndent();
  if (!strNamespace.empty()) WriteLine("xmlns=\"" + strNamespace + "\"");
  for (const CXMLAttrList::Attribute& attr : vecEscaped) WriteLine(attr.first + "=\"" + attr.second + "\"");
  --m_nExtraIndent;
  UpdateIndent();
  WriteLine(szEnd);
}

// Must follow each change to the stack or to m_nExtraIndent. Two open elements and one extra level
// give three indent units.
void CXMLWriter::UpdateIndent() {
  m_strCurIndent.clear();
  const size_t nLevels = m_vecEltStack.size() + static_cast<size_t>(m_nExtraIndent);
  for (size_t i = 0; i < nLevels; ++i) m_strCurIndent += m_strIndentUnit;
}
