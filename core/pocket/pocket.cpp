/*
 * Builds one game session and drives its server and client through a loaded game module. The
 * Create functions check where product and module lie, load the module and prepare the launch
 * data, but start nothing. The Start functions store the handles m_vxServer and m_vxClient, which
 * the forwarding calls need. The Stop functions only ask the module to stop, the Wait functions
 * poll its status, and DestroyClient and the destructor take the handles out. The module calls
 * back for saves, exit codes and fail codes, also from its own threads, so handles are read once
 * per call and the pocket ID has a mutex.
 */
#include "core/pocket/pocket.h"

#include <filesystem>
#include <mutex>
#include <thread>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/random.h"
#include "core/content_files/pocket_content_roots.h"
#include "core/model/content_path.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable_ref.h"
#include "core/model/product.h"
#include "core/model/release.h"
#include "core/pocket/pocket_oper_quit.h"
#include "core/pocket/pocket_oper_save.h"

namespace fs = std::filesystem;

namespace {

// The pause between two status checks in the wait loops. With the initial stop limit of 10000 ms,
// WaitOnStop looks at the status about 100 times before it gives up.
constexpr auto kPollStep = std::chrono::milliseconds(100);

std::recursive_mutex s_mutexLocalServerAddress;
CRandom s_objLocalServerAddressRandom;                  // guarded by s_mutexLocalServerAddress
bool s_bLocalServerAddressRandomIsInitialized = false;  // guarded by s_mutexLocalServerAddress

// One limit for all pockets of the process. It is atomic, so it can be changed while another
// thread is waiting.
std::atomic<int64_t> s_nStopWaitLimitMs{10000};

void SleepStep() { std::this_thread::sleep_for(kPollStep); }

// One plain path component: not empty, no separator, not "." or "..".
bool IsPlainProductName(const CBWString& strName) {
  CBWString strWhy;
  // The separator and "." tests come on top of the general relative path check, because the name
  // has to be a single folder: "a/b" is a relative path but not a product name.
  if (!IsSafeRelativeContentPath(strName, &strWhy)) return false;
  return strName.find('/') == CBWString::npos && strName.find('\\') == CBWString::npos && strName != ".";
}

// The installed product file of the product; a description that names another is refused.
bool GetInstalledProductFile(const CPocketDescPtr& spDesc, CBWString& strProductFile) {
  const CBWString& rStrProduct = spDesc->GetProduct();
  if (!IsPlainProductName(rStrProduct)) {
    BW_LOG(VELMORA, LVL_ERROR, "The product name '%s' is not a plain folder name.", rStrProduct.c_str());
    return false;
  }
  // The path is built from the product name alone. The file named in the description is never
  // opened here; it is only compared with this one.
  CBWString strProductDir;
  if (!CProduct::GetSystemProductDirectory(rStrProduct, strProductDir) ||
      !fs_join(strProductDir, CProduct::ms_strDefaultProductFilename, strProductFile)) {
    BW_LOG(VELMORA, LVL_ERROR, "The product '%s' is not installed.", rStrProduct.c_str());
    return false;
  }
  const CBWString& rStrNamed = spDesc->GetProductFile();
  if (!rStrNamed.empty()) {
    std::error_code ec;
    // Both paths are made canonical, so links, "." and ".." do not make two spellings of the same
    // file look different. The second call overwrites ec, but if the first one failed, pathNamed
    // is an empty path and the comparison still refuses it.
    const fs::path pathNamed = fs::weakly_canonical(fs::path(rStrNamed.c_str()), ec);
    const fs::path pathInstalled = fs::weakly_canonical(fs::path(strProductFile.c_str()), ec);
    if (ec || pathNamed != pathInstalled) {
      BW_LOG(VELMORA, LVL_ERROR, "The product file '%s' is not the installed product file of '%s'.", rStrNamed.c_str(),
             rStrProduct.c_str());
      return false;
    }
  }
  return true;
}

// The module must lie (links resolved) inside one of the playable's layer folders, and that
// folder inside a content root.
bool IsModuleInsideInstalledLayers(const CPlayablePtr& spPlayable, const CBWString& strExtPath) {
  const std::vector<fs::path> vecRoots = CPocketContentRoots::GetRoots();
  const fs::path pathModule(strExtPath.c_str());
  // A layer counts only if it lies in a root itself. With the root /c, the layer /c/x and the
  // module /c/x/bin/m the result is true; with the layer /tmp/x and the module /tmp/x/m it is
  // false, although the layer holds the module. A playable without layers is refused as well.
  for (const CNamedLayerPtr& spNamedLayer : spPlayable->GetLayers()) {
    if (!spNamedLayer || !spNamedLayer->GetLayer()) continue;
    const fs::path pathLayer(spNamedLayer->GetLayer()->GetLayerDir().c_str());
    bool bInRoot = false;
    for (const fs::path& pathRoot : vecRoots) bInRoot = bInRoot || IsPathInsideFolder(pathLayer, pathRoot, false);
    if (bInRoot && IsPathInsideFolder(pathModule, pathLayer, false)) return true;
  }
  BW_LOG(VELMORA, LVL_ERROR, "The game module '%s' does not lie inside the installed layers of its playable.",
         strExtPath.c_str());
  return false;
}

// A hash that names a folder must be a content hash.
bool IsPlayableRefSafe(const CPlayableRefPtr& spPlayableRef) {
  // A null result of the cast means that the reference does not go by hash, so there is no hash to
  // check and it passes. Create has ruled out a null reference before.
  const auto* pByHash = dynamic_cast<const CPlayableRef_Hash*>(spPlayableRef.get());
  if (pByHash == nullptr || IsValidContentHash(pByHash->GetHash())) return true;
  BW_LOG(VELMORA, LVL_ERROR, "The playable hash '%s' is not a content hash.", pByHash->GetHash().c_str());
  return false;
}

CExtensionPtr LoadInstalledExtension(const CPlayablePtr& spPlayable, CBWString& strExtPath) {
  if (BW_CALL_FAILED(spPlayable->GetExtensionPath(strExtPath))) return nullptr;
  // This check has to stay ahead of LoadExtension: a refusal afterwards would come when the module
  // is already loaded. The path also goes back to the caller through strExtPath.
  if (!IsModuleInsideInstalledLayers(spPlayable, strExtPath)) return nullptr;
  CExtensionPtr spExtension = CExtension::LoadExtension(strExtPath);
  if (BW_IS_NULL(spExtension)) return nullptr;
  return spExtension;
}

}  // namespace

// With intrusive_ptr_release, the function that an intrusive pointer finds by argument lookup. The
// count lives in the pocket, so a CPocketPtr can be made from a raw this pointer at any time
// during the pocket's shared life.
void intrusive_ptr_add_ref(CPocket* pPocket) {
  if (pPocket != nullptr) pPocket->AddRef();
}

void intrusive_ptr_release(CPocket* pPocket) {
  if (pPocket != nullptr) pPocket->Release();
}

void CPocket::SetStopWaitLimit(std::chrono::milliseconds limit) { s_nStopWaitLimitMs = limit.count(); }

std::chrono::milliseconds CPocket::GetStopWaitLimit() { return std::chrono::milliseconds(s_nStopWaitLimitMs.load()); }

CPocket::CPocket(const CVelmoraOperationQueuePtr& spQueue, const CBWString& rStrProductFile,
                 const CPlayableDesc& rPlayableDesc, const CPlayableRefPtr& spPlayableRef,
                 const CPocketLaunchDataPtr& spServerLaunchData, const CPocketLaunchDataPtr& spClientLaunchData,
                 const CBWString& rStrLocaleName, const CBWString& rStrLocaleValue, const CBWString& rStrServerAddress,
                 const CBWString& rStrListenAddress, const CBWString& rStrPocketID, const CExtensionPtr& spExtension,
                 const CLibrarianBasePtr& spLibrarian)
    : m_wpQueue(spQueue),
      m_strProductFile(rStrProductFile),
      m_objPlayableDesc(rPlayableDesc),
      m_spPlayableRef(spPlayableRef),
      m_spServerLaunchData(spServerLaunchData),
      m_spClientLaunchData(spClientLaunchData),
      m_strLocaleName(rStrLocaleName),
      m_strLocaleValue(rStrLocaleValue),
      m_strServerAddress(rStrServerAddress),
      m_strListenAddress(rStrListenAddress),
      m_spExtension(spExtension),
      m_spLibrarian(spLibrarian),
      m_strPocketID(rStrPocketID) {}

// Goes from the description to a ready pocket: product, playable, locale, addresses, module,
// launch data. Each step needs the result of earlier ones, and any failure returns null before a
// server or client exists.
CPocketPtr CPocket::Create(const CVelmoraOperationQueuePtr& spQueue, const CPocketDescPtr& spDesc) {
  if (BW_IS_NULL_ARG(spQueue)) return nullptr;
  if (BW_IS_NULL_ARG(spDesc)) return nullptr;
  CBWString strProductFile;
  if (!GetInstalledProductFile(spDesc, strProductFile)) return nullptr;
  CProductPtr spProduct = CProduct::CreateFromFile(strProductFile);
  if (BW_CREATE_FAILED(spProduct)) return nullptr;
  // The mods and saves are loaded along with the product before Resolve below searches it for the
  // playable.
  if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES))) return nullptr;

  const CPlayableRefPtr& spPlayableRef = spDesc->GetPlayableRef();
  if (BW_IS_NULL(spPlayableRef)) return nullptr;
  if (!IsPlayableRefSafe(spPlayableRef)) return nullptr;
  CPlayablePtr spPlayable = spPlayableRef->Resolve(spProduct.get());
  if (!spPlayable) {
    BW_LOG(VELMORA, LVL_ERROR, "Couldn't find playable:");
    BW_LOG(VELMORA, LVL_ERROR, "Product: %s", spProduct->GetName().c_str());
    spPlayableRef->OutputDebugInfo(LVL_ERROR);
    return nullptr;
  }

  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return nullptr;
  const CBWString& rStrLocaleName = spDesc->GetLocale();
  CBWString strLocaleValue;
  // The description carries only the name of the locale. The value comes from the release, so a
  // name for which the release lookup fails stops the creation.
  if (BW_CALL_FAILED(spRelease->GetLocale(rStrLocaleName, strLocaleValue))) return nullptr;

  CBWString strServerAddress = spDesc->GetServerAddress();
  CBWString strListenAddress = spDesc->GetListenAddress();
  // An empty server address together with a server description means that the pocket gets a
  // generated address. Both addresses then become the same text, for example "LOCAL:42", and a
  // listen address from the description is replaced. Without a server description both stay as
  // given.
  if (strServerAddress.empty() && spDesc->GetServerDesc()) {
    strServerAddress = GenerateLocalServerAddress();
    strListenAddress = strServerAddress;
  }

  CBWString strExtPath;
  CExtensionPtr spExtension = LoadInstalledExtension(spPlayable, strExtPath);
  if (!spExtension) return nullptr;

  CPlayableDesc objPlayableDesc;
  if (BW_CALL_FAILED(spPlayable->GetPlayableDesc(objPlayableDesc))) return nullptr;
  // The pocket keeps a reference made from the playable that was found, not the one from the
  // description, so GetPlayable later resolves this one.
  CPlayableRefPtr spOwnRef = spPlayable->CreateRef();
  if (BW_CREATE_FAILED(spOwnRef)) return nullptr;

  const CBWString& rStrExtraLayerPath = spDesc->GetExtraLayerPath();
  BW_LOG(VELMORA, LVL_INFO, "----- Creating Pocket -----");
  BW_LOG(VELMORA, LVL_INFO, "Pocket ID:        %s", spDesc->GetPocketID().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Product:          %s", objPlayableDesc.GetProduct().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Release:          %s", objPlayableDesc.GetRelease().ToString().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Playable Owner:   %s", objPlayableDesc.GetOwner().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Playable Type:    %s", ToString(objPlayableDesc.GetType()).c_str());
  BW_LOG(VELMORA, LVL_INFO, "Playable Name:    %s", objPlayableDesc.GetName().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Playable Version: %s", objPlayableDesc.GetVersion().ToString().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Playable Params:  %s", spPlayable->GetParameters().c_str());
  BW_LOG(VELMORA, LVL_INFO, "Locale Name:      %s", rStrLocaleName.c_str());
  BW_LOG(VELMORA, LVL_INFO, "Locale Value:     %s", strLocaleValue.c_str());
  BW_LOG(VELMORA, LVL_INFO, "Server Address:   %s", strServerAddress.c_str());
  BW_LOG(VELMORA, LVL_INFO, "Extension Path:   %s", strExtPath.c_str());
  BW_LOG(VELMORA, LVL_INFO, "Extra Layer Path: %s", rStrExtraLayerPath.c_str());
  BW_LOG(VELMORA, LVL_INFO, "---------------------------");

  CPocketLaunchDataPtr spServerLaunchData =
      CPocketLaunchData::Create(spPlayable.get(), strLocaleValue, rStrExtraLayerPath);
  if (BW_CREATE_FAILED(spServerLaunchData)) return nullptr;
  // There are three cases. Without a client playable the client data is null; if the client
  // playable is the server's own, both share one launch data object; if it differs, the client
  // gets its own data with the same locale value and extra layer path.
  CPocketLaunchDataPtr spClientLaunchData = spServerLaunchData;
  CPlayablePtr spClientPlayable = spPlayable->GetClientPlayable();
  if (!spClientPlayable) {
    spClientLaunchData.reset();
  } else if (spClientPlayable != spPlayable) {
    spClientLaunchData = CPocketLaunchData::Create(spClientPlayable.get(), strLocaleValue, rStrExtraLayerPath);
    if (BW_CREATE_FAILED(spClientLaunchData)) return nullptr;
  }
  // The constructor only stores its arguments. The last one is null because a pocket made from a
  // description has no librarian.
  return CPocketPtr(new CPocket(spQueue, spProduct->GetFullFilename(), objPlayableDesc, spOwnRef, spServerLaunchData,
                                spClientLaunchData, rStrLocaleName, strLocaleValue, strServerAddress, strListenAddress,
                                spDesc->GetPocketID(), spExtension, nullptr));
}

// Makes a pocket from a playable that is already resolved, so no product is loaded and no
// reference is checked here. The module still passes the same folder check. The listen address and
// the pocket ID start empty; SetPocketId can supply the ID once a server runs.
CPocketPtr CPocket::Create(const CVelmoraOperationQueuePtr& spQueue, const CPlayablePtr& spPlayable,
                           const CBWString& rStrLocale, const CBWString& rIpAddress, unsigned int nPort,
                           const CLibrarianBasePtr& spLibrarian) {
  if (BW_IS_NULL_ARG(spPlayable)) return nullptr;
  if (BW_CHECK_FAILED(!rIpAddress.empty())) return nullptr;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return nullptr;
  CProductPtr spProduct = spRelease->GetProduct();
  if (BW_IS_NULL(spProduct)) return nullptr;
  CPlayableDesc objPlayableDesc;
  if (BW_CALL_FAILED(spPlayable->GetPlayableDesc(objPlayableDesc))) return nullptr;
  CPlayableRefPtr spPlayableRef = spPlayable->CreateRef();
  if (BW_CREATE_FAILED(spPlayableRef)) return nullptr;
  CBWString strExtPath;
  CExtensionPtr spExtension = LoadInstalledExtension(spPlayable, strExtPath);
  if (!spExtension) return nullptr;
  // The host and the port are joined by a colon: "host" and 1119 give "host:1119".
  const CBWString strServerAddress = CBWString::FormatString("%s:%u", rIpAddress.c_str(), nPort);
  CBWString strLocaleValue;
  if (BW_CALL_FAILED(spRelease->GetLocale(rStrLocale, strLocaleValue))) return nullptr;
  CPocketLaunchDataPtr spServerLaunchData =
      CPocketLaunchData::Create(spPlayable.get(), strLocaleValue, CBWString::STR_EMPTY);
  if (BW_CREATE_FAILED(spServerLaunchData)) return nullptr;
  CPocketLaunchDataPtr spClientLaunchData = spServerLaunchData;
  CPlayablePtr spClientPlayable = spPlayable->GetClientPlayable();
  if (!spClientPlayable) {
    spClientLaunchData.reset();
  } else if (spClientPlayable != spPlayable) {
    spClientLaunchData = CPocketLaunchData::Create(spClientPlayable.get(), strLocaleValue, CBWString::STR_EMPTY);
    if (BW_CREATE_FAILED(spClientLaunchData)) return nullptr;
  }
  return CPocketPtr(new CPocket(spQueue, spProduct->GetFullFilename(), objPlayableDesc, spPlayableRef,
                                spServerLaunchData, spClientLaunchData, rStrLocale, strLocaleValue, strServerAddress,
                                CBWString::STR_EMPTY, CBWString::STR_EMPTY, spExtension, spLibrarian));
}

// Makes an address of the form "LOCAL:" plus a random number that is not negative. The mutex
// covers both the seeding and the draw, since all pockets share one generator.
CBWString CPocket::GenerateLocalServerAddress() {
  std::lock_guard<std::recursive_mutex> lock(s_mutexLocalServerAddress);
  // Seeding happens once per process. Seeding on each call would give two pockets created within
  // the same second the same address, because the seed is the time in whole seconds.
  if (!s_bLocalServerAddressRandomIsInitialized) {
    const auto nSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    s_objLocalServerAddressRandom.Seed(static_cast<uint32_t>(nSeconds));
    s_bLocalServerAddressRandomIsInitialized = true;
  }
  const int64_t nValue = s_objLocalServerAddressRandom.GenerateInt64Range(0, INT64_MAX);
  return CBWString::FormatString("LOCAL:%lld", static_cast<long long>(nValue));
}

CPocket::~CPocket() {
  BW_LOG(VELMORA, LVL_INFO, "Destroying pocket.");
  // The stop is requested without waiting, so destruction is not held up by the polling loops. The
  // client is then destroyed before the server, and each handle is swapped for null first, so it
  // cannot be destroyed twice.
  StopAll(false);
  DestroyClient();
  if (m_spExtension) {
    if (ExtServerPtr vxServer = m_vxServer.exchange(nullptr)) m_spExtension->DestroyServer(vxServer);
  }
}

bool CPocket::StartServer() {
  if (BW_IS_NULL(m_spExtension)) return false;
  // One server per pocket: a second start is refused for as long as a handle is stored, even if
  // that server has already stopped.
  if (BW_CHECK_FAILED(m_vxServer.load() == __null)) return false;
  ExtServerPtr vxServer = m_spExtension->StartServer(this);
  if (BW_CREATE_FAILED(vxServer)) return false;
  // The handle is stored only after the module has returned it. Calls that need the server handle
  // and arrive during StartServer therefore still find null and fail.
  m_vxServer = vxServer;
  return true;
}

bool CPocket::StartClient(const CBWString& rStrUserID, const ExtClientResolution& rResolution, void* pvRenderParent) {
  if (BW_IS_NULL(m_spExtension)) return false;
  if (BW_CHECK_FAILED(m_vxClient.load() == __null)) return false;
  ExtClientPtr vxClient = m_spExtension->StartClient(this, rStrUserID, rResolution, pvRenderParent);
  if (BW_CREATE_FAILED(vxClient)) return false;
  // As with the server, client calls fail until this store. StartHeadlessClient uses the same
  // member, so a pocket has either a normal or a headless client at one time.
  m_vxClient = vxClient;
  return true;
}

bool CPocket::StartHeadlessClient(const CBWString& rStrClientController, const CBWString& rStrUserID) {
  if (BW_IS_NULL(m_spExtension)) return false;
  if (BW_CHECK_FAILED(m_vxClient.load() == __null)) return false;
  ExtClientPtr vxClient = m_spExtension->StartHeadlessClient(this, rStrClientController, rStrUserID);
  if (BW_CREATE_FAILED(vxClient)) return false;
  m_vxClient = vxClient;
  return true;
}

// Asks the module to stop the client and returns at once. The handle stays, so the status can
// still be polled until DestroyClient takes it.
bool CPocket::StopClient() {
  if (BW_IS_NULL(m_spExtension)) return false;
  // The local hides the member of the same name. The null check and the call below thus use one
  // loaded value, also when another thread clears the member in between.
  ExtClientPtr m_vxClient = this->m_vxClient.load();
  if (BW_IS_NULL(m_vxClient)) return false;
  return !BW_CALL_FAILED(m_spExtension->StopClient(m_vxClient));
}

bool CPocket::StopServer() {
  if (BW_IS_NULL(m_spExtension)) return false;
  ExtServerPtr m_vxServer = this->m_vxServer.load();
  if (BW_IS_NULL(m_vxServer)) return false;
  return !BW_CALL_FAILED(m_spExtension->StopServer(m_vxServer));
}

bool CPocket::DestroyClient() {
  if (!m_spExtension) return true;
  // The exchange hands the handle to one caller only. A second call finds null and returns true,
  // since nothing is left to destroy.
  ExtClientPtr vxClient = m_vxClient.exchange(nullptr);
  if (vxClient == nullptr) return true;
  return m_spExtension->DestroyClient(vxClient);
}

bool CPocket::StopAll(bool bWait) {
  if (!m_spExtension) return true;
  // Both stops are requested before the first wait, so client and server can wind down at the same
  // time. A failed request is not passed on: the result is true either way, and the status getters
  // tell how it went.
  if (m_vxClient.load() != nullptr) StopClient();
  if (m_vxServer.load() != nullptr) StopServer();
  if (bWait) {
    if (m_vxClient.load() != nullptr) WaitOnStopClient();
    if (m_vxServer.load() != nullptr) WaitOnStopServer();
  }
  return true;
}

// Returns true once the status is RUNNING and false as soon as it is anything but STARTING. There
// is no deadline as in WaitOnStop; the loop goes on while the module reports STARTING and the
// handle exists.
bool CPocket::WaitOnStart(bool bServer) {
  while (m_spExtension && (bServer ? GetServer() : GetClient()) != nullptr) {
    const ExtRunStatus nStatus = bServer ? GetServerStatus() : GetClientStatus();
    if (nStatus == EXT_RUN_STATUS_RUNNING) return true;
    if (nStatus != EXT_RUN_STATUS_STARTING) return false;
    SleepStep();
  }
  return false;
}

bool CPocket::WaitOnStop(bool bServer) {
  if (!m_spExtension) return false;
  // The deadline is fixed on entry, so a limit changed later applies to the next wait. The steady
  // clock keeps it free from changes of the system time.
  const auto timeLimit = std::chrono::steady_clock::now() + GetStopWaitLimit();
  while ((bServer ? GetServer() : GetClient()) != nullptr) {
    const ExtRunStatus nStatus = bServer ? GetServerStatus() : GetClientStatus();
    // RUNNING still counts as waiting, because the module may not have acted on the stop request
    // yet. Any other status except STOPPING settles the result, and only STOPPED gives true.
    if (nStatus != EXT_RUN_STATUS_RUNNING && nStatus != EXT_RUN_STATUS_STOPPING)
      return nStatus == EXT_RUN_STATUS_STOPPED;
    // A module that never reports its stop done must not hold the shutdown forever.
    if (std::chrono::steady_clock::now() >= timeLimit) {
      BW_LOG(VELMORA, LVL_ERROR, "Gave up waiting for the module %s to stop after %lld ms.",
             bServer ? "server" : "client", static_cast<long long>(GetStopWaitLimit().count()));
      return false;
    }
    // The deadline is tested before the sleep, so even a limit of 0 gets one look at the status,
    // and a wait may overrun the limit by about one step.
    SleepStep();
    if (!m_spExtension) return false;
  }
  return false;
}

bool CPocket::WaitOnStartServer() { return WaitOnStart(true); }
bool CPocket::WaitOnStartClient() { return WaitOnStart(false); }
bool CPocket::WaitOnStopServer() { return WaitOnStop(true); }
bool CPocket::WaitOnStopClient() { return WaitOnStop(false); }

ExtRunStatus CPocket::GetClientStatus() const {
  ExtClientPtr vxClient = m_vxClient.load();
  // A missing module or handle reads as FAILED, which ends the wait loops instead of keeping them
  // polling.
  if (!m_spExtension || vxClient == nullptr) return EXT_RUN_STATUS_FAILED;
  return m_spExtension->GetClientStatus(vxClient);
}

ExtRunStatus CPocket::GetServerStatus() const {
  ExtServerPtr vxServer = m_vxServer.load();
  if (!m_spExtension || vxServer == nullptr) return EXT_RUN_STATUS_FAILED;
  return m_spExtension->GetServerStatus(vxServer);
}

ExtOperationStatus CPocket::GetOperationStatus(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return EXT_OPER_STATUS_FAILED;
  if (BW_IS_NULL(m_spExtension)) return EXT_OPER_STATUS_FAILED;
  return m_spExtension->GetOperationStatus(pvOperation);
}

bool CPocket::FinishVXOperation(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return false;
  if (BW_IS_NULL(m_spExtension)) return false;
  return m_spExtension->FinishOperation(pvOperation);
}

// Polls until the operation is no longer pending, then finishes it. Without a module
// GetOperationStatus gives FAILED, so the loop ends at once and the finish call returns false.
bool CPocket::WaitOnVXOperation(void* pvOperation) {
  if (BW_IS_NULL_ARG(pvOperation)) return false;
  while (GetOperationStatus(pvOperation) == EXT_OPER_STATUS_PENDING) SleepStep();
  // The outcome is read before FinishVXOperation ends the operation. True needs both an accepted
  // finish and the status FINISHED.
  const ExtOperationStatus nStatus = GetOperationStatus(pvOperation);
  if (BW_CALL_FAILED(FinishVXOperation(pvOperation))) return false;
  return nStatus == EXT_OPER_STATUS_FINISHED;
}

// Client-side and server-side forwarding: the module and the handle must be there.
#define POCKET_NEEDS(handle, failure)              \
  if (BW_IS_NULL(m_spExtension)) return failure;   \
  const auto m_##handle = this->m_##handle.load(); \
  if (BW_IS_NULL(m_##handle)) return failure

bool CPocket::GetClientData(PocketClientData& rClientData) const {
  // POCKET_NEEDS returns from the function if module or handle is missing, and otherwise declares
  // a local m_vxClient that hides the member. It expands to several statements, so it cannot be
  // the body of an if without braces.
  POCKET_NEEDS(vxClient, false);
  return !BW_CALL_FAILED(m_spExtension->GetClientData(m_vxClient, rClientData));
}

bool CPocket::GetClientAttrValue(const CBWString& rStrAttrName, CBWString& rStrValue, CBWString& rStrDisplay) const {
  POCKET_NEEDS(vxClient, false);
  return !BW_CALL_FAILED(m_spExtension->GetClientAttrValue(m_vxClient, rStrAttrName, rStrValue, rStrDisplay));
}

void* CPocket::SetClientResolution(const ExtClientResolution& rResolution) {
  // A null result can mean a missing module or client as well as a null from the module itself.
  POCKET_NEEDS(vxClient, nullptr);
  return m_spExtension->SetClientResolution(m_vxClient, rResolution);
}

void* CPocket::SetClientAttrValue(const CBWString& rStrAttrName, const CBWString& rStrValue) {
  POCKET_NEEDS(vxClient, nullptr);
  return m_spExtension->SetClientAttrValue(m_vxClient, rStrAttrName, rStrValue);
}

bool CPocket::HandleInputEvent(ExtInputType eType, void* pvEvent) {
  POCKET_NEEDS(vxClient, false);
  return m_spExtension->HandleInputEvent(m_vxClient, eType, pvEvent);
}

bool CPocket::SetFrameRenderedCallback(FPtr_OnFrameRenderedCallback pfCallback, void* pvUser) {
  POCKET_NEEDS(vxClient, false);
  // A null callback is refused, so this call cannot be used to remove one that was set before.
  if (BW_IS_NULL_ARG(pfCallback)) return false;
  return m_spExtension->SetFrameRenderedCallback(m_vxClient, pfCallback, pvUser);
}

bool CPocket::DoClientsSupportOnFrameRendered() const {
  if (BW_IS_NULL(m_spExtension)) return false;
  return m_spExtension->DoClientsSupportOnFrameRendered();
}

bool CPocket::GetServerData(PocketServerData& rServerData) const {
  POCKET_NEEDS(vxServer, false);
  return !BW_CALL_FAILED(m_spExtension->GetServerData(m_vxServer, rServerData));
}

bool CPocket::GetServerAttrValue(const CBWString& rStrAttrName, CBWString& rStrValue, CBWString& rStrDisplay) const {
  POCKET_NEEDS(vxServer, false);
  return !BW_CALL_FAILED(m_spExtension->GetServerAttrValue(m_vxServer, rStrAttrName, rStrValue, rStrDisplay));
}

bool CPocket::GetUserAttrValue(const CBWString& rStrUserID, const CBWString& rStrAttrName, CBWString& rStrValue,
                               CBWString& rStrDisplay) const {
  // Attributes of a user are asked of the server, so a pocket with only a client returns false
  // here.
  POCKET_NEEDS(vxServer, false);
  return !BW_CALL_FAILED(m_spExtension->GetUserAttrValue(m_vxServer, rStrUserID, rStrAttrName, rStrValue, rStrDisplay));
}

void* CPocket::Join(const CBWString& rStrUserName, const CBWString& rStrUserID) {
  POCKET_NEEDS(vxServer, nullptr);
  return m_spExtension->Join(m_vxServer, rStrUserName, rStrUserID);
}

void* CPocket::Leave(const CBWString& rStrUserID) {
  POCKET_NEEDS(vxServer, nullptr);
  return m_spExtension->Leave(m_vxServer, rStrUserID);
}

void* CPocket::SetServerAttrValue(const CBWString& rStrAttrName, const CBWString& rStrValue) {
  POCKET_NEEDS(vxServer, nullptr);
  return m_spExtension->SetServerAttrValue(m_vxServer, rStrAttrName, rStrValue);
}

void* CPocket::SetUserAttrValue(const CBWString& rStrUserID, const CBWString& rStrAttrName,
                                const CBWString& rStrValue) {
  POCKET_NEEDS(vxServer, nullptr);
  return m_spExtension->SetUserAttrValue(m_vxServer, rStrUserID, rStrAttrName, rStrValue);
}

void* CPocket::SetPocketId(const CBWString& rStrPocketID) {
  POCKET_NEEDS(vxServer, nullptr);
  // Set before the module hears it: a thread of the module may ask for a save, named after
  // the ID, before the call returns.
  CBWString strPrevious;
  {
    // The lock covers only the swap and is released before the module is called. Held across that
    // call, it would block a module thread that asks for the ID in the meantime.
    const std::lock_guard<std::mutex> lock(m_mtxPocketID);
    strPrevious = m_strPocketID;
    m_strPocketID = rStrPocketID;
  }
  void* pResult = m_spExtension->SetPocketId(m_vxServer, rStrPocketID);
  // If the module returns null the old ID comes back: after a refused change from "A" to "B"
  // GetPocketID gives "A" again, though "B" could be seen during the call.
  if (!BW_IS_NULL(pResult)) return pResult;
  const std::lock_guard<std::mutex> lock(m_mtxPocketID);
  m_strPocketID = strPrevious;
  return nullptr;
}

CBWString CPocket::GetPocketID() const {
  const std::lock_guard<std::mutex> lock(m_mtxPocketID);
  // Returns a copy made under the lock, so a later SetPocketId does not change the text the caller
  // holds.
  return m_strPocketID;
}

// The operation receives a counted reference, not a bare pointer to the pocket.
CVelmoraOperation* CPocket::CreateQuitOperation() { return new CPocketOperQuit(CPocketPtr(this)); }

CVelmoraOperation* CPocket::SaveServer(PlayableType eType, const CBWString& rStrName, const CBWString& rStrDesc,
                                       int nSaveID, int nMaxAutoSaves) {
  // A suspender, when set, takes over the whole save, and this pocket's queue is not used.
  if (m_spSaveSuspender) {
    CVelmoraOperation* pvOperation =
        m_spSaveSuspender->SavePocketServer(this, eType, rStrName, rStrDesc, nSaveID, nMaxAutoSaves);
    if (BW_IS_NULL(pvOperation)) return nullptr;
    return pvOperation;
  }
  CVelmoraOperationQueuePtr spQueue = GetOperationQueue();
  // Tested before the operation is made, so there is nothing to release when the queue is missing.
  if (BW_IS_NULL(spQueue)) return nullptr;
  CPocketOperSave* pOperation =
      CPocketOperSave::Create(CPocketPtr(this), eType, rStrName, rStrDesc, nSaveID, nMaxAutoSaves);
  if (BW_CREATE_FAILED(pOperation)) return nullptr;
  // The module holds the operation until it finishes it; the queue holds it while it runs.
  if (BW_CALL_FAILED(spQueue->QueueOperation(pOperation))) {
    // After a refusal nobody takes over the reference from Create, so it is dropped here and the
    // module gets null.
    pOperation->Release();
    return nullptr;
  }
  BW_LOG(VELMORA, LVL_INFO, "Queued the save '%s' (ID %d) the module asked for.", rStrName.c_str(), nSaveID);
  return pOperation;
}

bool CPocket::SuspendServer(const ExtDateTime* pAutoResumeTime) {
  // Without a suspender there is nothing to notify, and the request counts as done.
  if (!m_spSaveSuspender) return true;
  // The cast only fits the suspender's parameter type; a null time is passed on as null.
  ExtDateTime* pTime = const_cast<ExtDateTime*>(pAutoResumeTime);
  if (!m_spSaveSuspender->SuspendPocketServer(this, pTime)) {
    BW_REPORT(ReportCallFailed, "m_spSaveSuspender->SuspendPocketServer(this, pAutoResumeTime)");
    return false;
  }
  return true;
}

bool CPocket::SetClientExitCode(int nCode) {
  // The value is written before its flag, and the getter reads the flag before the value. The
  // other setters keep the same order.
  m_nClientExitCode = nCode;
  m_bClientExitCodeSet = true;
  return true;
}

bool CPocket::SetServerExitCode(int nCode) {
  m_nServerExitCode = nCode;
  m_bServerExitCodeSet = true;
  return true;
}

bool CPocket::SetClientFailErrorCode(int nCode) {
  m_nClientFailErrorCode = nCode;
  m_bClientFailErrorCodeSet = true;
  return true;
}

bool CPocket::SetServerFailErrorCode(int nCode) {
  m_nServerFailErrorCode = nCode;
  m_bServerFailErrorCodeSet = true;
  return true;
}

bool CPocket::GetClientExitCode(int& rnCode) const {
  // A separate flag is needed because 0 is a possible exit code. While no code is set, rnCode
  // keeps the caller's value.
  if (!m_bClientExitCodeSet) return false;
  rnCode = m_nClientExitCode;
  return true;
}

bool CPocket::GetServerExitCode(int& rnCode) const {
  if (!m_bServerExitCodeSet) return false;
  rnCode = m_nServerExitCode;
  return true;
}

bool CPocket::GetClientFailErrorCode(int& rnCode) const {
  // Unlike the exit code getters, this one writes 0 when no code was set, so the caller's variable
  // is overwritten in both cases.
  rnCode = m_bClientFailErrorCodeSet ? m_nClientFailErrorCode.load() : 0;
  return m_bClientFailErrorCodeSet;
}

bool CPocket::GetServerFailErrorCode(int& rnCode) const {
  rnCode = m_bServerFailErrorCodeSet ? m_nServerFailErrorCode.load() : 0;
  return m_bServerFailErrorCodeSet;
}

// The pocket stores only a reference, so the playable is looked up anew in the product the caller
// passes, and the result belongs to that product object.
CPlayablePtr CPocket::GetPlayable(CProduct* pProduct) const {
  if (BW_IS_NULL(m_spPlayableRef)) return nullptr;
  if (BW_IS_NULL_ARG(pProduct)) return nullptr;
  return m_spPlayableRef->Resolve(pProduct);
}
