// CXMLAttrList: the ordered attribute list of one tag handed to CXMLWriter.
//
// A value type, one thread at a time. Attributes are written in insertion order;
// duplicate names are kept and written twice.
#pragma once

#include <utility>
#include <vector>

#include "common/text/bw_string.h"

class CXMLAttrList {
 public:
  using Attribute = std::pair<CBWString, CBWString>;
  using const_iterator = std::vector<Attribute>::const_iterator;

  // The value is plain text: the writer escapes it.
  void AddAttribute(const CBWString& strName, const CBWString& strValue);

  bool empty() const { return m_vecAttributes.empty(); }
  size_t size() const { return m_vecAttributes.size(); }
  const_iterator begin() const { return m_vecAttributes.begin(); }
  const_iterator end() const { return m_vecAttributes.end(); }

 private:
  std::vector<Attribute> m_vecAttributes;
};
