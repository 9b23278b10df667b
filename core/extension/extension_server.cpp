// CExtension: module server operations. Texts go to interface-2 slots as UTF-8 and to
// interface-1 slots as wide text, valid for the call only.
#include <memory>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"
#include "core/extension/module_call_record.h"
#include "core/pocket/pocket_launch_data.h"

// Interface-2 slot, else the interface-1 slot; a missing table or slot reports and returns.
#define EXT_SERVER_SLOT_OR_RETURN(slot2, slot1, failure)     \
  if (BW_IS_NULL_ARG(vxServer)) return failure;              \
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return failure; \
  if (m_pVX2Funcs != nullptr ? BW_IS_NULL(m_pVX2Funcs->slot2) : BW_IS_NULL(m_pVXFuncs->slot1)) return failure

// Creates the handle, lends the module a playable for the length of the start call, and gives the
// handle to the caller if the start succeeded. The caller ends it through StopServer and then
// DestroyServer, which deletes it.
ExtServerPtr CExtension::StartServer(CExtPocket* pPocket) {
  // Needs a name: an unnamed temporary would end at the semicolon and the call would not be listed
  // as pending. As the first local it is destroyed last, so the entry also covers the clean-up.
  const CModuleCallScope objCall("StartServer");
  if (BW_IS_NULL_ARG(pPocket)) return nullptr;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  const CPocketLaunchData* pLaunchData = pPocket->GetServerLaunchData();
  if (BW_IS_NULL(pLaunchData)) return nullptr;
  const CBWString& rStrServerAddress = pPocket->GetServerAddress();
  const CBWString& rStrPocketID = pPocket->GetPocketID();
  // Made before the module call because its address is the server handle the module receives.
  // Until release() the unique_ptr owns it, so each early return frees it.
  auto spServer = std::make_unique<ExtHandle>(ExtHandle{pPocket, nullptr});
  bool bStarted = false;
  if (m_pVX2Funcs != nullptr) {
    // A module without a start slot cannot run a server: fail as for interface 1 rather
    // than hand back a handle the module never saw.
    if (m_pVX2Funcs->VX2_StartServer == nullptr) {
      BW_LOG(VELMORA, LVL_ERROR, "Extension didn't have a StartServer function.");
      return nullptr;
    }
    VX2Playable objPlayable2{};
    if (BW_CALL_FAILED(HelperVL2_AllocPlayable(pLaunchData, objPlayable2))) return nullptr;
    // The outcome is stored rather than returned at once, so that the playable is freed after a
    // failed start as well as after a good one.
    bStarted = !BW_CALL_FAILED(
        m_pVX2Funcs->VX2_StartServer(spServer.get(), &objPlayable2, rStrServerAddress.c_str(), rStrPocketID.c_str()));
    HelperVL2_FreePlayable(objPlayable2);
  } else {
    // Checked before the playable is allocated, so this exit has nothing to free.
    if (m_pVXFuncs->VX_StartServerV8 == nullptr && m_pVXFuncs->VX_StartServer == nullptr) {
      BW_LOG(VELMORA, LVL_ERROR, "Extension didn't have a StartServer function.");
      return nullptr;
    }
    VXPlayable objPlayable{};
    if (BW_CALL_FAILED(Helper_AllocPlayable(pLaunchData, objPlayable))) return nullptr;
    // The V8 slot is preferred because it also receives the pocket ID; a module with just the
    // older slot starts without it.
    if (m_pVXFuncs->VX_StartServerV8 != nullptr)
      bStarted = !BW_CALL_FAILED(m_pVXFuncs->VX_StartServerV8(
          spServer.get(), &objPlayable, rStrServerAddress.GetWide().c_str(), rStrPocketID.GetWide().c_str()));
    else
      bStarted = !BW_CALL_FAILED(
          m_pVXFuncs->VX_StartServer(spServer.get(), &objPlayable, rStrServerAddress.GetWide().c_str()));
    Helper_FreePlayable(objPlayable);
  }
  // After a failed start the handle is deleted on return, so the module must not go on using the
  // pointer it was given.
  return bStarted ? spServer.release() : nullptr;
}

// Leaves the handle alive, so the status can still be asked for until DestroyServer. The scope
// object lets OldestPending name a stop that does not return.
bool CExtension::StopServer(ExtServerPtr vxServer) {
  const CModuleCallScope objCall("StopServer");
  EXT_SERVER_SLOT_OR_RETURN(VX2_StopServer, VX_StopServer, false);
  if (m_pVX2Funcs != nullptr) return !BW_CALL_FAILED(m_pVX2Funcs->VX2_StopServer(static_cast<VX2Server>(vxServer)));
  return !BW_CALL_FAILED(m_pVXFuncs->VX_StopServer(static_cast<VXServer>(vxServer)));
}

// Once the slot check has passed, the handle is deleted whatever the module answers; the result
// tells just whether the module agreed.
bool CExtension::DestroyServer(ExtServerPtr vxServer) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_DestroyServer, VX_DestroyServer, false);
  // The answer is taken before the delete because the module still uses the handle during this
  // call.
  const bool bResult = m_pVX2Funcs != nullptr
                           ? !BW_CALL_FAILED(m_pVX2Funcs->VX2_DestroyServer(static_cast<VX2Server>(vxServer)))
                           : !BW_CALL_FAILED(m_pVXFuncs->VX_DestroyServer(static_cast<VXServer>(vxServer)));
  delete vxServer;
  return bResult;
}

// A null server, missing table or missing slot reads as EXT_RUN_STATUS_FAILED. Zero would not do
// as the fallback, since it means EXT_RUN_STATUS_STARTING.
ExtRunStatus CExtension::GetServerStatus(ExtServerPtr vxServer) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_GetServerStatus, VX_GetServerStatus, EXT_RUN_STATUS_FAILED);
  if (m_pVX2Funcs != nullptr) return m_pVX2Funcs->VX2_GetServerStatus(static_cast<VX2Server>(vxServer));
  return m_pVXFuncs->VX_GetServerStatus(static_cast<VXServer>(vxServer));
}

// Refuses an empty name or ID before the module is asked. The pointer returned is the module's
// operation; null can come from a check here or from the module itself.
void* CExtension::Join(ExtServerPtr vxServer, const CBWString& rStrUserName, const CBWString& rStrUserID) {
  if (BW_IS_NULL_ARG(vxServer)) return nullptr;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  if (BW_CHECK_FAILED(!rStrUserName.empty())) return nullptr;
  if (BW_CHECK_FAILED(!rStrUserID.empty())) return nullptr;
  // The server and table checks inside the macro have already passed above; what it adds here is
  // the test of the slot.
  EXT_SERVER_SLOT_OR_RETURN(VX2_Join, VX_Join, nullptr);
  if (m_pVX2Funcs != nullptr)
    return m_pVX2Funcs->VX2_Join(static_cast<VX2Server>(vxServer), rStrUserName.c_str(), rStrUserID.c_str());
  // The temporaries from GetWide() live until the end of this full expression, which is long
  // enough for the call but no longer.
  return m_pVXFuncs->VX_Join(static_cast<VXServer>(vxServer), rStrUserName.GetWide().c_str(),
                             rStrUserID.GetWide().c_str());
}

// Needs a non-empty user ID but, unlike Join, no name.
void* CExtension::Leave(ExtServerPtr vxServer, const CBWString& rStrUserID) {
  if (BW_IS_NULL_ARG(vxServer)) return nullptr;
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  if (BW_CHECK_FAILED(!rStrUserID.empty())) return nullptr;
  EXT_SERVER_SLOT_OR_RETURN(VX2_Leave, VX_Leave, nullptr);
  if (m_pVX2Funcs != nullptr) return m_pVX2Funcs->VX2_Leave(static_cast<VX2Server>(vxServer), rStrUserID.c_str());
  return m_pVXFuncs->VX_Leave(static_cast<VXServer>(vxServer), rStrUserID.GetWide().c_str());
}

// Name and value are not tested for being empty, so an empty value reaches the module as an empty
// string.
void* CExtension::SetServerAttrValue(ExtServerPtr vxServer, const CBWString& rStrAttrName, const CBWString& rStrValue) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_SetServerAttrValue, VX_SetServerAttrValue, nullptr);
  if (m_pVX2Funcs != nullptr)
    return m_pVX2Funcs->VX2_SetServerAttrValue(static_cast<VX2Server>(vxServer), rStrAttrName.c_str(),
                                               rStrValue.c_str());
  return m_pVXFuncs->VX_SetServerAttrValue(static_cast<VXServer>(vxServer), rStrAttrName.GetWide().c_str(),
                                           rStrValue.GetWide().c_str());
}

// The module gets user, attribute and value in that order; all three are plain text pointers, so a
// swap would still compile.
void* CExtension::SetUserAttrValue(ExtServerPtr vxServer, const CBWString& rStrUserID, const CBWString& rStrAttrName,
                                   const CBWString& rStrValue) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_SetUserAttrValue, VX_SetUserAttrValue, nullptr);
  if (m_pVX2Funcs != nullptr)
    return m_pVX2Funcs->VX2_SetUserAttrValue(static_cast<VX2Server>(vxServer), rStrUserID.c_str(), rStrAttrName.c_str(),
                                             rStrValue.c_str());
  return m_pVXFuncs->VX_SetUserAttrValue(static_cast<VXServer>(vxServer), rStrUserID.GetWide().c_str(),
                                         rStrAttrName.GetWide().c_str(), rStrValue.GetWide().c_str());
}

void* CExtension::SetPocketId(ExtServerPtr vxServer, const CBWString& rStrPocketID) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_SetPocketId, VX_SetPocketIdV5, nullptr);
  if (m_pVX2Funcs != nullptr)
    return m_pVX2Funcs->VX2_SetPocketId(static_cast<VX2Server>(vxServer), rStrPocketID.c_str());
  return m_pVXFuncs->VX_SetPocketIdV5(static_cast<VXServer>(vxServer), rStrPocketID.GetWide().c_str());
}

// The output is written just on success. A null from the module is a failure, while an empty
// string counts as an ID that was read.
bool CExtension::GetPocketId(ExtServerPtr vxServer, CBWString& rStrPocketID) {
  EXT_SERVER_SLOT_OR_RETURN(VX2_GetPocketId, VX_GetPocketIdV5, false);
  if (m_pVX2Funcs != nullptr) {
    VX2Char* szPocketId = m_pVX2Funcs->VX2_GetPocketId(static_cast<VX2Server>(vxServer));
    if (BW_IS_NULL(szPocketId)) return false;
    // The text is copied first, because the next line gives the module's buffer back to the host
    // allocator.
    rStrPocketID = Helper_ToCBWString(szPocketId);
    VL2_FreeString(nullptr, szPocketId);
    return true;
  }
  VXChar* szPocketId = m_pVXFuncs->VX_GetPocketIdV5(static_cast<VXServer>(vxServer));
  if (BW_IS_NULL(szPocketId)) return false;
  rStrPocketID = CBWString::FromWide(szPocketId);
  VL_FreeString(nullptr, szPocketId);
  return true;
}
