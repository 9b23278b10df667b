// CPlayableDesc: says in full which playable is meant (product, release, hash, owner, type,
// name and version) without holding model objects.
//
// A plain value, copied between the pocket, the librarian client and the librarian.
#pragma once

#include "common/text/bw_string.h"
#include "core/model/playable_type.h"
#include "core/model/vl_version.h"

class CPlayableDesc {
 public:
  CPlayableDesc() = default;
  CPlayableDesc(const CBWString& rStrProduct, const CVLVersion& objRelease, const CBWString& rStrHash,
                const CBWString& rStrOwner, PlayableType eType, const CBWString& rStrName,
                const CVLVersion& objVersion);
  CPlayableDesc(const CPlayableDesc& other) { Copy(other); }
  CPlayableDesc& operator=(const CPlayableDesc& other) {
    Copy(other);
    return *this;
  }

  // Assigns every field.
  void Copy(const CPlayableDesc& other);

  const CBWString& GetProduct() const { return m_strProduct; }
  const CVLVersion& GetRelease() const { return m_objRelease; }
  const CBWString& GetHash() const { return m_strHash; }
  const CBWString& GetOwner() const { return m_strOwner; }
  PlayableType GetType() const { return m_eType; }
  const CBWString& GetName() const { return m_strName; }
  const CVLVersion& GetVersion() const { return m_objVersion; }

 private:
  CBWString m_strProduct;
  CVLVersion m_objRelease;
  CBWString m_strHash;
  CBWString m_strOwner;
  PlayableType m_eType = PLAYABLE_TYPE_COUNT;
  CBWString m_strName;
  CVLVersion m_objVersion;
};
