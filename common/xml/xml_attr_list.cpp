/*
 * Appends the pair without searching for the name, so duplicates stay.
 */
#include "common/xml/xml_attr_list.h"

void CXMLAttrList::AddAttribute(const CBWString& strName, const CBWString& strValue) {
  m_vecAttributes.emplace_back(strName, strValue);
}
