/*
 * Supplies what an element handler inherits: text is accepted and dropped, children are refused
 * with a log line, and the document's name and directory come from the attached parser. A handler
 * that takes children overrides HandleChildElement; one with alternative attributes can call
 * GetSingleAttribute.
 */
#include "common/xml/xml_element_parser.h"

#include "common/logging/log.h"
#include "common/xml/pindle_parser.h"

CXMLElementParser::CXMLElementParser(const CBWString& strEltName, const CXMLElementParserPtr& spParent)
    : m_strEltName(strEltName), m_spParent(spParent) {}

CXMLElementParser::~CXMLElementParser() = default;

bool CXMLElementParser::HandleCharData(const CBWString& /*rStrCharData*/) { return true; }

CXMLElementParserPtr CXMLElementParser::HandleChildElement(const CBWString& /*rStrName*/) {
  BW_LOG_ERROR(PINDLE, "<%s> does not support child elements.", m_strEltName.c_str());
  return nullptr;
}

const CBWString& CXMLElementParser::GetFilename() const {
  // STR_EMPTY is a static object, so the returned reference does not dangle when no parser is
  // attached.
  return m_pParser != nullptr ? m_pParser->GetFilename() : CBWString::STR_EMPTY;
}

const CBWString& CXMLElementParser::GetBaseDir() const {
  return m_pParser != nullptr ? m_pParser->GetBaseDir() : CBWString::STR_EMPTY;
}

// For the names {"a", "", "b"}: only b present gives (2, its value), none present gives (1, ""),
// and a with b fails.
std::pair<int, CBWString> CXMLElementParser::GetSingleAttribute(const AttribMap& mapAttribs,
                                                                const CBWString::StringList& vecNames) const {
  const std::pair<int, CBWString> failed(-1, CBWString());
  int nFound = -1;
  int nEmpty = -1;
  CBWString strValue;
  for (size_t i = 0; i < vecNames.size(); ++i) {
    const CBWString& strName = vecNames[i];
    if (strName.empty()) {
      if (nEmpty >= 0) {
        BW_LOG_ERROR(PINDLE, "Handed in list with more than one blank attribute for element <%s>",
                     m_strEltName.c_str());
        return failed;
      }
      // Only remembered here: a name later in the list may still be present and takes precedence
      // over the blank one.
      nEmpty = static_cast<int>(i);
      continue;
    }
    auto it = mapAttribs.find(strName);
    if (it == mapAttribs.end()) continue;
    if (nFound >= 0) {
      BW_LOG_ERROR(PINDLE, "<%s> requires only one of the following attributes: %s", m_strEltName.c_str(),
                   CBWString::Join(", ", vecNames).c_str());
      return failed;
    }
    nFound = static_cast<int>(i);
    strValue = it->second;
  }
  if (nFound >= 0) return {nFound, strValue};
  if (nEmpty >= 0) return {nEmpty, CBWString()};
  BW_LOG_ERROR(PINDLE, "<%s> requires one of the following attributes: %s", m_strEltName.c_str(),
               CBWString::Join(", ", vecNames).c_str());
  return failed;
}
