// CPlayableRef: names a playable of a product without holding it, either by its identity
// hash (CPlayableRef_Hash) or by release, owner, type, name and version, any of them left
// open (CPlayableRef_Name).
//
// Immutable values behind CPlayableRefPtr; resolved on the thread that owns the product tree.
#pragma once

#include <memory>

#include "common/text/bw_string.h"
#include "core/model/playable_type.h"
#include "core/model/vl_version.h"

class CCWProductRef;
class CPlayable;
class CProduct;
class CXMLAttrList;

class CPlayableRef;
using CPlayableRefPtr = std::shared_ptr<CPlayableRef>;
using CPlayablePtr = std::shared_ptr<CPlayable>;

class CPlayableRef {
 public:
  virtual ~CPlayableRef() = default;

  // The playable named, or null when nothing matches (or loading a save failed).
  virtual CPlayablePtr Resolve(CProduct* pProduct) = 0;
  // The warehouse reference of the same playable in the named product; true.
  virtual bool CreateCWProductRef(const CBWString& rStrProductName, CCWProductRef& rProductRef) const = 0;
  // Appends the attributes of the pocket description's playable element; true.
  virtual bool SetPlayableXMLAttrs(CXMLAttrList& rAttrList) const = 0;
  // Logs the reference on the Velmora source at the level.
  virtual void OutputDebugInfo(int nLogLevel) const = 0;

  // A name or hash reference for a playable-name or playable-hash product reference;
  // null, without a message, for every other kind.
  static CPlayableRefPtr CreateFromCWProductRef(const CCWProductRef& rProductRef);
};

class CPlayableRef_Hash : public CPlayableRef {
 public:
  explicit CPlayableRef_Hash(const CBWString& rStrHash) : m_strHash(rStrHash) {}
  static CPlayableRefPtr Create(const CBWString& rStrHash);

  const CBWString& GetHash() const { return m_strHash; }

  CPlayablePtr Resolve(CProduct* pProduct) override;
  bool CreateCWProductRef(const CBWString& rStrProductName, CCWProductRef& rProductRef) const override;
  bool SetPlayableXMLAttrs(CXMLAttrList& rAttrList) const override;
  void OutputDebugInfo(int nLogLevel) const override;

 private:
  const CBWString m_strHash;
};

class CPlayableRef_Name : public CPlayableRef {
 public:
  // The empty release version means the newest release; an empty owner, PLAYABLE_TYPE_COUNT
  // and the empty version match anything; the name is always compared.
  CPlayableRef_Name(const CVLVersion& objReleaseVersion, const CBWString& rStrOwner, PlayableType eType,
                    const CBWString& rStrName, const CVLVersion& objVersion);
  static CPlayableRefPtr Create(const CVLVersion& objReleaseVersion, const CBWString& rStrOwner, PlayableType eType,
                                const CBWString& rStrName, const CVLVersion& objVersion);

  const CVLVersion& GetReleaseVersion() const { return m_objReleaseVersion; }
  const CBWString& GetOwner() const { return m_strOwner; }
  PlayableType GetType() const { return m_eType; }
  const CBWString& GetName() const { return m_strName; }
  const CVLVersion& GetVersion() const { return m_objVersion; }

  bool MatchesPlayable(CPlayable* pPlayable) const;

  CPlayablePtr Resolve(CProduct* pProduct) override;
  bool CreateCWProductRef(const CBWString& rStrProductName, CCWProductRef& rProductRef) const override;
  bool SetPlayableXMLAttrs(CXMLAttrList& rAttrList) const override;
  void OutputDebugInfo(int nLogLevel) const override;

 private:
  const CVLVersion m_objReleaseVersion;
  const CBWString m_strOwner;
  const PlayableType m_eType;
  const CBWString m_strName;
  const CVLVersion m_objVersion;
};
