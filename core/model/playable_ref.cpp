/*
 * Turns a reference to a playable into the live object within a given product, and writes the
 * reference back out as a product reference or as XML attributes. One kind looks up an identity
 * hash and may load a save on demand; the other filters the playables of a single release and
 * takes the highest version. Both answer a miss with an empty pointer, so callers must test the
 * result of Resolve.
 */
#include "core/model/playable_ref.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/xml/xml_attr_list.h"
#include "core/model/cw_product_ref.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

namespace {
// Attribute names of the pocket description's playable element.
const char* const kAttrHash = "hash";
// The hash kind writes only the attribute above; the name kind uses these four, leaving out those
// that are unset.
const char* const kAttrOwner = "owner";
const char* const kAttrType = "type";
const char* const kAttrName = "name";
const char* const kAttrVersion = "version";
}  // namespace

// A product reference of the name type supplies just a release version and a name, so owner, type
// and version are passed as "unset" values that MatchesPlayable skips. Other reference types, and
// a getter that fails, give null.
CPlayableRefPtr CPlayableRef::CreateFromCWProductRef(const CCWProductRef& rProductRef) {
  if (rProductRef.GetType() == CCWProductRef::REF_TYPE_PLAYABLE_NAME) {
    CVLVersion objReleaseVersion;
    CBWString strPlayableName;
    if (BW_CALL_FAILED(rProductRef.GetReleaseVersion(objReleaseVersion))) return nullptr;
    if (BW_CALL_FAILED(rProductRef.GetPlayableName(strPlayableName))) return nullptr;
    return CPlayableRef_Name::Create(objReleaseVersion, CBWString(), PLAYABLE_TYPE_COUNT, strPlayableName,
                                     CVLVersion());
  }
  if (rProductRef.GetType() == CCWProductRef::REF_TYPE_PLAYABLE_HASH) {
    CBWString strPlayableHash;
    if (BW_CALL_FAILED(rProductRef.GetPlayableHash(strPlayableHash))) return nullptr;
    return CPlayableRef_Hash::Create(strPlayableHash);
  }
  return nullptr;
}

// ---- by hash

CPlayableRefPtr CPlayableRef_Hash::Create(const CBWString& rStrHash) {
  return std::make_shared<CPlayableRef_Hash>(rStrHash);
}

CPlayablePtr CPlayableRef_Hash::Resolve(CProduct* pProduct) {
  if (BW_IS_NULL_ARG(pProduct)) return nullptr;
  BW_LOG_INFO(VELMORA, "Resolving playable by hash: %s", m_strHash.c_str());
  CPlayablePtr spPlayable = pProduct->GetPlayableByHash(m_strHash);
  if (spPlayable) return spPlayable;

  BW_LOG_WARN(VELMORA, "Playable not found for hash: %s", m_strHash.c_str());
  // With any other saves location the miss is final, as loading by hash is tried just for saves
  // kept in the product subdirectory.
  if (!CProduct::IsSavesInProductSubdirectory(CProduct::ms_eSavesLocation)) return nullptr;
  // The save may not have been read yet: saves are loaded one by one on demand.
  BW_LOG_INFO(VELMORA, "Resolving playable by hash: %s", m_strHash.c_str());
  if (BW_CALL_FAILED(pProduct->LoadSavePlayableFromHash(m_strHash))) return nullptr;
  // The load reports success or failure, not the playable, so a second lookup fetches it; that can
  // still come back empty.
  return pProduct->GetPlayableByHash(m_strHash);
}

// The product name has to come from the caller, because this reference holds nothing but the hash.
bool CPlayableRef_Hash::CreateCWProductRef(const CBWString& rStrProductName, CCWProductRef& rProductRef) const {
  rProductRef = CCWProductRef::CreateForPlayableHash(rStrProductName, m_strHash);
  return true;
}

bool CPlayableRef_Hash::SetPlayableXMLAttrs(CXMLAttrList& rAttrList) const {
  rAttrList.AddAttribute(kAttrHash, m_strHash);
  return true;
}

void CPlayableRef_Hash::OutputDebugInfo(int nLogLevel) const {
  BW_LOG(VELMORA, nLogLevel, "Hash:    %s", m_strHash.c_str());
}

// ---- by name

CPlayableRef_Name::CPlayableRef_Name(const CVLVersion& objReleaseVersion, const CBWString& rStrOwner,
                                     PlayableType eType, const CBWString& rStrName, const CVLVersion& objVersion)
    : m_objReleaseVersion(objReleaseVersion),
      m_strOwner(rStrOwner),
      m_eType(eType),
      m_strName(rStrName),
      m_objVersion(objVersion) {}

CPlayableRefPtr CPlayableRef_Name::Create(const CVLVersion& objReleaseVersion, const CBWString& rStrOwner,
                                          PlayableType eType, const CBWString& rStrName, const CVLVersion& objVersion) {
  return std::make_shared<CPlayableRef_Name>(objReleaseVersion, rStrOwner, eType, rStrName, objVersion);
}

// The name must be equal; owner, type and version narrow the match only when set. For example,
// name "Main" with an empty owner, PLAYABLE_TYPE_COUNT and a version without atoms accepts every
// playable called "Main".
bool CPlayableRef_Name::MatchesPlayable(CPlayable* pPlayable) const {
  if (BW_IS_NULL_ARG(pPlayable)) return false;
  if (pPlayable->GetName() != m_strName) return false;
  if (!m_strOwner.empty() && m_strOwner != pPlayable->GetOwner()) return false;
  if (m_eType != PLAYABLE_TYPE_COUNT && m_eType != pPlayable->GetType()) return false;
  if (m_objVersion.GetAtomCount() > 0 && m_objVersion != pPlayable->GetVersion()) return false;
  return true;
}

CPlayablePtr CPlayableRef_Name::Resolve(CProduct* pProduct) {
  if (BW_IS_NULL_ARG(pProduct)) return nullptr;
  BW_LOG_INFO(VELMORA, "Resolving playable by name: %s", m_strName.c_str());
  // A release version without atoms selects the newest release. A set version that yields no
  // release ends in null below, without trying the newest one instead.
  const CReleasePtr spRelease =
      m_objReleaseVersion.GetAtomCount() > 0 ? pProduct->GetRelease(m_objReleaseVersion) : pProduct->GetNewestRelease();
  if (!spRelease) return nullptr;

  CPlayablePtr spBest;
  // The first match is taken whatever its version. With matching versions 1, 3 and 3 in release
  // order, the first 3 replaces 1 and the second 3 changes nothing.
  for (const CPlayablePtr& spPlayable : spRelease->GetPlayables()) {
    if (BW_IS_NULL(spPlayable)) continue;
    if (!MatchesPlayable(spPlayable.get())) continue;
    // Strictly greater: among equal versions the first in release order wins.
    if (!spBest || spPlayable->GetVersion() > spBest->GetVersion()) spBest = spPlayable;
  }
  return spBest;
}

// Owner, type and playable version are not passed on, so a reference read back through
// CreateFromCWProductRef matches on the name alone within its release.
bool CPlayableRef_Name::CreateCWProductRef(const CBWString& rStrProductName, CCWProductRef& rProductRef) const {
  rProductRef = CCWProductRef::CreateForPlayableName(rStrProductName, m_objReleaseVersion, m_strName);
  return true;
}

// Unset criteria are left out rather than written as blanks, and the release version is not among
// the attributes, so a reader must get it elsewhere.
bool CPlayableRef_Name::SetPlayableXMLAttrs(CXMLAttrList& rAttrList) const {
  if (!m_strOwner.empty()) rAttrList.AddAttribute(kAttrOwner, m_strOwner);
  // No type stands for any type; its text form "UNKNOWN" would not read back.
  if (m_eType >= 0 && m_eType < PLAYABLE_TYPE_COUNT) rAttrList.AddAttribute(kAttrType, ToString(m_eType));
  if (!m_strName.empty()) rAttrList.AddAttribute(kAttrName, m_strName);
  if (!m_objVersion.ToString().empty()) rAttrList.AddAttribute(kAttrVersion, m_objVersion.ToString());
  return true;
}

// Unset criteria are printed too: an open owner shows as blank and an open type as "UNKNOWN".
void CPlayableRef_Name::OutputDebugInfo(int nLogLevel) const {
  BW_LOG(VELMORA, nLogLevel, "Release: %s", m_objReleaseVersion.ToString().c_str());
  BW_LOG(VELMORA, nLogLevel, "Owner:   %s", m_strOwner.c_str());
  BW_LOG(VELMORA, nLogLevel, "Type:    %s", ToString(m_eType).c_str());
  BW_LOG(VELMORA, nLogLevel, "Name:    %s", m_strName.c_str());
  BW_LOG(VELMORA, nLogLevel, "Version: %s", m_objVersion.ToString().c_str());
}
