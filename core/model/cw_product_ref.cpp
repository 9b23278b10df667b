/*
 * Joins the parts of a content reference into one text without separators, and cuts, prints,
 * hashes and converts them to and from JSON. The factories append product, release, then playable
 * hash or name and playable version, recording the byte lengths of leading parts; the getters find
 * a part by adding up the lengths before it. A last part without a stored length is whatever text
 * remains. Text and lengths must therefore change together, so FromJSON assigns a whole new
 * object.
 */
#include "core/model/cw_product_ref.h"

#include "common/conversion/int_text.h"
#include "common/json/json_helpers.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"

namespace {

// Signed, so that -1 can mark a part the reference does not have; an empty part has length 0 and
// counts as present.
int32_t ByteLength(const CBWString& str) { return static_cast<int32_t>(str.length()); }

// seed := seed ^ (value + 0x9E3779B9 + (seed << 6) + (seed >> 2)), in 32 bits.
void CombineHash(uint32_t& uSeed, uint32_t uValue) { uSeed ^= uValue + 0x9E3779B9u + (uSeed << 6) + (uSeed >> 2); }

}  // namespace

CCWProductRef::CCWProductRef(RefType eType, const CBWString& strRef, int32_t nProductNameLength, int32_t nVersionLength,
                             int32_t nPlayableNameLength)
    : m_eType(eType),
      m_strRef(strRef),
      m_nProductNameLength(nProductNameLength),
      m_nVersionLength(nVersionLength),
      m_nPlayableNameLength(nPlayableNameLength) {}

CCWProductRef CCWProductRef::CreateForRelease(const CBWString& rStrProduct, const CVLVersion& objRelease) {
  const CBWString& strRelease = objRelease.ToString();
  // With product 'agent' and a release whose text is '1.2', the text is 'agent1.2' and the lengths
  // are 5, 3 and -1.
  return CCWProductRef(REF_TYPE_RELEASE, rStrProduct + strRelease, ByteLength(rStrProduct), ByteLength(strRelease), -1);
}

CCWProductRef CCWProductRef::CreateForPlayableHash(const CBWString& rStrProduct, const CBWString& rStrPlayableHash) {
  return CCWProductRef(REF_TYPE_PLAYABLE_HASH, rStrProduct + rStrPlayableHash, ByteLength(rStrProduct), -1, -1);
}

CCWProductRef CCWProductRef::CreateForPlayableName(const CBWString& rStrProduct, const CVLVersion& objRelease,
                                                   const CBWString& rStrPlayableName) {
  const CBWString& strRelease = objRelease.ToString();
  return CCWProductRef(REF_TYPE_PLAYABLE_NAME, rStrProduct + strRelease + rStrPlayableName, ByteLength(rStrProduct),
                       ByteLength(strRelease), ByteLength(rStrPlayableName));
}

CCWProductRef CCWProductRef::CreateForPlayableNameAndVersion(const CBWString& rStrProduct, const CVLVersion& objRelease,
                                                             const CBWString& rStrPlayableName,
                                                             const CVLVersion& objPlayableVersion) {
  const CBWString& strRelease = objRelease.ToString();
  // The playable version goes last without a stored length: 'agent', '1.2', 'main' and '7' give
  // 'agent1.2main7' with lengths 5, 3 and 4, so it starts at byte 12.
  return CCWProductRef(REF_TYPE_PLAYABLE_NAME_AND_VERSION,
                       rStrProduct + strRelease + rStrPlayableName + objPlayableVersion.ToString(),
                       ByteLength(rStrProduct), ByteLength(strRelease), ByteLength(rStrPlayableName));
}

CBWString CCWProductRef::Part(size_t nStart, size_t nLength) const {
  // A start equal to the length passes and stands for an empty last part. In 'agent1.2' (8 bytes),
  // start 5 with length 3 gives '1.2', while start 9 is answered here with an empty text.
  if (nStart > m_strRef.length()) return CBWString();
  return CBWString(m_strRef.substr(nStart, nLength));
}

bool CCWProductRef::GetPointerName(CBWString& rStrPointer) const {
  if (BW_CHECK_FAILED(m_eType == REF_TYPE_POINTER)) return false;
  rStrPointer = m_strRef;
  return true;
}

bool CCWProductRef::GetProductName(CBWString& rStrProductName) const {
  // The type is not checked, so this serves each reference that has a product part. A length of -1
  // has to be stopped here: as a size_t it would become the largest value and take the whole text.
  if (BW_CHECK_FAILED(m_nProductNameLength >= 0)) return false;
  rStrProductName = Part(0, m_nProductNameLength);
  return true;
}

bool CCWProductRef::GetReleaseVersion(CVLVersion& rReleaseVersion) const {
  if (BW_CHECK_FAILED(m_nProductNameLength >= 0)) return false;
  if (BW_CHECK_FAILED(m_nVersionLength >= 0)) return false;
  rReleaseVersion = CVLVersion(Part(m_nProductNameLength, m_nVersionLength));
  return true;
}

bool CCWProductRef::GetPlayableHash(CBWString& rStrPlayableHash) const {
  // The hash is simply the rest of the text, so the type must be checked too: for a release the
  // same cut would return the version.
  if (BW_CHECK_FAILED(m_eType == REF_TYPE_PLAYABLE_HASH)) return false;
  if (BW_CHECK_FAILED(m_nProductNameLength >= 0)) return false;
  rStrPlayableHash = Part(m_nProductNameLength);
  return true;
}

bool CCWProductRef::GetPlayableName(CBWString& rStrPlayableName) const {
  if (BW_CHECK_FAILED(m_eType == REF_TYPE_PLAYABLE_NAME || m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION)) {
    return false;
  }
  if (BW_CHECK_FAILED(m_nProductNameLength >= 0)) return false;
  if (BW_CHECK_FAILED(m_nVersionLength >= 0)) return false;
  if (BW_CHECK_FAILED(m_nPlayableNameLength >= 0)) return false;
  // The cast makes this a size_t sum, so two large int32_t lengths do not overflow. In
  // 'agent1.2main7' it cuts 4 bytes from byte 8 and leaves the playable version out.
  rStrPlayableName = Part(static_cast<size_t>(m_nProductNameLength) + m_nVersionLength, m_nPlayableNameLength);
  return true;
}

bool CCWProductRef::GetPlayableVersion(CVLVersion& rPlayableVersion) const {
  // CreateForPlayableName stores the same three lengths with no text after the name, so only the
  // type tells that there is no version to read.
  if (BW_CHECK_FAILED(m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION)) return false;
  if (BW_CHECK_FAILED(m_nProductNameLength >= 0)) return false;
  if (BW_CHECK_FAILED(m_nVersionLength >= 0)) return false;
  if (BW_CHECK_FAILED(m_nPlayableNameLength >= 0)) return false;
  rPlayableVersion =
      CVLVersion(Part(static_cast<size_t>(m_nProductNameLength) + m_nVersionLength + m_nPlayableNameLength));
  return true;
}

CBWString CCWProductRef::ConvertRefTypeToString(RefType eRefType) {
  switch (eRefType) {
    case REF_TYPE_POINTER:
      return "POINTER";
    case REF_TYPE_PRODUCT:
      return "PRODUCT";
    case REF_TYPE_RELEASE:
      return "RELEASE";
    case REF_TYPE_PLAYABLE_HASH:
      return "PLAYABLE_HASH";
    case REF_TYPE_PLAYABLE_NAME:
      return "PLAYABLE_NAME";
    case REF_TYPE_PLAYABLE_NAME_AND_VERSION:
      return "PLAYABLE_NAME_AND_VERSION";
    default:
      break;
  }
  // A value without a name becomes its number, which ConvertStringToRefType turns back: 9 gives
  // '9'. REF_TYPE_COUNT goes this way too, as '6'.
  CBWString strValue;
  if (BW_CALL_FAILED(CInt::ToString(eRefType, strValue))) return CBWString();
  return strValue;
}

CCWProductRef::RefType CCWProductRef::ConvertStringToRefType(const CBWString& rStrRefType) {
  // Comparing with ConvertRefTypeToString keeps one set of names for both directions. The loop
  // relies on the enumerators running without gaps from REF_TYPE_POINTER up to REF_TYPE_COUNT.
  for (int32_t n = REF_TYPE_POINTER; n < REF_TYPE_COUNT; ++n) {
    const auto eType = static_cast<RefType>(n);
    if (rStrRefType == ConvertRefTypeToString(eType)) return eType;
  }
  const bool bWholeInteger = static_cast<size_t>(CInt::BeginsString(rStrRefType)) == rStrRefType.length();
  if (!bWholeInteger) {
    BW_REPORT(ReportCheckFailed, "CInt::BeginsString(rStrRefType) == rStrRefType.length()");
    return REF_TYPE_COUNT;
  }
  int nRefType = 0;
  if (BW_CALL_FAILED(CInt::FromString(rStrRefType, nRefType))) return REF_TYPE_COUNT;
  // The number need not be a known type: '2' gives REF_TYPE_RELEASE, while '9' gives a value
  // without an enumerator, which FromJSON rejects in its default case.
  return static_cast<RefType>(nRefType);
}

CBWString CCWProductRef::ToDebugString() const {
  const CBWString strType = ConvertRefTypeToString(m_eType);
  // The lengths, not the type, decide how many parts are printed, and what is left of the text
  // comes last even when empty: a release of 'agent' and '1.2' shows as RELEASE: 'agent' '1.2' ''.
  if (m_nProductNameLength < 0) return CBWString::FormatString("%s: '%s'", strType.c_str(), m_strRef.c_str());
  const size_t nProduct = m_nProductNameLength;
  const CBWString strProduct = Part(0, nProduct);
  if (m_nVersionLength < 0) {
    return CBWString::FormatString("%s: '%s' '%s'", strType.c_str(), strProduct.c_str(), Part(nProduct).c_str());
  }
  const size_t nVersion = m_nVersionLength;
  const CBWString strVersion = Part(nProduct, nVersion);
  if (m_nPlayableNameLength < 0) {
    return CBWString::FormatString("%s: '%s' '%s' '%s'", strType.c_str(), strProduct.c_str(), strVersion.c_str(),
                                   Part(nProduct + nVersion).c_str());
  }
  const size_t nName = m_nPlayableNameLength;
  return CBWString::FormatString("%s: '%s' '%s' '%s' '%s'", strType.c_str(), strProduct.c_str(), strVersion.c_str(),
                                 Part(nProduct + nVersion, nName).c_str(), Part(nProduct + nVersion + nName).c_str());
}

bool CCWProductRef::ToJSON(json::Object& rJSONObject) const {
  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PRODUCT_REF_TYPE, ConvertRefTypeToString(m_eType)))) {
    return false;
  }
  if (m_eType == REF_TYPE_POINTER) {
    CBWString strPointer;
    if (BW_CALL_FAILED(GetPointerName(strPointer))) return false;
    return !BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_POINTER, strPointer));
  }
  // A type outside the known range is no failure here: the object gets the type's number alone.
  // FromJSON does not accept such an object.
  if (m_eType < REF_TYPE_PRODUCT || m_eType > REF_TYPE_PLAYABLE_NAME_AND_VERSION) return true;

  const bool bHasRelease =
      m_eType == REF_TYPE_RELEASE || m_eType == REF_TYPE_PLAYABLE_NAME || m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION;
  const bool bHasName = m_eType == REF_TYPE_PLAYABLE_NAME || m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION;
  CBWString strProductName;
  CVLVersion objReleaseVersion;
  CBWString strPlayableHash;
  CBWString strPlayableName;
  CVLVersion objPlayableVersion;
  // The parts are all taken out before the first is written, so a reference whose lengths do not
  // fit its type adds nothing beyond the type.
  if (BW_CALL_FAILED(GetProductName(strProductName))) return false;
  if (bHasRelease && BW_CALL_FAILED(GetReleaseVersion(objReleaseVersion))) return false;
  if (m_eType == REF_TYPE_PLAYABLE_HASH && BW_CALL_FAILED(GetPlayableHash(strPlayableHash))) return false;
  if (bHasName && BW_CALL_FAILED(GetPlayableName(strPlayableName))) return false;
  if (m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION && BW_CALL_FAILED(GetPlayableVersion(objPlayableVersion))) {
    return false;
  }

  if (BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PRODUCT_NAME, strProductName))) return false;
  if (bHasRelease && BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_RELEASE_VERSION, objReleaseVersion.ToString()))) {
    return false;
  }
  if (m_eType == REF_TYPE_PLAYABLE_HASH &&
      BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_HASH, strPlayableHash))) {
    return false;
  }
  if (bHasName && BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_NAME, strPlayableName))) return false;
  if (m_eType == REF_TYPE_PLAYABLE_NAME_AND_VERSION &&
      BW_CALL_FAILED(JSON_SetPropValue(rJSONObject, SZ_PLAYABLE_VERSION, objPlayableVersion.ToString()))) {
    return false;
  }
  return true;
}

bool CCWProductRef::FromJSON(const json::Object& rJSONObject, CBWString* pStrError) {
  CBWString strRefType;
  if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT_REF_TYPE, strRefType, pStrError))) return false;
  // The switch works on the member, so it is set before the parts are read; each successful case
  // then replaces the whole object, and no length of the earlier value survives.
  m_eType = ConvertStringToRefType(strRefType);

  CBWString strPointer;
  CBWString strProductName;
  CBWString strReleaseVersion;
  CBWString strPlayableHash;
  CBWString strPlayableName;
  CBWString strPlayableVersion;
  switch (m_eType) {
    case REF_TYPE_POINTER:
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_POINTER, strPointer, pStrError))) return false;
      *this = CCWProductRef(REF_TYPE_POINTER, strPointer, -1, -1, -1);
      return true;
    case REF_TYPE_PRODUCT:
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT_NAME, strProductName, pStrError))) return false;
      *this = CCWProductRef(REF_TYPE_PRODUCT, strProductName, ByteLength(strProductName), -1, -1);
      return true;
    case REF_TYPE_RELEASE:
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT_NAME, strProductName, pStrError))) return false;
      // In the factory the version goes through CVLVersion and back through ToString, so the
      // stored text and length follow that class's spelling, not necessarily the JSON's.
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_RELEASE_VERSION, strReleaseVersion, pStrError))) {
        return false;
      }
      *this = CreateForRelease(strProductName, CVLVersion(strReleaseVersion));
      return true;
    case REF_TYPE_PLAYABLE_HASH:
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT_NAME, strProductName, pStrError))) return false;
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_HASH, strPlayableHash, pStrError))) return false;
      *this = CreateForPlayableHash(strProductName, strPlayableHash);
      return true;
    case REF_TYPE_PLAYABLE_NAME:
    case REF_TYPE_PLAYABLE_NAME_AND_VERSION:
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PRODUCT_NAME, strProductName, pStrError))) return false;
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_RELEASE_VERSION, strReleaseVersion, pStrError))) {
        return false;
      }
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_NAME, strPlayableName, pStrError))) return false;
      if (m_eType == REF_TYPE_PLAYABLE_NAME) {
        *this = CreateForPlayableName(strProductName, CVLVersion(strReleaseVersion), strPlayableName);
        return true;
      }
      if (BW_CALL_FAILED(JSON_GetPropValue(rJSONObject, SZ_PLAYABLE_VERSION, strPlayableVersion, pStrError))) {
        return false;
      }
      *this = CreateForPlayableNameAndVersion(strProductName, CVLVersion(strReleaseVersion), strPlayableName,
                                              CVLVersion(strPlayableVersion));
      return true;
    // Text that is neither a type name nor a whole integer arrives here, as does '6'.
    case REF_TYPE_COUNT:
      (void)BW_CHECK_FAILED(m_eType != REF_TYPE_COUNT);
      return false;
    default:
      BW_LOG_ERROR(VELMORA, "Unknown product ref type %d", static_cast<int>(m_eType));
      return false;
  }
}

bool operator==(const CCWProductRef& a, const CCWProductRef& b) {
  // The lengths are part of the identity: product 'ab' with hash 'c' and product 'a' with hash
  // 'bc' share the type and the text 'abc', and differ only in product length, 2 against 1.
  return a.m_eType == b.m_eType && a.m_strRef == b.m_strRef && a.m_nProductNameLength == b.m_nProductNameLength &&
         a.m_nVersionLength == b.m_nVersionLength && a.m_nPlayableNameLength == b.m_nPlayableNameLength;
}

std::size_t hash_value(const CCWProductRef& rProductRef) {
  // Mixes the same five fields that operator== compares, so equal references get equal hashes; a
  // field hashed here but not compared there would break hash table lookups. For a release the
  // first step gives 0 ^ (2 + 0x9E3779B9) = 0x9E3779BB, and each later step depends on the seed so
  // far.
  uint32_t uSeed = 0;
  CombineHash(uSeed, static_cast<uint32_t>(rProductRef.GetType()));
  CombineHash(uSeed, static_cast<uint32_t>(hash_value(rProductRef.GetRef())));
  CombineHash(uSeed, static_cast<uint32_t>(rProductRef.GetProductNameLength()));
  CombineHash(uSeed, static_cast<uint32_t>(rProductRef.GetVersionLength()));
  CombineHash(uSeed, static_cast<uint32_t>(rProductRef.GetPlayableNameLength()));
  return uSeed;
}
