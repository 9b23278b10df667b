// CExtension: module client operations and the operations on module operation handles.
// Each takes the interface-2 slot when the module has that table, else the newest filled
// interface-1 slot; the reports name the slot expression so a log tells which was missing.
#include <chrono>
#include <memory>
#include <thread>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/extension.h"
#include "core/extension/module_call_record.h"
#include "core/pocket/pocket_launch_data.h"

namespace {

// Pause between two status reads while GetConnectAddress waits for the pocket's own server. A
// server that is up 250 ms after the first read is noticed at the read near 300 ms.
constexpr auto kServerPoll = std::chrono::milliseconds(100);

void LogNoFunctions() { BW_LOG(VELMORA, LVL_ERROR, "Couldn't find extension functions."); }

// Where a starting client connects: the listen address, else the server address, or the
// address the pocket's own server reports once it runs.
bool GetConnectAddress(CExtPocket* pPocket, CBWString& strConnectToAddress) {
  // A listen address wins outright: the pocket's server is then neither waited for nor asked.
  strConnectToAddress = pPocket->GetListenAddress();
  if (!strConnectToAddress.empty()) return true;
  strConnectToAddress = pPocket->GetServerAddress();
  // Without a server of its own the pocket's server address is the final answer, even when it is
  // empty; true here means there is nothing to wait for, not that an address was found.
  if (pPocket->GetServer() == nullptr) return true;
  // Blocks the calling thread for as long as the server reports that it is starting. Any status
  // other than starting or running ends the wait and with it the client start.
  for (;;) {
    const int32_t nStatus = pPocket->GetServerStatus();
    if (nStatus == EXT_RUN_STATUS_RUNNING) break;
    if (nStatus != EXT_RUN_STATUS_STARTING) return false;
    std::this_thread::sleep_for(kServerPoll);
  }
  // The server is asked for its data only after it reports running. An empty address in the answer
  // keeps the server address fetched above, so a reported address replaces it and a missing one
  // does not erase it.
  PocketServerData objServerData;
  if (BW_CALL_FAILED(pPocket->GetServerData(objServerData))) return false;
  if (!objServerData.m_strAddress.empty()) strConnectToAddress = objServerData.m_strAddress;
  return true;
}

}  // namespace

// Every case in which the module cannot be asked (null handle, empty slot, no table) comes back as
// a failed operation, so a caller that polls until the status settles is not left waiting.
ExtOperationStatus CExtension::GetOperationStatus(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return EXT_OPER_STATUS_FAILED;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_GetOperationStatus)) return EXT_OPER_STATUS_FAILED;
    return m_pVX2Funcs->VX2_GetOperationStatus(pvOperation);
  }
  if (m_pVXFuncs != nullptr) {
    if (BW_IS_NULL(m_pVXFuncs->VX_GetOperationStatus)) return EXT_OPER_STATUS_FAILED;
    return m_pVXFuncs->VX_GetOperationStatus(pvOperation);
  }
  LogNoFunctions();
  return EXT_OPER_STATUS_FAILED;
}

// False covers both a module that refused and one that could not be asked.
bool CExtension::FinishOperation(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_FinishOperation)) return false;
    return !BW_CALL_FAILED(m_pVX2Funcs->VX2_FinishOperation(pvOperation));
  }
  if (m_pVXFuncs != nullptr) {
    if (BW_IS_NULL(m_pVXFuncs->VX_FinishOperation)) return false;
    return !BW_CALL_FAILED(m_pVXFuncs->VX_FinishOperation(pvOperation));
  }
  return false;
}

ExtClientPtr CExtension::StartClient(CExtPocket* pPocket, const CBWString& rStrUserID,
                                     const ExtClientResolution& rResolution, void* pvRenderParent) {
  // Lives until the function returns, so it also spans the wait for the pocket's server in
  // GetConnectAddress.
  const CModuleCallScope objCall("StartClient");
  if (BW_IS_NULL_ARG(pPocket)) return nullptr;
  const CPocketLaunchData* pLaunchData = pPocket->GetClientLaunchData();
  if (BW_IS_NULL(pLaunchData)) return nullptr;
  CBWString strConnectToAddress;
  if (!GetConnectAddress(pPocket, strConnectToAddress)) return nullptr;
  const CBWString& rStrPocketID = pPocket->GetPocketID();
  // The module receives a pointer to this copy, so the caller's record stays untouched; the oldest
  // interface-1 slot also gets a reduced version of it below.
  ExtClientResolution objClientResolution = rResolution;

  if (m_pVX2Funcs != nullptr) {
    VX2Playable objPlayable2{};
    if (BW_CALL_FAILED(HelperVL2_AllocPlayable(pLaunchData, objPlayable2))) return nullptr;
    ExtClientPtr vxClient = nullptr;
    // An empty slot does not return early: vxClient stays null and control still reaches the
    // release of the playable record.
    if (m_pVX2Funcs->VX2_StartClient != nullptr) {
      // The handle has to exist before the call, because the module gets its address as the
      // client's identity and the host callbacks read the pocket from its first word. Ownership
      // leaves the smart pointer only when the module accepts; on a refusal the handle is deleted
      // here.
      auto spClient = std::make_unique<ExtHandle>(ExtHandle{pPocket, nullptr});
      if (!BW_CALL_FAILED(m_pVX2Funcs->VX2_StartClient(spClient.get(), &objPlayable2, strConnectToAddress.c_str(),
                                                       rStrPocketID.c_str(), rStrUserID.c_str(), &objClientResolution,
                                                       pvRenderParent)))
        vxClient = spClient.release();
    }
    // Freed on success and on refusal alike, so the playable record is valid for the module only
    // during the start call.
    HelperVL2_FreePlayable(objPlayable2);
    return vxClient;
  }
  if (m_pVXFuncs != nullptr) {
    VXPlayable objPlayable{};
    if (BW_CALL_FAILED(Helper_AllocPlayable(pLaunchData, objPlayable))) return nullptr;
    auto spClient = std::make_unique<ExtHandle>(ExtHandle{pPocket, nullptr});
    bool bStarted = false;
    // Tried from newest to oldest, and only the first filled slot is called; a refusal by it does
    // not fall back to an older one. The pocket ID goes to the V8 slot alone. The wide strings are
    // lent for the length of the call.
    if (m_pVXFuncs->VX_StartClientV8 != nullptr) {
      bStarted = !BW_CALL_FAILED(m_pVXFuncs->VX_StartClientV8(
          spClient.get(), &objPlayable, strConnectToAddress.GetWide().c_str(), rStrPocketID.GetWide().c_str(),
          rStrUserID.GetWide().c_str(), &objClientResolution, pvRenderParent));
    } else if (m_pVXFuncs->VX_StartClientV3 != nullptr) {
      bStarted = !BW_CALL_FAILED(
          m_pVXFuncs->VX_StartClientV3(spClient.get(), &objPlayable, strConnectToAddress.GetWide().c_str(),
                                       rStrUserID.GetWide().c_str(), &objClientResolution, pvRenderParent));
    } else if (m_pVXFuncs->VX_StartClient != nullptr) {
      // The oldest slot takes no refresh rate: a request for 1920 x 1080 at 60 is passed on as
      // 1920 x 1080, and the 60 appears only in this warning.
      if (rResolution.m_nRefreshRate != 0)
        BW_LOG(VELMORA, LVL_WARN, "Ignoring refresh rate of %d", static_cast<int>(rResolution.m_nRefreshRate));
      // Reset first, so that everything except width, height and the fullscreen flag carries its
      // default value to the module.
      objClientResolution = ExtClientResolution{};
      objClientResolution.m_nWidth = rResolution.m_nWidth;
      objClientResolution.m_nHeight = rResolution.m_nHeight;
      objClientResolution.m_bIsFullscreen = rResolution.m_bIsFullscreen;
      bStarted = !BW_CALL_FAILED(
          m_pVXFuncs->VX_StartClient(spClient.get(), &objPlayable, strConnectToAddress.GetWide().c_str(),
                                     rStrUserID.GetWide().c_str(), &objClientResolution, pvRenderParent));
    }
    Helper_FreePlayable(objPlayable);
    // A started client's handle now belongs to the caller, who gives it back through
    // DestroyClient. When no slot was filled or the module refused, the smart pointer deletes it.
    return bStarted ? spClient.release() : nullptr;
  }
  BW_LOG(VELMORA, LVL_ERROR, "Extension didn't have a StartClient function.");
  return nullptr;
}

ExtClientPtr CExtension::StartHeadlessClient(CExtPocket* pPocket, const CBWString& rStrClientController,
                                             const CBWString& rStrUserID) {
  if (BW_IS_NULL_ARG(pPocket)) return nullptr;
  // Unlike StartClient, which passes any user ID on, a headless start refuses an empty one.
  if (BW_CHECK_FAILED(!rStrUserID.empty())) return nullptr;
  const CPocketLaunchData* pLaunchData = pPocket->GetClientLaunchData();
  if (BW_IS_NULL(pLaunchData)) return nullptr;
  CBWString strConnectToAddress;
  if (!GetConnectAddress(pPocket, strConnectToAddress)) return nullptr;
  // One test covers an interface-1 module, whose interface-2 table is null, and an interface-2
  // module without the slot. The table must be tested first, since the slot is read through it.
  if (m_pVX2Funcs == nullptr || m_pVX2Funcs->VX2_StartHeadlessClient == nullptr) {
    BW_LOG(VELMORA, LVL_ERROR, "Extension didn't have a StartHeadlessClient function.");
    return nullptr;
  }
  const CBWString& rStrPocketID = pPocket->GetPocketID();
  VX2Playable objPlayable2{};
  if (BW_CALL_FAILED(HelperVL2_AllocPlayable(pLaunchData, objPlayable2))) return nullptr;
  // Same ownership as in StartClient: the caller gets the handle only if the module accepts, and
  // the playable record is freed either way.
  auto spClient = std::make_unique<ExtHandle>(ExtHandle{pPocket, nullptr});
  const bool bStarted = !BW_CALL_FAILED(
      m_pVX2Funcs->VX2_StartHeadlessClient(spClient.get(), &objPlayable2, rStrClientController.c_str(),
                                           strConnectToAddress.c_str(), rStrPocketID.c_str(), rStrUserID.c_str()));
  HelperVL2_FreePlayable(objPlayable2);
  return bStarted ? spClient.release() : nullptr;
}

// Only asks the module to stop; the handle stays valid and still has to go through DestroyClient.
bool CExtension::StopClient(ExtClientPtr vxClient) {
  const CModuleCallScope objCall("StopClient");
  if (BW_IS_NULL_ARG(vxClient)) return false;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_StopClient)) return false;
    return !BW_CALL_FAILED(m_pVX2Funcs->VX2_StopClient(static_cast<VX2Client>(vxClient)));
  }
  if (m_pVXFuncs != nullptr) {
    if (BW_IS_NULL(m_pVXFuncs->VX_StopClient)) return false;
    return !BW_CALL_FAILED(m_pVXFuncs->VX_StopClient(static_cast<VXClient>(vxClient)));
  }
  LogNoFunctions();
  return false;
}

// The early returns come before the module was asked and leave the handle allocated and with the
// caller.
bool CExtension::DestroyClient(ExtClientPtr vxClient) {
  if (BW_IS_NULL_ARG(vxClient)) return false;
  bool bResult = false;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_DestroyClient)) return false;
    bResult = !BW_CALL_FAILED(m_pVX2Funcs->VX2_DestroyClient(static_cast<VX2Client>(vxClient)));
  } else if (m_pVXFuncs != nullptr) {
    if (BW_IS_NULL(m_pVXFuncs->VX_DestroyClient)) return false;
    bResult = !BW_CALL_FAILED(m_pVXFuncs->VX_DestroyClient(static_cast<VXClient>(vxClient)));
  } else {
    LogNoFunctions();
    return false;
  }
  // Deleted after the module's call, which still needs the handle. From here the pointer is dead
  // even when the result is false, so it must not be passed to a second DestroyClient.
  delete vxClient;
  return bResult;
}

// A client whose status cannot be asked for counts as failed, the same value a module reports for
// a failed run.
ExtRunStatus CExtension::GetClientStatus(ExtClientPtr vxClient) {
  if (BW_IS_NULL_ARG(vxClient)) return EXT_RUN_STATUS_FAILED;
  if (m_pVX2Funcs != nullptr) {
    if (BW_IS_NULL(m_pVX2Funcs->VX2_GetClientStatus)) return EXT_RUN_STATUS_FAILED;
    return m_pVX2Funcs->VX2_GetClientStatus(static_cast<VX2Client>(vxClient));
  }
  if (m_pVXFuncs != nullptr) {
    if (BW_IS_NULL(m_pVXFuncs->VX_GetClientStatus)) return EXT_RUN_STATUS_FAILED;
    return m_pVXFuncs->VX_GetClientStatus(static_cast<VXClient>(vxClient));
  }
  LogNoFunctions();
  return EXT_RUN_STATUS_FAILED;
}

// Returns the module's own operation handle, to be followed with GetOperationStatus and given back
// with FinishOperation. Null means that no operation was begun; an empty slot gives it without a
// report.
void* CExtension::SetClientResolution(ExtClientPtr vxClient, const ExtClientResolution& rResolution) {
  if (BW_IS_NULL_ARG(vxClient)) return nullptr;
  ExtClientResolution objResolution = rResolution;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_SetClientResolution == nullptr) return nullptr;
    return m_pVX2Funcs->VX2_SetClientResolution(static_cast<VX2Client>(vxClient), &objResolution);
  }
  // The interface-2 table is known to be null here, so this comes down to a test of m_pVXFuncs,
  // which is dereferenced next; naming both puts both into the report.
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  // This slot takes the whole record, refresh rate included, so it is preferred over the older
  // one.
  if (m_pVXFuncs->VX_SetClientResolutionV3 != nullptr)
    return m_pVXFuncs->VX_SetClientResolutionV3(static_cast<VXClient>(vxClient), &objResolution);
  if (m_pVXFuncs->VX_SetClientResolution == nullptr) return nullptr;
  if (rResolution.m_nRefreshRate != 0)
    BW_LOG(VELMORA, LVL_WARN, "Ignoring refresh rate of %d", static_cast<int>(rResolution.m_nRefreshRate));
  // The same reduction as for the oldest start slot: 1280 x 720 at 144 reaches the module as 1280
  // x 720 with the remaining fields at their defaults.
  objResolution = ExtClientResolution{};
  objResolution.m_nWidth = rResolution.m_nWidth;
  objResolution.m_nHeight = rResolution.m_nHeight;
  objResolution.m_bIsFullscreen = rResolution.m_bIsFullscreen;
  return m_pVXFuncs->VX_SetClientResolution(static_cast<VXClient>(vxClient), &objResolution);
}

// Works like SetClientResolution: the result is a module operation to follow, or null without a
// report when the slot is empty. Name and value are lent to the module for the call only.
void* CExtension::SetClientAttrValue(ExtClientPtr vxClient, const CBWString& rStrAttrName, const CBWString& rStrValue) {
  if (BW_IS_NULL_ARG(vxClient)) return nullptr;
  if (m_pVX2Funcs != nullptr) {
    if (m_pVX2Funcs->VX2_SetClientAttrValue == nullptr) return nullptr;
    return m_pVX2Funcs->VX2_SetClientAttrValue(static_cast<VX2Client>(vxClient), rStrAttrName.c_str(),
                                               rStrValue.c_str());
  }
  if (BW_IS_NULL(m_pVXFuncs || m_pVX2Funcs)) return nullptr;
  if (m_pVXFuncs->VX_SetClientAttrValue == nullptr) return nullptr;
  return m_pVXFuncs->VX_SetClientAttrValue(static_cast<VXClient>(vxClient), rStrAttrName.GetWide().c_str(),
                                           rStrValue.GetWide().c_str());
}

// Calling this on an interface-1 module is reported, whereas an interface-2 module that leaves the
// slot empty just yields false. The module's answer is returned as it is, so a false from it is
// not reported as a failure.
bool CExtension::HandleInputEvent(ExtClientPtr vxClient, ExtInputType eType, void* pvEvent) {
  if (BW_IS_NULL_ARG(vxClient)) return false;
  if (BW_IS_NULL(m_pVX2Funcs)) return false;
  if (m_pVX2Funcs->VX2_HandleInputEvent == nullptr) return false;
  return m_pVX2Funcs->VX2_HandleInputEvent(static_cast<VX2Client>(vxClient), eType, pvEvent);
}

// A null callback is refused, so this cannot serve to remove one. An empty slot is reported here,
// unlike in HandleInputEvent; DoClientsSupportOnFrameRendered lets a caller ask beforehand. pvUser
// is handed to the module unchanged and may be null.
bool CExtension::SetFrameRenderedCallback(ExtClientPtr vxClient, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback,
                                          void* pvUser) {
  if (BW_IS_NULL_ARG(vxClient)) return false;
  if (BW_IS_NULL_ARG(pfCallback)) return false;
  if (BW_IS_NULL(m_pVX2Funcs)) return false;
  if (BW_IS_NULL(m_pVX2Funcs->VX2_SetFrameRenderedCallbackV7)) return false;
  return m_pVX2Funcs->VX2_SetFrameRenderedCallbackV7(static_cast<VX2Client>(vxClient), pfCallback, pvUser);
}
