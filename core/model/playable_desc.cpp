/*
 * Builds and copies the plain value that identifies a playable; the class's copy constructor and
 * assignment operator both go through Copy.
 */
#include "core/model/playable_desc.h"

CPlayableDesc::CPlayableDesc(const CBWString& rStrProduct, const CVLVersion& objRelease, const CBWString& rStrHash,
                             const CBWString& rStrOwner, PlayableType eType, const CBWString& rStrName,
                             const CVLVersion& objVersion)
    : m_strProduct(rStrProduct),
      m_objRelease(objRelease),
      m_strHash(rStrHash),
      m_strOwner(rStrOwner),
      m_eType(eType),
      m_strName(rStrName),
      m_objVersion(objVersion) {}

// A field added to the class needs a line here too, or copies would keep its default or previous
// value.
void CPlayableDesc::Copy(const CPlayableDesc& other) {
  if (this == &other) return;
  m_strProduct = other.m_strProduct;
  m_objRelease = other.m_objRelease;
  m_strHash = other.m_strHash;
  m_strOwner = other.m_strOwner;
  m_eType = other.m_eType;
  m_strName = other.m_strName;
  m_objVersion = other.m_objVersion;
}
