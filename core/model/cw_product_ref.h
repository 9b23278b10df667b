// CCWProductRef: names content on the content warehouse: a pointer, a whole product, one
// release, or one playable of a release by hash or by name (and version).
//
// A plain value, copied between threads by its owners. The parts are kept back to back in
// one text with the byte length of each leading part (-1 when the reference has no such
// part); its JSON form is written flat into the request object that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "core/model/vl_version.h"

class CCWProductRef {
 public:
  enum RefType : int32_t {
    REF_TYPE_POINTER = 0,
    REF_TYPE_PRODUCT = 1,
    REF_TYPE_RELEASE = 2,
    REF_TYPE_PLAYABLE_HASH = 3,
    REF_TYPE_PLAYABLE_NAME = 4,
    REF_TYPE_PLAYABLE_NAME_AND_VERSION = 5,
    // Unknown kind; the type of a default-constructed reference.
    REF_TYPE_COUNT = 6,
  };

  // JSON keys.
  static constexpr const char* SZ_PRODUCT_REF_TYPE = "product_ref_type";
  static constexpr const char* SZ_POINTER = "pointer";
  static constexpr const char* SZ_PRODUCT_NAME = "product_name";
  static constexpr const char* SZ_RELEASE_VERSION = "release_version";
  static constexpr const char* SZ_PLAYABLE_HASH = "playable_hash";
  static constexpr const char* SZ_PLAYABLE_NAME = "playable_name";
  static constexpr const char* SZ_PLAYABLE_VERSION = "playable_version";

  CCWProductRef() = default;
  CCWProductRef(RefType eType, const CBWString& strRef, int32_t nProductNameLength, int32_t nVersionLength,
                int32_t nPlayableNameLength);

  static CCWProductRef CreateForRelease(const CBWString& rStrProduct, const CVLVersion& objRelease);
  static CCWProductRef CreateForPlayableHash(const CBWString& rStrProduct, const CBWString& rStrPlayableHash);
  static CCWProductRef CreateForPlayableName(const CBWString& rStrProduct, const CVLVersion& objRelease,
                                             const CBWString& rStrPlayableName);
  static CCWProductRef CreateForPlayableNameAndVersion(const CBWString& rStrProduct, const CVLVersion& objRelease,
                                                       const CBWString& rStrPlayableName,
                                                       const CVLVersion& objPlayableVersion);

  RefType GetType() const { return m_eType; }
  const CBWString& GetRef() const { return m_strRef; }
  int32_t GetProductNameLength() const { return m_nProductNameLength; }
  int32_t GetVersionLength() const { return m_nVersionLength; }
  int32_t GetPlayableNameLength() const { return m_nPlayableNameLength; }

  // Each getter refuses (check report, output untouched) what the type or lengths do not allow.
  bool GetPointerName(CBWString& rStrPointer) const;
  bool GetProductName(CBWString& rStrProductName) const;
  bool GetReleaseVersion(CVLVersion& rReleaseVersion) const;
  bool GetPlayableHash(CBWString& rStrPlayableHash) const;
  bool GetPlayableName(CBWString& rStrPlayableName) const;
  bool GetPlayableVersion(CVLVersion& rPlayableVersion) const;

  // The type's text; an unknown type as decimal text.
  static CBWString ConvertRefTypeToString(RefType eRefType);
  // The type of the text (exact case) or of a decimal integer text; REF_TYPE_COUNT otherwise.
  static RefType ConvertStringToRefType(const CBWString& rStrRefType);

  CBWString ToDebugString() const;
  bool ToJSON(json::Object& rJSONObject) const;
  // Replaces the reference with the one read; on failure the type read may already be set.
  bool FromJSON(const json::Object& rJSONObject, CBWString* pStrError);

  friend bool operator==(const CCWProductRef& a, const CCWProductRef& b);
  friend bool operator!=(const CCWProductRef& a, const CCWProductRef& b) { return !(a == b); }

 private:
  // Bytes of the text from nStart, at most nLength of them (all when nLength is npos);
  // empty when the lengths point past the text.
  CBWString Part(size_t nStart, size_t nLength = CBWString::npos) const;

  RefType m_eType = REF_TYPE_COUNT;
  CBWString m_strRef;
  int32_t m_nProductNameLength = -1;
  int32_t m_nVersionLength = -1;
  int32_t m_nPlayableNameLength = -1;
};

// The key hash of the librarian's tables of change plans (32-bit combination).
std::size_t hash_value(const CCWProductRef& rProductRef);

template <>
struct std::hash<CCWProductRef> {
  std::size_t operator()(const CCWProductRef& rProductRef) const noexcept { return hash_value(rProductRef); }
};
