// CExtension: the host object of one loaded game module, shared by every pocket whose
// playable names the same module path. It owns the host callback table and the module
// function table of the interface the module was loaded through (exactly one pair is set)
// and implements the host callbacks that go into the callback tables.
//
// Threads: loads and the last release may come from any thread; the module cache, the
// loader and every change of an object's reference count are guarded by one recursive
// mutex (held across the module's init and cleanup, which may call host callbacks). The
// callbacks take no lock of their own and may run on any thread the module calls them from.
//
// Lifetime: a module library that loaded once stays in the process until it exits; its
// cleanup entry is called once when the last reference to its host object goes.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "common/logging/log_source.h"
#include "common/text/bw_string.h"
#include "common/util/ref_object.h"
#include "common/util/velmora_operation_queue.h"
#include "core/extension/ext_pocket.h"
#include "core/extension/pocket_data.h"
#include "core/extension/velmora_module_api.h"
#include "core/warehouse/proxy_resolver.h"

class CExtension;
class CExtensionLoader;
class CPocketLaunchData;
class CProxyCredentials;
class CVelmoraOperation;

using CExtensionPtr = boost::intrusive_ptr<CExtension>;

// Both take the module cache's mutex; null is ignored.
void intrusive_ptr_add_ref(CExtension* pExtension);
void intrusive_ptr_release(CExtension* pExtension);

// "Velmora Extension", maximum level 15: module log lines and the host's own.
extern CLogSource VELMORA_EXTENSION;

// What a host asks of a module; the module table slots that serve each are chosen by
// CExtension::ChooseModuleSlot.
enum class ExtModuleOperation {
  GetOperationStatus,
  FinishOperation,
  StartClient,
  StopClient,
  DestroyClient,
  GetClientStatus,
  GetClientData,
  GetClientAttrValue,
  SetClientResolution,
  SetClientAttrValue,
  StartServer,
  StopServer,
  DestroyServer,
  GetServerStatus,
  GetServerData,
  GetServerAttrValue,
  GetUserAttrValue,
  Join,
  Leave,
  Save,
  GetSaveResults,
  SetServerAttrValue,
  SetUserAttrValue,
  NotifySaveFinished,
  SetPocketId,
  GetPocketId,
  HandleInputEvent,
  StartHeadlessClient,
  SetFrameRenderedCallback,
};

class CExtension : public CRefObject {
 public:
  // The host object for the module at the path: the cached one with one more reference, or
  // a newly loaded one. Null (reported) when the module cannot be loaded or refuses.
  static CExtensionPtr LoadExtension(const CBWString& strPath);

  // Build the tables of one interface and run the module's init; called by the loader only.
  // Null (reported) when an entry point is null, init fails or, in interface 1, the module
  // declares a version above 8.
  static CExtensionPtr Create(const CBWString& strPath, FPtr_VX_Init pfInit, FPtr_VX_Cleanup pfCleanup);
  static CExtensionPtr Create(const CBWString& strPath, FPtr_VX2_Init pfInit, FPtr_VX2_Cleanup pfCleanup);

  // Take ownership of the given pair of tables.
  CExtension(const CBWString& strPath, VLVelmoraFuncs* pVLFuncs, VLExtensionFuncs* pVXFuncs);
  CExtension(const CBWString& strPath, VL2VelmoraFuncs* pVL2Funcs, VL2ExtensionFuncs* pVX2Funcs);
  // Calls the module's cleanup when it was accepted, leaves the cache, frees the tables.
  ~CExtension() override;

  // Removes the object from the module cache and the loader; called by the destructor only.
  static void UnloadExtension(CExtension* pExtension);

  const CBWString& GetPath() const { return m_strPath; }
  bool IsInterface2() const { return m_pVX2Funcs != nullptr; }
  const VLVelmoraFuncs* GetHostFuncs() const { return m_pVLFuncs; }
  const VL2VelmoraFuncs* GetHostFuncs2() const { return m_pVL2Funcs; }
  const VLExtensionFuncs* GetModuleFuncs() const { return m_pVXFuncs; }
  const VL2ExtensionFuncs* GetModuleFuncs2() const { return m_pVX2Funcs; }

  // The module slot that serves the operation: the byte offset of the slot in the module
  // table of the interface the module was loaded through (VL2ExtensionFuncs when
  // IsInterface2, else VLExtensionFuncs), or 0 when the module implements none. An
  // interface-1 module is served by its newest non-null slot for the operation; it has no
  // slot for input events, the headless client and the frame-rendered callback.
  size_t ChooseModuleSlot(ExtModuleOperation eOperation) const;
  // True when the module was loaded through interface 2 and registers frame callbacks.
  bool DoClientsSupportOnFrameRendered() const;

  // Module operation handles (clients and servers alike): poll, then give back.
  ExtOperationStatus GetOperationStatus(void* pvOperation);
  bool FinishOperation(void* pvOperation);

  // The module client. The start operations connect to the pocket's listen address, else to
  // its server address, or, when the pocket runs a server of its own, to the address that
  // server reports once it runs (waiting for it). Failures give null, false or run status 4.
  ExtClientPtr StartClient(CExtPocket* pPocket, const CBWString& rStrUserID, const ExtClientResolution& rResolution,
                           void* pvRenderParent);
  ExtClientPtr StartHeadlessClient(CExtPocket* pPocket, const CBWString& rStrClientController,
                                   const CBWString& rStrUserID);
  bool StopClient(ExtClientPtr vxClient);
  // Frees the handle once the module was asked, whatever it answered.
  bool DestroyClient(ExtClientPtr vxClient);
  ExtRunStatus GetClientStatus(ExtClientPtr vxClient);
  void* SetClientResolution(ExtClientPtr vxClient, const ExtClientResolution& rResolution);
  void* SetClientAttrValue(ExtClientPtr vxClient, const CBWString& rStrAttrName, const CBWString& rStrValue);
  bool HandleInputEvent(ExtClientPtr vxClient, ExtInputType eType, void* pvEvent);
  bool SetFrameRenderedCallback(ExtClientPtr vxClient, FPtr_VX2Clbk_OnFrameRenderedV7 pfCallback, void* pvUser);

  // The module server.
  ExtServerPtr StartServer(CExtPocket* pPocket);
  bool StopServer(ExtServerPtr vxServer);
  bool DestroyServer(ExtServerPtr vxServer);
  ExtRunStatus GetServerStatus(ExtServerPtr vxServer);
  void* Join(ExtServerPtr vxServer, const CBWString& rStrUserName, const CBWString& rStrUserID);
  void* Leave(ExtServerPtr vxServer, const CBWString& rStrUserID);
  void* SetServerAttrValue(ExtServerPtr vxServer, const CBWString& rStrAttrName, const CBWString& rStrValue);
  void* SetUserAttrValue(ExtServerPtr vxServer, const CBWString& rStrUserID, const CBWString& rStrAttrName,
                         const CBWString& rStrValue);
  void* SetPocketId(ExtServerPtr vxServer, const CBWString& rStrPocketID);
  bool GetPocketId(ExtServerPtr vxServer, CBWString& rStrPocketID);

  // Data and attribute queries. A module without a slot for the query has nothing to report:
  // true, with the outputs untouched.
  bool GetClientData(ExtClientPtr vxClient, PocketClientData& rClientData);
  bool GetServerData(ExtServerPtr vxServer, PocketServerData& rServerData);
  bool GetClientAttrValue(ExtClientPtr vxClient, const CBWString& rStrAttrName, CBWString& rStrValue,
                          CBWString& rStrDisplay);
  bool GetServerAttrValue(ExtServerPtr vxServer, const CBWString& rStrAttrName, CBWString& rStrValue,
                          CBWString& rStrDisplay);
  bool GetUserAttrValue(ExtServerPtr vxServer, const CBWString& rStrUserID, const CBWString& rStrAttrName,
                        CBWString& rStrValue, CBWString& rStrDisplay);

  // Saves: the module saves into the folder (an operation to follow), then reports the new
  // playable's parameters and which of the running layers it keeps, then hears the outcome.
  void* Save(ExtServerPtr vxServer, const CBWString& rStrSaveFolder);
  bool GetSaveResults(ExtServerPtr vxServer, void* pvOperation, CBWString& rStrPlayableParams,
                      CBWString::StringList& rVecLayerDirs);
  bool NotifySaveFinished(ExtServerPtr vxServer, int nSaveID, ExtSaveResult eResult);

  // Memory callbacks (the context argument is ignored). Strings are blocks of length + 1
  // characters; arrays are zero-filled. A count or length whose byte size wraps or exceeds
  // the largest object is refused with null. Releases accept null and free what the records
  // hold.
  static VXChar* VL_AllocString(void* pvContext, size_t nLength);
  static bool VL_FreeString(void* pvContext, VXChar* szString);
  static VXChar** VL_AllocStringArray(void* pvContext, size_t nCount);
  static bool VL_FreeStringArray(void* pvContext, size_t nCount, VXChar** arrStrings);
  static VXAttributeDef* VL_AllocAttrDefArray(void* pvContext, size_t nCount);
  static bool VL_FreeAttrDefArray(void* pvContext, size_t nCount, VXAttributeDef* arrDefs);
  static VXUserData* VL_AllocUserDataArray(void* pvContext, size_t nCount);
  static bool VL_FreeUserDataArray(void* pvContext, size_t nCount, VXUserData* arrUsers);
  static VXAttributeValueV4* VL_AllocAttrValueArrayV4(void* pvContext, size_t nCount);
  static bool VL_FreeAttrValueArrayV4(void* pvContext, size_t nCount, VXAttributeValueV4* arrValues);
  static VXAttributeDefV4* VL_AllocAttrDefArrayV4(void* pvContext, size_t nCount);
  static bool VL_FreeAttrDefArrayV4(void* pvContext, size_t nCount, VXAttributeDefV4* arrDefs);
  static VXUserDataV4* VL_AllocUserDataArrayV4(void* pvContext, size_t nCount);
  static bool VL_FreeUserDataArrayV4(void* pvContext, size_t nCount, VXUserDataV4* arrUsers);
  static VXUserDataV7* VL_AllocUserDataArrayV7(void* pvContext, size_t nCount);
  static bool VL_FreeUserDataArrayV7(void* pvContext, size_t nCount, VXUserDataV7* arrUsers);

  static VX2Char* VL2_AllocString(void* pvContext, size_t nLength);
  static bool VL2_FreeString(void* pvContext, VX2Char* szString);
  static VX2Char** VL2_AllocStringArray(void* pvContext, size_t nCount);
  static bool VL2_FreeStringArray(void* pvContext, size_t nCount, VX2Char** arrStrings);
  static VX2AttributeDef* VL2_AllocAttrDefArray(void* pvContext, size_t nCount);
  static bool VL2_FreeAttrDefArray(void* pvContext, size_t nCount, VX2AttributeDef* arrDefs);
  static VX2UserData* VL2_AllocUserDataArray(void* pvContext, size_t nCount);
  static bool VL2_FreeUserDataArray(void* pvContext, size_t nCount, VX2UserData* arrUsers);
  static VX2AttributeValue* VL2_AllocAttrValueArray(void* pvContext, size_t nCount);
  static bool VL2_FreeAttrValueArray(void* pvContext, size_t nCount, VX2AttributeValue* arrValues);

  // Host-side builders of interface strings and playable records, and the reverse.
  static VX2Char* HelperVL2_AllocString(void* pvContext, const CBWString& strValue);
  static VXChar* Helper_AllocString(void* pvContext, const CBWString& strValue);
  static bool Helper_AllocPlayable(const CPocketLaunchData* pLaunchData, VXPlayable& rPlayable);
  static bool HelperVL2_AllocPlayable(const CPocketLaunchData* pLaunchData, VX2Playable& rPlayable);
  static void Helper_FreePlayable(VXPlayable& rPlayable);
  static void HelperVL2_FreePlayable(VX2Playable& rPlayable);
  static CBWString Helper_ToCBWString(const VX2Char* szValue);
  static CBWString Helper_ToCBWString(const VXChar* szValue);

  // The pocket in the first word of a handle's host record; null (reported) for a null handle.
  static CExtPocket* Helper_GetClientPocket(VXClient pClient);
  static CExtPocket* Helper_GetServerPocket(VXServer pServer);
  static CExtPocket* HelperVL2_GetClientPocket(VX2Client pClient);
  static CExtPocket* HelperVL2_GetServerPocket(VX2Server pServer);

  // Request callbacks: host operations, stop announcements, saves, suspends, logging and
  // exit codes, each handed to the pocket behind the handle.
  static VXOperationStatus VL_GetOperationStatus(void* pvContext, void* pvOperation);
  static bool VL_FinishOperation(void* pvContext, void* pvOperation);
  static bool VL_NotifyClientWantsToStop(void* pvContext, VXClient pClient);
  static bool VL_NotifyServerWantsToStop(void* pvContext, VXServer pServer);
  static void* VL_LookupSaveNames(void* pvContext, VXServer pServer);
  static bool VL_GetLookupSaveNamesResults(void* pvContext, void* pvOperation, size_t* pnCount, VXChar*** parrNames);
  static void* VL_RequestSave(void* pvContext, VXServer pServer, const VXChar* szSaveName);
  static void* VL_RequestSaveWithID(void* pvContext, VXServer pServer, const VXChar* szSaveName, int nSaveID);
  static void* VL_RequestAutoSaveWithID(void* pvContext, VXServer pServer, const VXChar* szSaveName, int nAutoSaveLimit,
                                        int nSaveID);
  static void* VL_RequestSaveV4(void* pvContext, VXServer pServer, const VXChar* szSaveName, const VXChar* szSaveDesc,
                                int nSaveID);
  static void* VL_RequestAutoSaveV4(void* pvContext, VXServer pServer, const VXChar* szSaveName,
                                    const VXChar* szSaveDesc, int nAutoSaveLimit, int nSaveID);
  static bool VL_SuspendPocketV5(void* pvContext, VXServer pServer, VXDateTimeV5* pResumeTime);

  static VX2OperationStatus VL2_GetOperationStatus(void* pvContext, void* pvOperation);
  static bool VL2_FinishOperation(void* pvContext, void* pvOperation);
  static bool VL2_NotifyClientWantsToStop(void* pvContext, VX2Client pClient);
  static bool VL2_NotifyServerWantsToStop(void* pvContext, VX2Server pServer);
  static void* VL2_LookupSaveNames(void* pvContext, VX2Server pServer);
  static bool VL2_GetLookupSaveNamesResults(void* pvContext, void* pvOperation, size_t* pnCount, VX2Char*** parrNames);
  static void* VL2_RequestSave(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, const VX2Char* szSaveDesc,
                               int nSaveID);
  static void* VL2_RequestSaveWithID(void* pvContext, VX2Server pServer, const VX2Char* szSaveName, int nSaveID);
  static void* VL2_RequestAutoSaveWithID(void* pvContext, VX2Server pServer, const VX2Char* szSaveName,
                                         int nAutoSaveLimit, int nSaveID);
  static void* VL2_RequestAutoSave(void* pvContext, VX2Server pServer, const VX2Char* szSaveName,
                                   const VX2Char* szSaveDesc, int nAutoSaveLimit, int nSaveID);
  static bool VL2_SuspendPocket(void* pvContext, VX2Server pServer, VX2DateTime* pResumeTime);
  static bool VL2_Log(void* pvContext, int nLevel, const VX2Char* szFunction, const VX2Char* szFile, int nLine,
                      const VX2Char* szMessage);
  static bool VL2_SetClientExitCode(void* pvContext, VX2Client pClient, int nCode);
  static bool VL2_SetServerExitCode(void* pvContext, VX2Server pServer, int nCode);
  static bool VL2_SetClientFailErrorCode(void* pvContext, VX2Client pClient, int nCode);
  static bool VL2_SetServerFailErrorCode(void* pvContext, VX2Server pServer, int nCode);

  // Queues the operation and gives up the creator's reference in every case, so the queue
  // alone owns a queued operation and a refused one is deleted at once.
  static bool Helper_QueueAndForgetOperation(CVelmoraOperationQueuePtr spQueue, CVelmoraOperation* pOperation);

  // Proxy callbacks (interface 2). Both block the calling thread: the credentials may come
  // from a prompt, and the proxy is resolved on the calling thread's own message loop.
  static bool VL2_GetProxyCredentials(void* pvContext, const VX2Char* szProxyHost, const VX2Char* szProxyRealm,
                                      VX2ProxyCredentials* pProxyCredentials);
  static VX2Char* VL2_GetProxyServerForURL(void* pvContext, const VX2Char* szURL);

  // Where the proxy callbacks get their answers: the system's proxy credentials and a
  // CProxyResolver on the calling thread. Tests put stand-ins here; an empty function
  // restores the system's.
  using ProxyCredentialSource =
      std::function<bool(const CBWString& strHost, const CBWString& strRealm, CProxyCredentials* pCredentials)>;
  using ProxyServerSource = std::function<bool(const char* szURL, CProxyResolver::ProxyServer* pServer)>;
  static void SetProxySourcesForTesting(ProxyCredentialSource fnCredentials, ProxyServerSource fnServer);

 private:
  friend void intrusive_ptr_add_ref(CExtension* pExtension);
  friend void intrusive_ptr_release(CExtension* pExtension);

  static std::recursive_mutex ms_mutexExtMap;
  // Path -> host object; holds no reference. Guarded by ms_mutexExtMap.
  static std::unordered_map<CBWString, CExtension*> ms_mapExtensions;
  // Made on the first load, kept for the life of the process. Guarded by ms_mutexExtMap.
  static CExtensionLoader* ms_pExtensionLoader;

  CBWString m_strPath;
  FPtr_VX_Cleanup m_pfCleanup = nullptr;
  FPtr_VX2_Cleanup m_pfCleanup2 = nullptr;
  VLVelmoraFuncs* m_pVLFuncs = nullptr;
  VLExtensionFuncs* m_pVXFuncs = nullptr;
  VL2VelmoraFuncs* m_pVL2Funcs = nullptr;
  VL2ExtensionFuncs* m_pVX2Funcs = nullptr;
};
