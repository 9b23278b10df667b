/*
 * Loads extension modules, shares one object per path and finds the function in a module's table
 * that serves an operation. LoadExtension answers from the cache or asks the loader, which comes
 * back through one of the two Create overloads; there the module receives the host's function
 * table and fills in its own during init. Reference counts, cache and loader are guarded by one
 * mutex, and the last release runs the destructor, which calls the module's cleanup and removes
 * the cache entry. An object carries the tables of one interface only, and later choices depend on
 * which.
 */
#include "core/extension/extension.h"

#include <array>
#include <cstring>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/extension/ext_ldr_mac.h"

CLogSource VELMORA_EXTENSION("Velmora Extension", 15);

// Recursive because one thread takes it several times over: LoadExtension holds it while its smart
// pointers add and drop references, and a last release holds it while the destructor calls
// UnloadExtension.
std::recursive_mutex CExtension::ms_mutexExtMap;
// Holds plain pointers that add no reference, so the cache doesn't keep an extension alive. This
// works only because the destructor removes the entry.
std::unordered_map<CBWString, CExtension*> CExtension::ms_mapExtensions;
CExtensionLoader* CExtension::ms_pExtensionLoader = nullptr;

void intrusive_ptr_add_ref(CExtension* pExtension) {
  if (pExtension == nullptr) return;
  // The same lock as in the last release, so a count can't be raised while another thread is
  // destroying the object.
  std::lock_guard<std::recursive_mutex> lock(CExtension::ms_mutexExtMap);
  pExtension->AddRef();
}

void intrusive_ptr_release(CExtension* pExtension) {
  if (pExtension == nullptr) return;
  // The last release destroys the object and removes its cache entry under the lock, so a
  // concurrent load never finds an object whose count has reached zero.
  std::lock_guard<std::recursive_mutex> lock(CExtension::ms_mutexExtMap);
  pExtension->Release();
}

CExtensionPtr CExtension::LoadExtension(const CBWString& strPath) {
  std::lock_guard<std::recursive_mutex> lock(ms_mutexExtMap);
  // Created by the first load, under the lock, and kept for later ones.
  if (ms_pExtensionLoader == nullptr) ms_pExtensionLoader = new CExtLdr_Mac();
  if (BW_CREATE_FAILED(ms_pExtensionLoader)) return nullptr;

  const auto itExtension = ms_mapExtensions.find(strPath);
  if (itExtension != ms_mapExtensions.end()) {
    CExtension* spExtension = itExtension->second;
    if (BW_IS_NULL(spExtension)) return nullptr;
    // The new reference is taken while the lock is still held; otherwise the object could be
    // destroyed between the lookup and the return.
    return CExtensionPtr(spExtension);
  }

  CExtensionPtr spExtension = ms_pExtensionLoader->LoadExtension(strPath);
  if (BW_IS_NULL(spExtension)) return nullptr;
  // Stored only after the load succeeded, so a failed path leaves no entry and the next call tries
  // again.
  ms_mapExtensions[strPath] = spExtension.get();
  return spExtension;
}

namespace {

// Create passes a zeroed table, so a function added to the struct but not assigned here reaches
// the module as null. Size and version tell the module how much of the table it may use.
void FillHostTable(VLVelmoraFuncs& rFuncs) {
  rFuncs.m_size = sizeof(VLVelmoraFuncs);
  rFuncs.m_version = 8;
  rFuncs.VL_AllocString = &CExtension::VL_AllocString;
  rFuncs.VL_FreeString = &CExtension::VL_FreeString;
  rFuncs.VL_AllocStringArray = &CExtension::VL_AllocStringArray;
  rFuncs.VL_FreeStringArray = &CExtension::VL_FreeStringArray;
  rFuncs.VL_AllocAttrDefArray = &CExtension::VL_AllocAttrDefArray;
  rFuncs.VL_FreeAttrDefArray = &CExtension::VL_FreeAttrDefArray;
  rFuncs.VL_AllocUserDataArray = &CExtension::VL_AllocUserDataArray;
  rFuncs.VL_FreeUserDataArray = &CExtension::VL_FreeUserDataArray;
  rFuncs.VL_GetOperationStatus = &CExtension::VL_GetOperationStatus;
  rFuncs.VL_FinishOperation = &CExtension::VL_FinishOperation;
  rFuncs.VL_NotifyClientWantsToStop = &CExtension::VL_NotifyClientWantsToStop;
  rFuncs.VL_NotifyServerWantsToStop = &CExtension::VL_NotifyServerWantsToStop;
  rFuncs.VL_LookupSaveNames = &CExtension::VL_LookupSaveNames;
  rFuncs.VL_GetLookupSaveNamesResults = &CExtension::VL_GetLookupSaveNamesResults;
  rFuncs.VL_RequestSave = &CExtension::VL_RequestSave;
  rFuncs.VL_RequestSaveWithID = &CExtension::VL_RequestSaveWithID;
  rFuncs.VL_RequestAutoSaveWithID = &CExtension::VL_RequestAutoSaveWithID;
  rFuncs.VL_AllocAttrValueArrayV4 = &CExtension::VL_AllocAttrValueArrayV4;
  rFuncs.VL_FreeAttrValueArrayV4 = &CExtension::VL_FreeAttrValueArrayV4;
  rFuncs.VL_AllocAttrDefArrayV4 = &CExtension::VL_AllocAttrDefArrayV4;
  rFuncs.VL_FreeAttrDefArrayV4 = &CExtension::VL_FreeAttrDefArrayV4;
  rFuncs.VL_AllocUserDataArrayV4 = &CExtension::VL_AllocUserDataArrayV4;
  rFuncs.VL_FreeUserDataArrayV4 = &CExtension::VL_FreeUserDataArrayV4;
  rFuncs.VL_RequestSaveV4 = &CExtension::VL_RequestSaveV4;
  rFuncs.VL_RequestAutoSaveV4 = &CExtension::VL_RequestAutoSaveV4;
  rFuncs.VL_SuspendPocketV5 = &CExtension::VL_SuspendPocketV5;
  rFuncs.VL_AllocUserDataArrayV7 = &CExtension::VL_AllocUserDataArrayV7;
  rFuncs.VL_FreeUserDataArrayV7 = &CExtension::VL_FreeUserDataArrayV7;
}

// The table's type selects this overload. Interface 2 counts its versions separately, so the 9
// here and the 8 above are unrelated and change independently.
void FillHostTable(VL2VelmoraFuncs& rFuncs) {
  rFuncs.m_size = sizeof(VL2VelmoraFuncs);
  rFuncs.m_version = 9;
  rFuncs.VL2_AllocString = &CExtension::VL2_AllocString;
  rFuncs.VL2_FreeString = &CExtension::VL2_FreeString;
  rFuncs.VL2_AllocStringArray = &CExtension::VL2_AllocStringArray;
  rFuncs.VL2_FreeStringArray = &CExtension::VL2_FreeStringArray;
  rFuncs.VL2_AllocAttrDefArray = &CExtension::VL2_AllocAttrDefArray;
  rFuncs.VL2_FreeAttrDefArray = &CExtension::VL2_FreeAttrDefArray;
  rFuncs.VL2_AllocUserDataArray = &CExtension::VL2_AllocUserDataArray;
  rFuncs.VL2_FreeUserDataArray = &CExtension::VL2_FreeUserDataArray;
  rFuncs.VL2_GetOperationStatus = &CExtension::VL2_GetOperationStatus;
  rFuncs.VL2_FinishOperation = &CExtension::VL2_FinishOperation;
  rFuncs.VL2_NotifyClientWantsToStop = &CExtension::VL2_NotifyClientWantsToStop;
  rFuncs.VL2_NotifyServerWantsToStop = &CExtension::VL2_NotifyServerWantsToStop;
  rFuncs.VL2_LookupSaveNames = &CExtension::VL2_LookupSaveNames;
  rFuncs.VL2_GetLookupSaveNamesResults = &CExtension::VL2_GetLookupSaveNamesResults;
  rFuncs.VL2_RequestSave = &CExtension::VL2_RequestSave;
  rFuncs.VL2_RequestSaveWithID = &CExtension::VL2_RequestSaveWithID;
  rFuncs.VL2_RequestAutoSaveWithID = &CExtension::VL2_RequestAutoSaveWithID;
  rFuncs.VL2_AllocAttrValueArray = &CExtension::VL2_AllocAttrValueArray;
  rFuncs.VL2_FreeAttrValueArray = &CExtension::VL2_FreeAttrValueArray;
  rFuncs.VL2_RequestAutoSave = &CExtension::VL2_RequestAutoSave;
  rFuncs.VL2_SuspendPocket = &CExtension::VL2_SuspendPocket;
  rFuncs.VL2_Log = &CExtension::VL2_Log;
  rFuncs.VL2_GetProxyCredentials = &CExtension::VL2_GetProxyCredentials;
  rFuncs.VL2_GetProxyServerForURL = &CExtension::VL2_GetProxyServerForURL;
  rFuncs.VL2_SetClientExitCode = &CExtension::VL2_SetClientExitCode;
  rFuncs.VL2_SetServerExitCode = &CExtension::VL2_SetServerExitCode;
  rFuncs.VL2_SetClientFailErrorCode = &CExtension::VL2_SetClientFailErrorCode;
  rFuncs.VL2_SetServerFailErrorCode = &CExtension::VL2_SetServerFailErrorCode;
}

}  // namespace

CExtensionPtr CExtension::Create(const CBWString& strPath, FPtr_VX_Init pfInit, FPtr_VX_Cleanup pfCleanup) {
  if (BW_IS_NULL_ARG(pfInit) || BW_IS_NULL_ARG(pfCleanup)) return nullptr;

  auto* pVLFuncs = new VLVelmoraFuncs{};
  FillHostTable(*pVLFuncs);
  // Zeroed before init, so every slot the module doesn't fill stays null. IsSlotSet depends on
  // that to tell which functions are offered.
  auto* pVXFuncs = new VLExtensionFuncs{};
  pVXFuncs->m_size = sizeof(VLExtensionFuncs);

  // Held during init; dropping it after a failed init destroys it without a cleanup call.
  CExtensionPtr spExtension(new CExtension(strPath, pVLFuncs, pVXFuncs));
  // Set before init, because the module holds the table from that call on. The pointer adds no
  // reference; a counted one would keep the extension alive through its own table.
  pVLFuncs->m_pvContext = spExtension.get();

  if (!pfInit(pVLFuncs, pVXFuncs)) {
    BW_REPORT(ReportCallFailed, "pfInit(pVLFuncs, pVXFuncs)");
    return nullptr;
  }
  BW_LOG_INFO(VELMORA_EXTENSION, "Extension implements version 1.%u", pVXFuncs->m_version);
  // Interface 1 is accepted up to minor version 8: a module that reports 8 passes, one that
  // reports 9 gives null.
  if (BW_CHECK_FAILED(pVXFuncs->m_version <= 8)) return nullptr;
  // Set only after init succeeded, since the destructor takes a non-null pointer as the order to
  // call cleanup.
  spExtension->m_pfCleanup = pfCleanup;
  return spExtension;
}

CExtensionPtr CExtension::Create(const CBWString& strPath, FPtr_VX2_Init pfInit, FPtr_VX2_Cleanup pfCleanup) {
  if (BW_IS_NULL_ARG(pfInit) || BW_IS_NULL_ARG(pfCleanup)) return nullptr;

  auto* pVLFuncs = new VL2VelmoraFuncs{};
  FillHostTable(*pVLFuncs);
  auto* pVXFuncs = new VL2ExtensionFuncs{};
  pVXFuncs->m_size = sizeof(VL2ExtensionFuncs);

  // The argument types pick the constructor for interface 2. The object owns both tables from here
  // on, so the early return below frees them through the destructor.
  CExtensionPtr spExtension(new CExtension(strPath, pVLFuncs, pVXFuncs));
  pVLFuncs->m_pvContext = spExtension.get();

  if (!pfInit(pVLFuncs, pVXFuncs)) {
    BW_REPORT(ReportCallFailed, "pfInit(pVLFuncs, pVXFuncs)");
    return nullptr;
  }
  // The minor version is only logged for interface 2; no value is refused.
  BW_LOG_INFO(VELMORA_EXTENSION, "Extension implements version 2.%u", pVXFuncs->m_version);
  spExtension->m_pfCleanup2 = pfCleanup;
  return spExtension;
}

// Takes ownership of both tables. The pointers for interface 2 keep their defaults, and
// ChooseModuleSlot relies on m_pVX2Funcs being null to recognise an interface 1 module.
CExtension::CExtension(const CBWString& strPath, VLVelmoraFuncs* pVLFuncs, VLExtensionFuncs* pVXFuncs)
    : m_strPath(strPath), m_pVLFuncs(pVLFuncs), m_pVXFuncs(pVXFuncs) {}

CExtension::CExtension(const CBWString& strPath, VL2VelmoraFuncs* pVL2Funcs, VL2ExtensionFuncs* pVX2Funcs)
    : m_strPath(strPath), m_pVL2Funcs(pVL2Funcs), m_pVX2Funcs(pVX2Funcs) {}

// The order matters: cleanup runs first, while the host table that the module was given still
// exists, then the cache and loader entries go, and the tables are freed last. At most one of the
// two cleanup pointers is set. When the last release leads here, the mutex is held throughout, so
// the module's cleanup runs under it as well.
CExtension::~CExtension() {
  BW_LOG_INFO(VELMORA_EXTENSION, "Destroying extension.");
  if (m_pfCleanup != nullptr) {
    m_pfCleanup();
    m_pfCleanup = nullptr;
  }
  if (m_pfCleanup2 != nullptr) {
    m_pfCleanup2();
    m_pfCleanup2 = nullptr;
  }
  UnloadExtension(this);
  delete m_pVLFuncs;
  m_pVLFuncs = nullptr;
  delete m_pVXFuncs;
  m_pVXFuncs = nullptr;
  delete m_pVL2Funcs;
  m_pVL2Funcs = nullptr;
  delete m_pVX2Funcs;
  m_pVX2Funcs = nullptr;
}

void CExtension::UnloadExtension(CExtension* pExtension) {
  std::lock_guard<std::recursive_mutex> lock(ms_mutexExtMap);
  if (BW_IS_NULL(ms_pExtensionLoader)) return;
  const auto itExtension = ms_mapExtensions.find(pExtension->m_strPath);
  // An object dropped during a failed init was never cached and leaves here, before the loader is
  // asked about it.
  if (BW_CHECK_FAILED(itExtension != ms_mapExtensions.end())) return;
  if (!ms_pExtensionLoader->UnloadExtension(pExtension))
    BW_REPORT(ReportCallFailed, "ms_pExtensionLoader->UnloadExtension(pExtension)");
  // Erased even when the loader reports a failure: the object is being destroyed, and an entry
  // left behind would hand a dangling pointer to the next LoadExtension.
  ms_mapExtensions.erase(itExtension);
}

namespace {

// Which slots serve an operation: interface 1 newest first, then the one interface-2 slot.
struct SlotCandidates {
  ExtModuleOperation eOperation;
  std::array<size_t, 3> arrInterface1;  // unused entries 0, never a slot's offset
  size_t nInterface2;
};

// Offsets let slots with different function types share one table of plain numbers, which a single
// function can search.
#define VX1(slot) offsetof(VLExtensionFuncs, slot)
#define VX2(slot) offsetof(VL2ExtensionFuncs, slot)
// The order within a row is the order of preference. StartClient lists V8, V3 and the first form;
// GetClientData lists two, so its third entry is 0. Operations with empty braces exist in
// interface 2 only, and an interface 1 module never offers them. A new operation needs a row here,
// or ChooseModuleSlot answers 0 for it.
const SlotCandidates g_arrSlotCandidates[] = {
    {ExtModuleOperation::GetOperationStatus, {VX1(VX_GetOperationStatus)}, VX2(VX2_GetOperationStatus)},
    {ExtModuleOperation::FinishOperation, {VX1(VX_FinishOperation)}, VX2(VX2_FinishOperation)},
    {ExtModuleOperation::StartClient,
     {VX1(VX_StartClientV8), VX1(VX_StartClientV3), VX1(VX_StartClient)},
     VX2(VX2_StartClient)},
    {ExtModuleOperation::StopClient, {VX1(VX_StopClient)}, VX2(VX2_StopClient)},
    {ExtModuleOperation::DestroyClient, {VX1(VX_DestroyClient)}, VX2(VX2_DestroyClient)},
    {ExtModuleOperation::GetClientStatus, {VX1(VX_GetClientStatus)}, VX2(VX2_GetClientStatus)},
    {ExtModuleOperation::GetClientData, {VX1(VX_GetClientDataV4), VX1(VX_GetClientData)}, VX2(VX2_GetClientData)},
    {ExtModuleOperation::GetClientAttrValue,
     {VX1(VX_GetClientAttrValueV4), VX1(VX_GetClientAttrValue)},
     VX2(VX2_GetClientAttrValue)},
    {ExtModuleOperation::SetClientResolution,
     {VX1(VX_SetClientResolutionV3), VX1(VX_SetClientResolution)},
     VX2(VX2_SetClientResolution)},
    {ExtModuleOperation::SetClientAttrValue, {VX1(VX_SetClientAttrValue)}, VX2(VX2_SetClientAttrValue)},
    {ExtModuleOperation::StartServer, {VX1(VX_StartServerV8), VX1(VX_StartServer)}, VX2(VX2_StartServer)},
    {ExtModuleOperation::StopServer, {VX1(VX_StopServer)}, VX2(VX2_StopServer)},
    {ExtModuleOperation::DestroyServer, {VX1(VX_DestroyServer)}, VX2(VX2_DestroyServer)},
    {ExtModuleOperation::GetServerStatus, {VX1(VX_GetServerStatus)}, VX2(VX2_GetServerStatus)},
    {ExtModuleOperation::GetServerData,
     {VX1(VX_GetServerDataV7), VX1(VX_GetServerDataV4), VX1(VX_GetServerData)},
     VX2(VX2_GetServerData)},
    {ExtModuleOperation::GetServerAttrValue,
     {VX1(VX_GetServerAttrValueV4), VX1(VX_GetServerAttrValue)},
     VX2(VX2_GetServerAttrValue)},
    {ExtModuleOperation::GetUserAttrValue,
     {VX1(VX_GetUserAttrValueV4), VX1(VX_GetUserAttrValue)},
     VX2(VX2_GetUserAttrValue)},
    {ExtModuleOperation::Join, {VX1(VX_Join)}, VX2(VX2_Join)},
    {ExtModuleOperation::Leave, {VX1(VX_Leave)}, VX2(VX2_Leave)},
    {ExtModuleOperation::Save, {VX1(VX_Save)}, VX2(VX2_Save)},
    {ExtModuleOperation::GetSaveResults, {VX1(VX_GetSaveResultsV6), VX1(VX_GetSaveResults)}, VX2(VX2_GetSaveResults)},
    {ExtModuleOperation::SetServerAttrValue, {VX1(VX_SetServerAttrValue)}, VX2(VX2_SetServerAttrValue)},
    {ExtModuleOperation::SetUserAttrValue, {VX1(VX_SetUserAttrValue)}, VX2(VX2_SetUserAttrValue)},
    {ExtModuleOperation::NotifySaveFinished, {VX1(VX_NotifySaveFinished)}, VX2(VX2_NotifySaveFinished)},
    {ExtModuleOperation::SetPocketId, {VX1(VX_SetPocketIdV5)}, VX2(VX2_SetPocketId)},
    {ExtModuleOperation::GetPocketId, {VX1(VX_GetPocketIdV5)}, VX2(VX2_GetPocketId)},
    {ExtModuleOperation::HandleInputEvent, {}, VX2(VX2_HandleInputEvent)},
    {ExtModuleOperation::StartHeadlessClient, {}, VX2(VX2_StartHeadlessClient)},
    {ExtModuleOperation::SetFrameRenderedCallback, {}, VX2(VX2_SetFrameRenderedCallbackV7)},
};
#undef VX1
#undef VX2

// Whether the slot at the offset of a module table is filled in.
bool IsSlotSet(const void* pvTable, size_t nOffset) {
  using AnySlot = void (*)();
  AnySlot pfSlot = nullptr;
  // Copying the bytes reads the slot without knowing its real function type. The offset must come
  // from the same struct as the table, or the bytes of some other field are tested.
  std::memcpy(&pfSlot, static_cast<const unsigned char*>(pvTable) + nOffset, sizeof(pfSlot));
  return pfSlot != nullptr;
}

}  // namespace

// Returns the offset of the slot to call, or 0 when the module doesn't offer the operation. If an
// interface 1 module fills VX_StartClientV3 and VX_StartClient but not VX_StartClientV8,
// StartClient gives the offset of VX_StartClientV3. The offset is valid only for the table of the
// interface the module implements.
size_t CExtension::ChooseModuleSlot(ExtModuleOperation eOperation) const {
  for (const SlotCandidates& candidates : g_arrSlotCandidates) {
    if (candidates.eOperation != eOperation) continue;
    // An interface 2 module has a single candidate; when that slot is empty the answer is 0, with
    // no older form to fall back on.
    if (m_pVX2Funcs != nullptr) return IsSlotSet(m_pVX2Funcs, candidates.nInterface2) ? candidates.nInterface2 : 0;
    if (m_pVXFuncs == nullptr) return 0;
    for (size_t nOffset : candidates.arrInterface1)
      if (nOffset != 0 && IsSlotSet(m_pVXFuncs, nOffset)) return nOffset;
    return 0;
  }
  return 0;
}

bool CExtension::DoClientsSupportOnFrameRendered() const {
  // Tests the same slot as the SetFrameRenderedCallback row above, so both give the same answer;
  // for an interface 1 module it is false.
  return m_pVX2Funcs != nullptr && m_pVX2Funcs->VX2_SetFrameRenderedCallbackV7 != nullptr;
}
