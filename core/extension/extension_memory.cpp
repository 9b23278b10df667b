// CExtension: the memory callbacks of the host tables and the host's builders of interface
// strings and playable records. Every block is a plain host heap block (new[] / delete[]).
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"
#include "core/pocket/pocket_launch_data.h"

namespace {

// Whether a block of nCount elements of T can exist: its byte size must not wrap (a count
// from the module never turns into a small block) nor exceed the largest object size.
template <typename T>
bool FitsBlock(size_t nCount) {
  // Dividing the limit keeps the test itself from overflowing. With 8-byte records and a 64-bit
  // size_t, 2^61 records would wrap to 0 bytes; the limit is 2^60 - 1 records, so that count is
  // refused.
  return nCount <= static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T);
}

// length + 1 characters, not initialised.
template <typename TChar>
TChar* AllocStringBlock(size_t nLength) {
  // Both tests are needed: for the largest size_t value nLength + 1 wraps to 0 and would pass the
  // second, and the first stops it. Failure is a plain null, so callers have to check.
  if (!FitsBlock<TChar>(nLength) || !FitsBlock<TChar>(nLength + 1)) return nullptr;
  return new (std::nothrow) TChar[nLength + 1];
}

template <typename TChar>
void FreeString(TChar* szString) {
  delete[] szString;
}

// count records, every byte zero (padding included).
template <typename T>
T* Helper_AllocStructArray(size_t nCount) {
  T* pvBlock = FitsBlock<T>(nCount) ? new (std::nothrow) T[nCount] : nullptr;
  if (BW_CREATE_FAILED(pvBlock)) return nullptr;
  // The new expression leaves plain records unset. Zeroed pointers and counts let the module stop
  // halfway and still hand the array to the matching free function, which then meets null strings
  // and empty inner arrays.
  std::memset(static_cast<void*>(pvBlock), 0, nCount * sizeof(T));
  return pvBlock;
}

// The block does not tell its length, so nCount has to be the number of elements it was allocated
// with: a smaller one leaks strings, a larger one reads past the end. Null entries are harmless,
// as delete[] accepts them.
template <typename TChar>
void FreeStringArray(size_t nCount, TChar** arrStrings) {
  if (arrStrings == nullptr) return;
  for (size_t i = 0; i < nCount; ++i) FreeString(arrStrings[i]);
  delete[] arrStrings;
}

template <typename TValue>
void FreeValueArray(size_t nCount, TValue* arrValues) {
  if (arrValues == nullptr) return;
  for (size_t i = 0; i < nCount; ++i) {
    FreeString(arrValues[i].m_szValue);
    FreeString(arrValues[i].m_szDisplay);
  }
  delete[] arrValues;
}

// Definitions with a display name and valid values as value records.
template <typename TDef>
void FreeAttrDefArray(size_t nCount, TDef* arrDefs) {
  if (arrDefs == nullptr) return;
  for (size_t i = 0; i < nCount; ++i) {
    TDef& rDef = arrDefs[i];
    // Inner blocks go first, because their pointers are read from the record array; once that
    // array is deleted there is no way left to reach them.
    FreeString(rDef.m_szType);
    FreeString(rDef.m_szName);
    FreeString(rDef.m_szDisplayName);
    FreeString(rDef.m_szMinValue);
    FreeString(rDef.m_szMaxValue);
    FreeValueArray(rDef.m_nNumValidValues, rDef.m_arrValidValues);
  }
  delete[] arrDefs;
}

// User records whose values are value records.
template <typename TUser>
void FreeUserDataArray(size_t nCount, TUser* arrUsers) {
  if (arrUsers == nullptr) return;
  for (size_t i = 0; i < nCount; ++i) {
    FreeString(arrUsers[i].m_szID);
    FreeString(arrUsers[i].m_szName);
    FreeValueArray(arrUsers[i].m_nNumValues, arrUsers[i].m_arrValues);
  }
  delete[] arrUsers;
}

// The UTF-8 bytes of the text, terminated.
VX2Char* AllocUTF8(const CBWString& strValue) {
  VX2Char* szValue = AllocStringBlock<VX2Char>(strValue.size());
  if (BW_CREATE_FAILED(szValue)) return nullptr;
  // The terminator is written separately into the extra element: "abc" needs a block of 4, with
  // the zero at index 3.
  strValue.copy(szValue, strValue.size());
  szValue[strValue.size()] = '\0';
  return szValue;
}

// Picks the allocator from the character type alone, so that AllocPlayable can be written once.
// The primary template has no body, so a third character type would fail at link time rather than
// convert wrongly.
template <typename TChar>
TChar* AllocText(const CBWString& strValue);
template <>
VX2Char* AllocText<VX2Char>(const CBWString& strValue) {
  return AllocUTF8(strValue);
}
template <>
VXChar* AllocText<VXChar>(const CBWString& strValue) {
  return CExtension::Helper_AllocString(nullptr, strValue);
}

// Null launch data is refused before anything is written. Old pointers in rPlayable are
// overwritten without being freed, so it must not hold an earlier allocation; FreePlayable is the
// counterpart that releases the blocks.
template <typename TChar, typename TPlayable>
bool AllocPlayable(const CPocketLaunchData* pLaunchData, TPlayable& rPlayable) {
  if (BW_IS_NULL_ARG(pLaunchData)) return false;
  const size_t nCount = pLaunchData->m_vecLayerDirs.size();
  rPlayable.m_nNumLayerPaths = static_cast<uint32_t>(nCount);
  // The empty parentheses set each pointer to null. With no layers the array is non-null and
  // empty, and FreePlayable still deletes it.
  rPlayable.m_arrLayerPaths = new TChar*[nCount]();
  for (size_t i = 0; i < nCount; ++i) rPlayable.m_arrLayerPaths[i] = AllocText<TChar>(pLaunchData->m_vecLayerDirs[i]);
  rPlayable.m_szPlayableParams = AllocText<TChar>(pLaunchData->m_strPlayableParams);
  rPlayable.m_szLocale = AllocText<TChar>(pLaunchData->m_strLocaleValue);
  return true;
}

template <typename TPlayable>
void FreePlayable(TPlayable& rPlayable) {
  if (rPlayable.m_arrLayerPaths != nullptr) {
    FreeStringArray(rPlayable.m_nNumLayerPaths, rPlayable.m_arrLayerPaths);
    // Count and pointers are reset after the release, so a second call finds nulls and does
    // nothing.
    rPlayable.m_nNumLayerPaths = 0;
    rPlayable.m_arrLayerPaths = nullptr;
  }
  FreeString(rPlayable.m_szPlayableParams);
  rPlayable.m_szPlayableParams = nullptr;
  FreeString(rPlayable.m_szLocale);
  rPlayable.m_szLocale = nullptr;
}

}  // namespace

// Strings and string arrays.

VXChar* CExtension::VL_AllocString(void* pvContext, size_t nLength) { return AllocStringBlock<VXChar>(nLength); }

bool CExtension::VL_FreeString(void* pvContext, VXChar* szString) {
  FreeString(szString);
  return true;
}

// The entries start as null, so a partly filled array can go to VL_FreeStringArray with its full
// count.
VXChar** CExtension::VL_AllocStringArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXChar*>(nCount);
}

bool CExtension::VL_FreeStringArray(void* pvContext, size_t nCount, VXChar** arrStrings) {
  FreeStringArray(nCount, arrStrings);
  return true;
}

VX2Char* CExtension::VL2_AllocString(void* pvContext, size_t nLength) { return AllocStringBlock<VX2Char>(nLength); }

bool CExtension::VL2_FreeString(void* pvContext, VX2Char* szString) {
  FreeString(szString);
  return true;
}

VX2Char** CExtension::VL2_AllocStringArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VX2Char*>(nCount);
}

bool CExtension::VL2_FreeStringArray(void* pvContext, size_t nCount, VX2Char** arrStrings) {
  FreeStringArray(nCount, arrStrings);
  return true;
}

// Record arrays, interface 1.

VXAttributeDef* CExtension::VL_AllocAttrDefArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXAttributeDef>(nCount);
}

// Written out instead of using FreeAttrDefArray, because the valid values of the base definition
// are plain strings, and no display name is freed here.
bool CExtension::VL_FreeAttrDefArray(void* pvContext, size_t nCount, VXAttributeDef* arrDefs) {
  if (arrDefs == nullptr) return true;
  for (size_t i = 0; i < nCount; ++i) {
    VXAttributeDef& rDef = arrDefs[i];
    FreeString(rDef.m_szType);
    FreeString(rDef.m_szName);
    FreeString(rDef.m_szMinValue);
    FreeString(rDef.m_szMaxValue);
    FreeStringArray(rDef.m_nNumValidValues, rDef.m_arrValidValues);
  }
  delete[] arrDefs;
  return true;
}

VXUserData* CExtension::VL_AllocUserDataArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXUserData>(nCount);
}

// User values of the base record are plain strings too, hence FreeStringArray where the later
// records use FreeValueArray.
bool CExtension::VL_FreeUserDataArray(void* pvContext, size_t nCount, VXUserData* arrUsers) {
  if (arrUsers == nullptr) return true;
  for (size_t i = 0; i < nCount; ++i) {
    FreeString(arrUsers[i].m_szID);
    FreeString(arrUsers[i].m_szName);
    FreeStringArray(arrUsers[i].m_nNumValues, arrUsers[i].m_arrValues);
  }
  delete[] arrUsers;
  return true;
}

VXAttributeValueV4* CExtension::VL_AllocAttrValueArrayV4(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXAttributeValueV4>(nCount);
}

bool CExtension::VL_FreeAttrValueArrayV4(void* pvContext, size_t nCount, VXAttributeValueV4* arrValues) {
  FreeValueArray(nCount, arrValues);
  return true;
}

VXAttributeDefV4* CExtension::VL_AllocAttrDefArrayV4(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXAttributeDefV4>(nCount);
}

bool CExtension::VL_FreeAttrDefArrayV4(void* pvContext, size_t nCount, VXAttributeDefV4* arrDefs) {
  FreeAttrDefArray(nCount, arrDefs);
  return true;
}

VXUserDataV4* CExtension::VL_AllocUserDataArrayV4(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXUserDataV4>(nCount);
}

bool CExtension::VL_FreeUserDataArrayV4(void* pvContext, size_t nCount, VXUserDataV4* arrUsers) {
  FreeUserDataArray(nCount, arrUsers);
  return true;
}

VXUserDataV7* CExtension::VL_AllocUserDataArrayV7(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VXUserDataV7>(nCount);
}

bool CExtension::VL_FreeUserDataArrayV7(void* pvContext, size_t nCount, VXUserDataV7* arrUsers) {
  // V7 users share the template with V4 and interface 2, which frees the ID, the name and the
  // values. A further string owned by one of these records would need its own release.
  FreeUserDataArray(nCount, arrUsers);
  return true;
}

// Record arrays, interface 2.

VX2AttributeDef* CExtension::VL2_AllocAttrDefArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VX2AttributeDef>(nCount);
}

bool CExtension::VL2_FreeAttrDefArray(void* pvContext, size_t nCount, VX2AttributeDef* arrDefs) {
  FreeAttrDefArray(nCount, arrDefs);
  return true;
}

VX2UserData* CExtension::VL2_AllocUserDataArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VX2UserData>(nCount);
}

bool CExtension::VL2_FreeUserDataArray(void* pvContext, size_t nCount, VX2UserData* arrUsers) {
  FreeUserDataArray(nCount, arrUsers);
  return true;
}

VX2AttributeValue* CExtension::VL2_AllocAttrValueArray(void* pvContext, size_t nCount) {
  return Helper_AllocStructArray<VX2AttributeValue>(nCount);
}

bool CExtension::VL2_FreeAttrValueArray(void* pvContext, size_t nCount, VX2AttributeValue* arrValues) {
  FreeValueArray(nCount, arrValues);
  return true;
}

// Host-side builders.

VX2Char* CExtension::HelperVL2_AllocString(void* pvContext, const CBWString& strValue) {
  // The whole text is logged here, so text that must stay out of the log has to be built another
  // way, as AllocSecretString in extension_proxy.cpp does.
  BW_LOG_INFO(VELMORA_EXTENSION, "Allocating VL2Char for %s", strValue.c_str());
  return AllocUTF8(strValue);
}

VXChar* CExtension::Helper_AllocString(void* pvContext, const CBWString& strValue) {
  // The UTF-8 byte length is never below the number of characters, so the block holds the
  // wide text; the rest is zero.
  const size_t nLength = strValue.size();
  VXChar* szValue = AllocStringBlock<VXChar>(nLength);
  if (BW_CREATE_FAILED(szValue)) return nullptr;
  const std::wstring strWide = strValue.GetWide();
  // The cap keeps the last element free for the terminator even if the wide text came out longer
  // than the byte count.
  const size_t nWide = std::min(strWide.size(), nLength);
  // The loop runs to nLength inclusive, so the last element is zero and ends the text. One
  // character of two UTF-8 bytes gives nLength 2 and nWide 1: element 0 holds the character,
  // elements 1 and 2 are zero.
  for (size_t i = 0; i <= nLength; ++i) szValue[i] = i < nWide ? static_cast<VXChar>(strWide[i]) : 0;
  return szValue;
}

bool CExtension::Helper_AllocPlayable(const CPocketLaunchData* pLaunchData, VXPlayable& rPlayable) {
  return AllocPlayable<VXChar>(pLaunchData, rPlayable);
}

bool CExtension::HelperVL2_AllocPlayable(const CPocketLaunchData* pLaunchData, VX2Playable& rPlayable) {
  return AllocPlayable<VX2Char>(pLaunchData, rPlayable);
}

void CExtension::Helper_FreePlayable(VXPlayable& rPlayable) { FreePlayable(rPlayable); }

void CExtension::HelperVL2_FreePlayable(VX2Playable& rPlayable) { FreePlayable(rPlayable); }

// Null is tested first because the length look-up would dereference it. The text is read up to its
// terminating zero, so szValue has to be terminated.
CBWString CExtension::Helper_ToCBWString(const VX2Char* szValue) {
  return szValue != nullptr ? CBWString(szValue, std::char_traits<char>::length(szValue)) : CBWString();
}

CBWString CExtension::Helper_ToCBWString(const VXChar* szValue) {
  return szValue != nullptr ? CBWString::FromWide(szValue) : CBWString();
}

// Handles.

namespace {
// Nothing here can tell a pointer to an ExtHandle from another address, and a null one would be
// dereferenced, so the getters below test for null before they call this.
CExtPocket* PocketOf(void* pvHandle) { return static_cast<ExtHandle*>(pvHandle)->m_pPocket; }
}  // namespace

// A null handle gives a null pocket, so callers have to test the result before using it. Client
// and server getters read the pocket in the same way and differ in their parameter type alone.
CExtPocket* CExtension::Helper_GetClientPocket(VXClient pClient) {
  if (BW_IS_NULL_ARG(pClient)) return nullptr;
  return PocketOf(pClient);
}

CExtPocket* CExtension::Helper_GetServerPocket(VXServer pServer) {
  if (BW_IS_NULL_ARG(pServer)) return nullptr;
  return PocketOf(pServer);
}

CExtPocket* CExtension::HelperVL2_GetClientPocket(VX2Client pClient) {
  if (BW_IS_NULL_ARG(pClient)) return nullptr;
  return PocketOf(pClient);
}

CExtPocket* CExtension::HelperVL2_GetServerPocket(VX2Server pServer) {
  if (BW_IS_NULL_ARG(pServer)) return nullptr;
  return PocketOf(pServer);
}
