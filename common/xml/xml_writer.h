// CXMLWriter: writes an indented UTF-8 XML document, line by line, into a CDataConsumer.
//
// One thread per writer. The writer does not own the consumer, which must outlive the
// document (StartDocument .. EndDocument). Misuse and failed writes are not logged: each
// adds one text to the error list, which the owner reads after the document (usually
// through LogAndClearErrors) and then treats the document as failed.
//
// Every document written reads back byte for byte: a value that XML cannot carry exactly
// (text that is not valid UTF-8, a NUL byte, a control character other than tab, newline
// and return) is left out and reported as an error naming it, and the owner then fails
// the whole document. Returns are written as "&#13;", which readers keep.
#pragma once

#include <vector>

#include "common/text/bw_string.h"
#include "common/xml/xml_attr_list.h"

class CDataConsumer;
class CLogSource;

class CXMLWriter {
 public:
  // Flags bit 0: a tag longer than 80 bytes may be split over several lines.
  enum : unsigned int { FLAG_ALLOW_MULTILINE_TAG = 1 };

  static const CBWString STR_DOC_HEADER;  // <?xml version="1.0" encoding="UTF-8"?>

  // Every writer of the system indents with a single tab.
  explicit CXMLWriter(const CBWString& strIndentUnit);
  CXMLWriter(const CXMLWriter&) = delete;
  CXMLWriter& operator=(const CXMLWriter&) = delete;

  void StartDocument(CDataConsumer* pOutput);
  // Detaches the consumer; open elements are reported, not closed.
  void EndDocument();

  void StartElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strNamespace,
                    unsigned int uFlags);
  void StartElement(const CBWString& strName);
  void StartElementWithAttrs(const CBWString& strName, const CXMLAttrList& attrs);
  void EndElement();

  // A whole element on one line: <name ...>text</name>, or <name .../> for empty text.
  void WriteElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strText,
                    const CBWString& strNamespace = CBWString::STR_EMPTY, unsigned int uFlags = 0);

  void StartCDATAElement(const CBWString& strName, const CXMLAttrList& attrs, const CBWString& strNamespace,
                         unsigned int uFlags);
  void EndCDATAElement();

  void WriteCharData(const CBWString& strText);
  void WriteComment(const CBWString& strText);
  // One line at the current indent.
  void WriteLine(const CBWString& strText);

  static CBWString EscapeForCharData(const CBWString& strText);
  static CBWString EscapeForDQAttrValue(const CBWString& strText);

  // Adds a printf-formatted text (cut at 2047 bytes) to the error list.
  void ReportError(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  std::vector<CBWString>& GetErrors() { return m_vecErrors; }
  const std::vector<CBWString>& GetErrors() const { return m_vecErrors; }
  void ClearErrors() { m_vecErrors.clear(); }

  // The owners' pattern after EndDocument: logs each error as "Error writing to <target>:
  // <error>" on the source at level ERROR, clears the list, and gives true when there was none.
  bool LogAndClearErrors(const CLogSource& source, const CBWString& strTarget);

 private:
  CBWString BuildTag(const char* szBegin, const CBWString& strName, const char* szEnd,
                     const std::vector<CXMLAttrList::Attribute>& vecEscaped, const CBWString& strNamespace) const;
  std::vector<CXMLAttrList::Attribute> EscapeAttributes(const CBWString& strName, const CXMLAttrList& attrs);
  void WriteTag(const char* szBegin, const CBWString& strName, const char* szEnd, const CXMLAttrList& attrs,
                const CBWString& strNamespace, unsigned int uFlags);
  bool CheckText(const CBWString& strText, const char* szWhat);
  void UpdateIndent();
  // Closes the innermost open element with szBeforeTag written before its end tag; false
  // (reported) when no element is open.
  bool CloseElement(const char* szBeforeTag);

  CBWString m_strIndentUnit;
  CDataConsumer* m_pOutput = nullptr;    // not owned; set exactly while a document is written
  std::vector<CBWString> m_vecEltStack;  // open elements, innermost last
  int m_nExtraIndent = 0;
  CBWString m_strCurIndent;
  bool m_bInCDATA = false;
  std::vector<CBWString> m_vecErrors;
};
