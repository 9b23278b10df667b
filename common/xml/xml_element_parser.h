// CXMLElementParser: the base of the per-element handlers that the XML element reader
// calls while it reads a document.
//
// A handler and its parser belong to the thread that runs the parse. A child handler
// owns a reference to its parent; the parser owns the current handler, so the chain
// from the current element up to the document root stays alive while it is open.
#pragma once

#include <memory>
#include <unordered_map>
#include <utility>

#include "common/text/bw_string.h"

class CPindleParser;
class CXMLElementParser;

// The attributes of one start tag, name to value. A prefixed attribute arrives as its
// namespace URI, '^' and its local name.
using AttribMap = std::unordered_map<CBWString, CBWString>;
using CXMLElementParserPtr = std::shared_ptr<CXMLElementParser>;

class CXMLElementParser : public std::enable_shared_from_this<CXMLElementParser> {
 public:
  // The root handler of a document has an empty name and no parent; a child handler gets
  // its element's local name and its parent's shared_from_this().
  CXMLElementParser(const CBWString& strEltName, const CXMLElementParserPtr& spParent);
  virtual ~CXMLElementParser();
  CXMLElementParser(const CXMLElementParser&) = delete;
  CXMLElementParser& operator=(const CXMLElementParser&) = delete;

  // The start tag has been read; false rejects the element and stops the parse.
  virtual bool HandleStart(AttribMap& mapAttribs) = 0;
  // The end tag has been read; false stops the parse.
  virtual bool HandleEnd() = 0;
  // One piece of the element's character data (expat may split a text into several
  // pieces; white space between children arrives here too). The base ignores it.
  virtual bool HandleCharData(const CBWString& rStrCharData);
  // A new handler (with this one as parent) for a child element, or null to reject it.
  // The base rejects every child.
  virtual CXMLElementParserPtr HandleChildElement(const CBWString& rStrName);

  const CBWString& GetEltName() const { return m_strEltName; }
  const CXMLElementParserPtr& GetParent() const { return m_spParent; }
  CPindleParser* GetParser() const { return m_pParser; }
  void SetParser(CPindleParser* pParser) { m_pParser = pParser; }

  // The owning parser's document name and base directory; empty when not attached.
  const CBWString& GetFilename() const;
  const CBWString& GetBaseDir() const;

  // Picks the one attribute of a list of alternatives that is present: (its index, its
  // value). An empty name in the list stands for "none of them" and gives (its index, "")
  // when no other name is present. Failures log and give (-1, "").
  std::pair<int, CBWString> GetSingleAttribute(const AttribMap& mapAttribs,
                                               const CBWString::StringList& vecNames) const;

 private:
  CBWString m_strEltName;
  CXMLElementParserPtr m_spParent;
  CPindleParser* m_pParser = nullptr;  // not owned; set when the parser pushes this handler
};
