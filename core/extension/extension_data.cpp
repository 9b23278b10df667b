// CExtension: client and server data and single attribute values. The module hands its
// answers over in memory allocated through the host's callbacks; the host copies them into
// its own records and frees them with the matching release callbacks.
#include <algorithm>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"

namespace {

// Strings of either interface into host text (null gives empty).
CBWString Text(const VX2Char* sz) { return CExtension::Helper_ToCBWString(sz); }
CBWString Text(const VXChar* sz) { return CExtension::Helper_ToCBWString(sz); }

// The release callbacks ignore their context argument, so null does here, and they accept a null
// string, so callers need no check of their own.
void FreeText(VX2Char* sz) { CExtension::VL2_FreeString(nullptr, sz); }
void FreeText(VXChar* sz) { CExtension::VL_FreeString(nullptr, sz); }

// A value pair, or a plain base value used as both value and display.
PocketAttrValue Value(const VX2AttributeValue& rValue) {
  return PocketAttrValue(Text(rValue.m_szValue), Text(rValue.m_szDisplay));
}
PocketAttrValue Value(const VXAttributeValueV4& rValue) {
  return PocketAttrValue(Text(rValue.m_szValue), Text(rValue.m_szDisplay));
}
PocketAttrValue Value(const VXChar* szValue) { return PocketAttrValue(Text(szValue)); }

// Copies what the three definition records have in common. The right Value overload follows from
// the element type of m_arrValidValues. The overloads have to stand above this template, because
// functions of this unnamed namespace declared later would not be found when it is instantiated.
void CopyFlags(PocketAttrDef& rDest, const auto& rSrc) {
  rDest.m_strType = Text(rSrc.m_szType);
  rDest.m_strName = Text(rSrc.m_szName);
  rDest.m_bHasMinValue = rSrc.m_bHasMinValue;
  rDest.m_bHasMaxValue = rSrc.m_bHasMaxValue;
  rDest.m_bHasMinLength = rSrc.m_bHasMinLength;
  rDest.m_bHasMaxLength = rSrc.m_bHasMaxLength;
  rDest.m_bHasValidValues = rSrc.m_bHasValidValues;
  rDest.m_bHasValidation = rSrc.m_bHasValidation;
  rDest.m_bIsUserSettable = rSrc.m_bIsUserSettable;
  rDest.m_bIsMutex = rSrc.m_bIsMutex;
  // Limits and lengths are copied whether or not their m_bHas flags are set, so a reader of the
  // definition has to test the flag before using the number.
  rDest.m_strMinValue = Text(rSrc.m_szMinValue);
  rDest.m_strMaxValue = Text(rSrc.m_szMaxValue);
  rDest.m_nMinLength = rSrc.m_nMinLength;
  rDest.m_nMaxLength = rSrc.m_nMaxLength;
  // A null array counts as no valid values, whatever m_nNumValidValues says. Values are appended,
  // so rDest has to come in with an empty list; a second copy into the same definition would add
  // them again.
  if (rSrc.m_arrValidValues != nullptr)
    for (uint32_t i = 0; i < rSrc.m_nNumValidValues; ++i)
      rDest.m_vecValidValues.push_back(Value(rSrc.m_arrValidValues[i]));
}

void HelperVL2_CopyAttrDef(PocketAttrDef& rDest, const VX2AttributeDef& rSrc) {
  CopyFlags(rDest, rSrc);
  rDest.m_strDisplayName = Text(rSrc.m_szDisplayName);
}
void Helper_CopyAttrDefV4(PocketAttrDef& rDest, const VXAttributeDefV4& rSrc) {
  CopyFlags(rDest, rSrc);
  rDest.m_strDisplayName = Text(rSrc.m_szDisplayName);
}
// The base record is not read for a display name, so m_strDisplayName keeps what rDest held
// before.
void Helper_CopyAttrDef(PocketAttrDef& rDest, const VXAttributeDef& rSrc) { CopyFlags(rDest, rSrc); }

void CopyAttrDef(PocketAttrDef& rDest, const VX2AttributeDef& rSrc) { HelperVL2_CopyAttrDef(rDest, rSrc); }
void CopyAttrDef(PocketAttrDef& rDest, const VXAttributeDefV4& rSrc) { Helper_CopyAttrDefV4(rDest, rSrc); }
void CopyAttrDef(PocketAttrDef& rDest, const VXAttributeDef& rSrc) { Helper_CopyAttrDef(rDest, rSrc); }

// Release of the module's arrays by record type.
void FreeArray(size_t n, VX2AttributeDef* p) { CExtension::VL2_FreeAttrDefArray(nullptr, n, p); }
void FreeArray(size_t n, VX2AttributeValue* p) { CExtension::VL2_FreeAttrValueArray(nullptr, n, p); }
void FreeArray(size_t n, VX2UserData* p) { CExtension::VL2_FreeUserDataArray(nullptr, n, p); }
void FreeArray(size_t n, VXAttributeDefV4* p) { CExtension::VL_FreeAttrDefArrayV4(nullptr, n, p); }
void FreeArray(size_t n, VXAttributeValueV4* p) { CExtension::VL_FreeAttrValueArrayV4(nullptr, n, p); }
void FreeArray(size_t n, VXUserDataV7* p) { CExtension::VL_FreeUserDataArrayV7(nullptr, n, p); }
void FreeArray(size_t n, VXUserDataV4* p) { CExtension::VL_FreeUserDataArrayV4(nullptr, n, p); }
void FreeArray(size_t n, VXAttributeDef* p) { CExtension::VL_FreeAttrDefArray(nullptr, n, p); }
void FreeArray(size_t n, VXChar** p) { CExtension::VL_FreeStringArray(nullptr, n, p); }
void FreeArray(size_t n, VXUserData* p) { CExtension::VL_FreeUserDataArray(nullptr, n, p); }

// Has to be a template: the member test depends on TUser, so a user record without m_nIsConnected
// takes the other branch instead of failing to compile, and its user is reported as not connected.
template <typename TUser>
bool IsConnected(const TUser& rUser) {
  // Only the lowest byte of the field counts: 0x0100 gives 0 and reads as not connected, 0x0101
  // gives 1 and reads as connected.
  if constexpr (requires { rUser.m_nIsConnected; })
    return static_cast<uint8_t>(rUser.m_nIsConnected & 0xff) != 0;
  else
    return false;
}

// Definitions are copied before values, because the values take their keys from them. The module's
// arrays are freed at the end, so objClient must not be used after the call although its pointers
// still hold their old addresses.
template <typename TData>
void CopyClientData(ExtClientPtr vxClient, const TData& objClient, PocketClientData& rClientData) {
  rClientData.m_vxClient = vxClient;
  rClientData.m_nWidth = objClient.m_nWidth;
  rClientData.m_nHeight = objClient.m_nHeight;
  rClientData.m_bIsFullscreen = objClient.m_bIsFullscreen;
  if constexpr (requires { objClient.m_nRefreshRate; }) rClientData.m_nRefreshRate = objClient.m_nRefreshRate;
  // A null definition array counts as zero attributes, even when m_nAttrCount is larger. Without
  // definitions there are no names to file values under, so the values are skipped too.
  const uint32_t nCount = objClient.m_arrAttrDefs != nullptr ? objClient.m_nAttrCount : 0;
  rClientData.m_vecAttrDefs.resize(nCount);
  for (uint32_t i = 0; i < nCount; ++i) CopyAttrDef(rClientData.m_vecAttrDefs[i], objClient.m_arrAttrDefs[i]);
  // Value i belongs to definition i, and nCount bounds both arrays. Two definitions with the same
  // name share one map entry, and the later value stays.
  if (objClient.m_arrAttrValues != nullptr)
    for (uint32_t i = 0; i < nCount; ++i)
      rClientData.m_mapAttrValues[rClientData.m_vecAttrDefs[i].m_strName] = Value(objClient.m_arrAttrValues[i]);
  // Freed with the module's own count, not nCount: with null definitions, m_nAttrCount 3 and three
  // values, nCount is 0 and nothing is copied, yet the strings of all three values still have to
  // be released. The release callbacks accept null arrays.
  FreeArray(objClient.m_nAttrCount, objClient.m_arrAttrDefs);
  FreeArray(objClient.m_nAttrCount, objClient.m_arrAttrValues);
}

// Works like CopyClientData for a server. User definitions come before users, because each user's
// values are keyed by the definition names, and all releases wait until everything has been read.
template <typename TData>
void CopyServerData(ExtServerPtr vxServer, const TData& objServer, PocketServerData& rServerData) {
  rServerData.m_vxServer = vxServer;
  rServerData.m_strAddress = Text(objServer.m_szAddress);
  rServerData.m_nServerValue = objServer.m_nServerValue;
  const uint32_t nUserAttrs = objServer.m_arrUserAttrDefs != nullptr ? objServer.m_nNumUserAttrs : 0;
  rServerData.m_vecUserAttrDefs.resize(nUserAttrs);
  for (uint32_t j = 0; j < nUserAttrs; ++j)
    CopyAttrDef(rServerData.m_vecUserAttrDefs[j], objServer.m_arrUserAttrDefs[j]);

  const uint32_t nUsers = objServer.m_arrUsers != nullptr ? objServer.m_nNumUsers : 0;
  rServerData.m_vecUsers.resize(nUsers);
  for (uint32_t i = 0; i < nUsers; ++i) {
    const auto& rUser = objServer.m_arrUsers[i];
    PocketUser& rDest = rServerData.m_vecUsers[i];
    rDest.m_strID = Text(rUser.m_szID);
    rDest.m_strName = Text(rUser.m_szName);
    rDest.m_bIsConnected = IsConnected(rUser);
    // A user record may carry fewer values than there are definitions: read only those.
    const uint32_t nValues = rUser.m_arrValues != nullptr ? std::min(rUser.m_nNumValues, nUserAttrs) : 0;
    // Values pair with definitions by index. With 3 definitions and 2 values the third name gets
    // no entry in m_mapValues; with 4 values and 3 definitions the fourth value is ignored, since
    // it has no name.
    for (uint32_t j = 0; j < nValues; ++j)
      rDest.m_mapValues[rServerData.m_vecUserAttrDefs[j].m_strName] = Value(rUser.m_arrValues[j]);
  }

  const uint32_t nServerAttrs = objServer.m_arrServerAttrDefs != nullptr ? objServer.m_nNumServerAttrs : 0;
  rServerData.m_vecServerAttrDefs.resize(nServerAttrs);
  for (uint32_t i = 0; i < nServerAttrs; ++i) {
    // The definition has to be copied first, as its host-side name is the key of the value.
    // Without a value array the definitions are still kept and the map gets nothing.
    CopyAttrDef(rServerData.m_vecServerAttrDefs[i], objServer.m_arrServerAttrDefs[i]);
    if (objServer.m_arrServerAttrValues != nullptr)
      rServerData.m_mapServerAttrValues[rServerData.m_vecServerAttrDefs[i].m_strName] =
          Value(objServer.m_arrServerAttrValues[i]);
  }

  // The counts come from the module's record here as well. Releasing the users also releases each
  // user's ID, name and values; the address is a single string and needs its own call.
  FreeArray(objServer.m_nNumUsers, objServer.m_arrUsers);
  FreeArray(objServer.m_nNumServerAttrs, objServer.m_arrServerAttrDefs);
  FreeArray(objServer.m_nNumServerAttrs, objServer.m_arrServerAttrValues);
  FreeArray(objServer.m_nNumUserAttrs, objServer.m_arrUserAttrDefs);
  FreeText(objServer.m_szAddress);
}

// A value pair: both strings must be set; both are freed whatever the outcome.
template <typename TValue>
bool TakePair(TValue& objValue, CBWString& rStrValue, CBWString& rStrDisplay) {
  bool bResult = false;
  // An empty string is a valid half of the pair, only null is not. With value "5" and a null
  // display the outputs keep their old content, the result is false, and the "5" is still freed
  // below.
  if (!BW_IS_NULL(objValue.m_szValue) && !BW_IS_NULL(objValue.m_szDisplay)) {
    rStrValue = Text(objValue.m_szValue);
    rStrDisplay = Text(objValue.m_szDisplay);
    bResult = true;
  }
  FreeText(objValue.m_szValue);
  FreeText(objValue.m_szDisplay);
  return bResult;
}

// The base callback returns a bare string, with null for no value: the outputs then stay as they
// were and there is nothing to free. Otherwise the one string serves as both value and display,
// and the module's block is released here.
bool TakeBase(VXChar* szAttrValue, CBWString& rStrValue, CBWString& rStrDisplay) {
  if (BW_IS_NULL(szAttrValue)) return false;
  rStrValue = Text(szAttrValue);
  rStrDisplay = rStrValue;
  FreeText(szAttrValue);
  return true;
}

}  // namespace

bool CExtension::GetClientData(ExtClientPtr vxClient, PocketClientData& rClientData) {
  if (BW_IS_NULL_ARG(vxClient)) return false;
  // One function table is enough. Once the interface 2 branch is passed, this check is what
  // guarantees that m_pVXFuncs can be dereferenced.
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    // An absent callback is no error: the result is true and rClientData is left untouched,
    // m_vxClient included. With an interface 2 table present, interface 1 is not tried.
    if (m_pVX2Funcs->VX2_GetClientData == nullptr) return true;
    // Zeroed so that a field the module does not fill reads as a null pointer or a zero count,
    // which CopyClientData takes as absent.
    VX2ClientData objClient{};
    if (BW_CALL_FAILED(m_pVX2Funcs->VX2_GetClientData(static_cast<VX2Client>(vxClient), &objClient))) return false;
    CopyClientData(vxClient, objClient, rClientData);
    return true;
  }
  if (m_pVXFuncs->VX_GetClientDataV4 != nullptr) {
    VXClientDataV4 objClient{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetClientDataV4(static_cast<VXClient>(vxClient), &objClient))) return false;
    CopyClientData(vxClient, objClient, rClientData);
    return true;
  }
  if (m_pVXFuncs->VX_GetClientData != nullptr) {
    VXClientData objClient{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetClientData(static_cast<VXClient>(vxClient), &objClient))) return false;
    CopyClientData(vxClient, objClient, rClientData);
  }
  // Also reached when neither callback exists, so true does not prove that the record was filled.
  return true;
}

// Same scheme as GetClientData with one more step: interface 2 alone if its table is set,
// otherwise the first callback present among V7, V4 and base. Only that one is called, and if it
// fails, the record stays as the caller passed it.
bool CExtension::GetServerData(ExtServerPtr vxServer, PocketServerData& rServerData) {
  if (BW_IS_NULL_ARG(vxServer)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_GetServerData == nullptr) return true;
    VX2ServerData objServer{};
    if (BW_CALL_FAILED(m_pVX2Funcs->VX2_GetServerData(static_cast<VX2Server>(vxServer), &objServer))) return false;
    CopyServerData(vxServer, objServer, rServerData);
    return true;
  }
  if (m_pVXFuncs->VX_GetServerDataV7 != nullptr) {
    VXServerDataV7 objServer{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetServerDataV7(static_cast<VXServer>(vxServer), &objServer))) return false;
    CopyServerData(vxServer, objServer, rServerData);
    return true;
  }
  if (m_pVXFuncs->VX_GetServerDataV4 != nullptr) {
    VXServerDataV4 objServer{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetServerDataV4(static_cast<VXServer>(vxServer), &objServer))) return false;
    CopyServerData(vxServer, objServer, rServerData);
    return true;
  }
  if (m_pVXFuncs->VX_GetServerData != nullptr) {
    VXServerData objServer{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetServerData(static_cast<VXServer>(vxServer), &objServer))) return false;
    CopyServerData(vxServer, objServer, rServerData);
  }
  return true;
}

// True is also returned when the module has no such callback, and both outputs then keep their old
// content, so a caller that must tell the cases apart has to set them beforehand. On false they
// are unchanged as well.
bool CExtension::GetClientAttrValue(ExtClientPtr vxClient, const CBWString& rStrAttrName, CBWString& rStrValue,
                                    CBWString& rStrDisplay) {
  if (BW_IS_NULL_ARG(vxClient)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_GetClientAttrValue == nullptr) return true;
    VX2AttributeValue objValue{};
    if (BW_CALL_FAILED(
            m_pVX2Funcs->VX2_GetClientAttrValue(static_cast<VX2Client>(vxClient), rStrAttrName.c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetClientAttrValueV4 != nullptr) {
    VXAttributeValueV4 objValue{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetClientAttrValueV4(static_cast<VXClient>(vxClient),
                                                           rStrAttrName.GetWide().c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetClientAttrValue == nullptr) return true;
  // The base form has no separate status: its returned string, or null, goes straight to TakeBase,
  // which checks it and frees it.
  return TakeBase(m_pVXFuncs->VX_GetClientAttrValue(static_cast<VXClient>(vxClient), rStrAttrName.GetWide().c_str()),
                  rStrValue, rStrDisplay);
}

bool CExtension::GetServerAttrValue(ExtServerPtr vxServer, const CBWString& rStrAttrName, CBWString& rStrValue,
                                    CBWString& rStrDisplay) {
  if (BW_IS_NULL_ARG(vxServer)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_GetServerAttrValue == nullptr) return true;
    VX2AttributeValue objValue{};
    if (BW_CALL_FAILED(
            m_pVX2Funcs->VX2_GetServerAttrValue(static_cast<VX2Server>(vxServer), rStrAttrName.c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetServerAttrValueV4 != nullptr) {
    VXAttributeValueV4 objValue{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetServerAttrValueV4(static_cast<VXServer>(vxServer),
                                                           rStrAttrName.GetWide().c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetServerAttrValue == nullptr) return true;
  return TakeBase(m_pVXFuncs->VX_GetServerAttrValue(static_cast<VXServer>(vxServer), rStrAttrName.GetWide().c_str()),
                  rStrValue, rStrDisplay);
}

// The server look-up with a user ID in front of the attribute name. Both have the same type, so
// swapped arguments would compile and ask the module for the wrong value.
bool CExtension::GetUserAttrValue(ExtServerPtr vxServer, const CBWString& rStrUserID, const CBWString& rStrAttrName,
                                  CBWString& rStrValue, CBWString& rStrDisplay) {
  if (BW_IS_NULL_ARG(vxServer)) return false;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_GetUserAttrValue == nullptr) return true;
    VX2AttributeValue objValue{};
    if (BW_CALL_FAILED(m_pVX2Funcs->VX2_GetUserAttrValue(static_cast<VX2Server>(vxServer), rStrUserID.c_str(),
                                                         rStrAttrName.c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetUserAttrValueV4 != nullptr) {
    VXAttributeValueV4 objValue{};
    if (BW_CALL_FAILED(m_pVXFuncs->VX_GetUserAttrValueV4(static_cast<VXServer>(vxServer), rStrUserID.GetWide().c_str(),
                                                         rStrAttrName.GetWide().c_str(), &objValue)))
      return false;
    return TakePair(objValue, rStrValue, rStrDisplay);
  }
  if (m_pVXFuncs->VX_GetUserAttrValue == nullptr) return true;
  return TakeBase(m_pVXFuncs->VX_GetUserAttrValue(static_cast<VXServer>(vxServer), rStrUserID.GetWide().c_str(),
                                                  rStrAttrName.GetWide().c_str()),
                  rStrValue, rStrDisplay);
}
