/*
 * Downloads an update description for a browser page and lets a librarian thread check or carry
 * out the update it describes. Stream data goes into m_objVUDLoader; when that has the whole
 * description, StartLibrarianThread builds a status request and an authorize request and starts
 * the thread with one of them. The thread's reports are copied into m_objStatus under
 * m_mutexStatus, and the getters that scripts reach through the API read them from there.
 * StartUpdate moves a running thread from the status request to the authorize request, or, when
 * called earlier, makes the thread begin with the latter.
 */
#include "apps/plugin/velmora_update_playable.h"

#include <algorithm>
#include <climits>

#include "apps/plugin/player_version.h"
#include "apps/plugin/velmora_player.h"
#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/model/cw_product_ref.h"
#include "core/warehouse/cw_connect_data.h"
#include "core/warehouse/proxy_credentials.h"
#include "platform/plugin/plugin_event_map.h"

namespace {

constexpr size_t kStreamBufferSize = 131072;
constexpr auto kPollInterval = std::chrono::seconds(1);

}  // namespace

VelmoraUpdatePlayable::~VelmoraUpdatePlayable() {
  // The thread reports to this object through a raw pointer, so it has to stop before any member
  // goes away.
  m_objLibrarianThread.Stop();
  m_pJSObject = nullptr;
  m_rootJSAPI.reset();
  if (m_host) m_host->freeRetainedObjects();
}

bool VelmoraUpdatePlayable::HandleEvent(FB::PluginEvent* pEvent, FB::PluginEventSource* pSource) {
  using Self = VelmoraUpdatePlayable;
  static const FB::PluginEventMap<Self> kEventMap{
      FB::OnEvent(&Self::onMouseDown),       FB::OnEvent(&Self::onMouseUp),
      FB::OnEvent(&Self::onMouseMove),       FB::OnEvent(&Self::onWindowAttached),
      FB::OnEvent(&Self::onWindowDetached),  FB::OnEvent(&Self::onStreamAttached),
      FB::OnEvent(&Self::onStreamDetached),  FB::OnEvent(&Self::onStreamCreated),
      FB::OnEvent(&Self::onStreamDestroyed), FB::OnEvent(&Self::onStreamFailedOpen),
      FB::OnEvent(&Self::onStreamOpened),    FB::OnEvent(&Self::onStreamDataArrived),
      FB::OnEvent(&Self::onStreamCompleted),
  };
  return kEventMap.Dispatch(*this, pEvent, pSource);
}

FB::JSAPIPtr VelmoraUpdatePlayable::createJSAPI() {
  auto spAPI =
      std::make_shared<VelmoraUpdatePlayableAPI>(FB::ptr_cast<VelmoraUpdatePlayable>(shared_from_this()), m_host);
  // A bare pointer that owns nothing: the API object lives as long as the shared pointer returned
  // here and its copies.
  m_pJSObject = spAPI.get();
  return spAPI;
}

bool VelmoraUpdatePlayable::onWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) {
  if (BW_CALL_FAILED(Initialize())) return false;
  return true;
}

// Starts the single download of this page. A value of "data" that is not text, or a stream already
// held, makes it fail with nothing changed.
bool VelmoraUpdatePlayable::Initialize() {
  std::string strURL;
  try {
    strURL = getParam("data").convert_cast<std::string>();
  } catch (const FB::bad_variant_cast& e) {
    BW_LOG_ERROR(SPL, "Caught exception: %s", e.what());
    return false;
  }
  if (m_spBrowserStream) return false;
  BW_LOG_INFO(SPL, "Downloading VUD from: %s", strURL.c_str());
  FB::BrowserStreamPtr spBrowserStream;
  if (m_host) spBrowserStream = m_host->createStream(strURL, shared_from_this(), true, false, kStreamBufferSize);
  if (BW_CREATE_FAILED(spBrowserStream)) return false;
  m_spBrowserStream = spBrowserStream;
  // Kept because the loader is started only with the first chunk of data, and it needs the address
  // then.
  m_strStreamURL = CBWString::FromAscii(strURL.c_str());
  return true;
}

// Feeds each chunk to the loader until the description is whole, then starts the librarian thread.
// The end of the download is recognised by the parser's result, not by the stream's completion
// event.
bool VelmoraUpdatePlayable::onStreamDataArrived(FB::StreamDataArrivedEvent* pEvent, FB::BrowserStream* pStream) {
  // Done once, with the first chunk. The flag is set only after success, so if the start fails,
  // the next chunk tries it again.
  if (!m_bLoadStarted) {
    // A length the reader's counters cannot hold is treated as not announced.
    const size_t nLength = pStream->getLength();
    // For example, 3000000000 is above INT_MAX (2147483647) and is passed on as 0.
    const int nStreamLength = nLength > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(nLength);
    if (!m_objVUDLoader.StartIncrementalLoad(m_strStreamURL, nStreamLength)) {
      BW_REPORT(ReportCallFailed, "m_objVUDLoader.StartIncrementalLoad(m_strStreamURL, nStreamLength)");
      return false;
    }
    m_bLoadStarted = true;
  }
  if (m_bVUDParsed) {
    BW_LOG_INFO(SPL, "We've already parsed a stream, ignoring this one...");
    return false;
  }
  // Checked before the casts to int below, which could not hold such a position or length.
  if (pEvent->getLength() > static_cast<size_t>(INT_MAX) || pEvent->getDataPosition() > static_cast<size_t>(INT_MAX)) {
    BW_REPORT(ReportCheckFailed, "eResult != CVUDLoader::PARSE_FAILED");
    return false;
  }
  const CVUDLoader::ParseResult eResult = m_objVUDLoader.ParseData(
      pEvent->getData(), static_cast<int>(pEvent->getDataPosition()), static_cast<int>(pEvent->getLength()));
  // More data is needed; the next chunk continues the parse.
  if (eResult == CVUDLoader::PARSE_INCOMPLETE) return true;
  if (BW_CHECK_FAILED(eResult != CVUDLoader::PARSE_FAILED)) return false;
  BW_LOG_INFO(SPL, "Finished reading a stream!  Yay!");
  if (BW_IS_NULL(m_objVUDLoader.GetVUDDesc())) return false;
  // Set before the thread is started, so further chunks are ignored even if that start fails.
  m_bVUDParsed = true;
  if (BW_CALL_FAILED(StartLibrarianThread())) return false;
  return true;
}

// Needs a parsed description, which supplies the product pointer, the server and the port. The
// port comes as text, and one that does not convert to a number ends the start before any request
// is made.
bool VelmoraUpdatePlayable::StartLibrarianThread() {
  const CVUDDescPtr spUpdateDesc = m_objVUDLoader.GetVUDDesc();
  if (BW_IS_NULL(spUpdateDesc)) return false;
  const CCWProductRef objProductRef(CCWProductRef::REF_TYPE_POINTER, spUpdateDesc->GetPointer(), -1, -1, -1);
  int nCWPort = 0;
  if (BW_CALL_FAILED(CInt::FromString(spUpdateDesc->GetCWPort(), nCWPort))) return false;
  const CCWConnectData objConnectData(spUpdateDesc->GetCWServer(), nCWPort, CProxyCredentials());
  m_spLibrarian = CLibrarianUser::CreateForClient(-1);
  m_spStatusRequest = CLibrarianReq_StatusOfInstallCWProductRef::Create(objProductRef, objConnectData);
  // Created even when only the status is wanted at first, because StartUpdate later restarts the
  // thread with this same request.
  m_spAuthorizeRequest = CLibrarianReq_AuthorizeInstallCWProductRef::Create(objProductRef, objConnectData, false);
  if (BW_CREATE_FAILED(m_spLibrarian)) return false;
  if (BW_CREATE_FAILED(m_spStatusRequest)) return false;
  if (BW_CREATE_FAILED(m_spAuthorizeRequest)) return false;
  // The page may already have called startUpdating during the download; in that case the thread
  // goes straight to the authorize request.
  const CLibrarianReq_PetitionPtr spRequest =
      m_bStartUpdating ? CLibrarianReq_PetitionPtr(m_spAuthorizeRequest) : CLibrarianReq_PetitionPtr(m_spStatusRequest);
  // The context is passed as a void pointer and cast back to VelmoraUpdatePlayable in the
  // callback, so it has to be exactly this type.
  if (!m_objLibrarianThread.Start(m_spLibrarian, spRequest, &VelmoraUpdatePlayable::ChangePlanStatusCallback, this, 0,
                                  kPollInterval)) {
    BW_REPORT(ReportCallFailed,
              "m_objLibrarianThread.Start(m_spLibrarian, spRequest, "
              "&VelmoraUpdatePlayable::ChangePlanStatusCallback, this)");
    return false;
  }
  return true;
}

// Static so that it can serve as a plain function pointer; the object comes in as the context. The
// whole status is copied under the lock, so a getter never sees one half written.
bool VelmoraUpdatePlayable::ChangePlanStatusCallback(void* pContext, const CChangePlanStatus& rStatus) {
  auto* pUpdatePlugin = static_cast<VelmoraUpdatePlayable*>(pContext);
  if (BW_IS_NULL_ARG(pUpdatePlugin)) return false;
  std::lock_guard<std::mutex> lock(pUpdatePlugin->m_mutexStatus);
  pUpdatePlugin->m_objStatus = rStatus;
  return true;
}

// Once updating has been asked for, a repeated call just returns true. Before the thread runs,
// only the wish is noted, and StartLibrarianThread acts on it. With the thread already running, it
// is restarted with the authorize request.
bool VelmoraUpdatePlayable::StartUpdate() {
  if (m_bStartUpdating || !m_objLibrarianThread.IsStarted()) {
    m_bStartUpdating = true;
    return true;
  }
  if (BW_IS_NULL(m_spLibrarian)) return false;
  if (BW_IS_NULL(m_spAuthorizeRequest)) return false;
  // The same thread object is used for both requests, so the status polling has to end before the
  // authorize request can start.
  if (BW_CALL_FAILED(m_objLibrarianThread.Stop())) return false;
  if (!m_objLibrarianThread.Start(m_spLibrarian, m_spAuthorizeRequest, &VelmoraUpdatePlayable::ChangePlanStatusCallback,
                                  this, 0, kPollInterval)) {
    BW_REPORT(ReportCallFailed,
              "m_objLibrarianThread.Start(m_spLibrarian, m_spAuthorizeRequest, "
              "&VelmoraUpdatePlayable::ChangePlanStatusCallback, this)");
    return false;
  }
  m_bStartUpdating = true;
  return true;
}

// Any state but finished counts as needing an update, including the unknown state before the first
// report and an error. The answer therefore tells something only once IsReady is true.
bool VelmoraUpdatePlayable::ShouldUpdate() {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  return m_objStatus.GetState() != CHANGE_STATE_FINISHED;
}

// Needs both the parsed description and a first report with a known state. An error is a known
// state, so a failed check also counts as ready.
bool VelmoraUpdatePlayable::IsReady() {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  return m_bVUDParsed && m_objStatus.GetState() != CHANGE_STATE_UNKNOWN;
}

bool VelmoraUpdatePlayable::HasFinished() {
  if (!m_bVUDParsed) return false;
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  return m_objStatus.GetState() == CHANGE_STATE_FINISHED;
}

// Reads the same state as HasFinished, so for one status at most one of the two is true.
bool VelmoraUpdatePlayable::HasErrors() {
  if (!m_bVUDParsed) return false;
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  return m_objStatus.GetState() == CHANGE_STATE_ERROR;
}

bool VelmoraUpdatePlayable::GetChangeCost(CChangeCost& rCost) {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  rCost = m_objStatus.GetCost();
  return true;
}

// Each counter is limited to its own cost: 120 bytes downloaded of 100 planned are given as 100.
// Limiting them one by one keeps an excess in one from hiding work still open in another. The
// limits are applied to the caller's copy; the stored status stays as reported.
bool VelmoraUpdatePlayable::GetChangeProgress(CChangeProgress& rProgress) {
  std::lock_guard<std::mutex> lock(m_mutexStatus);
  rProgress = m_objStatus.GetProgress();
  const CChangeCost& rCost = m_objStatus.GetCost();
  rProgress.m_uBytesDownloaded = std::min(rProgress.m_uBytesDownloaded.load(), rCost.m_uBytesToDownload);
  rProgress.m_uBytesInstalled = std::min(rProgress.m_uBytesInstalled.load(), rCost.m_uBytesToInstall);
  rProgress.m_uBytesUninstalled = std::min(rProgress.m_uBytesUninstalled.load(), rCost.m_uBytesToUninstall);
  return true;
}

// Gives one percentage over downloading, installing and uninstalling together. With costs of 1000,
// 500 and 0 and progress of 600, 150 and 0, it is 750 * 100 / 1500 = 50. The value never goes
// down: if a later report works out at 40, 50 is still returned.
unsigned int VelmoraUpdatePlayable::GetProgressPercent() {
  // Before the first known status there is nothing to compute, so the last value shown is
  // repeated.
  if (!IsReady()) return m_uProgressShown;
  if (HasFinished()) return m_uProgressShown = 100;
  CChangeCost objCost;
  CChangeProgress objProgress;
  // Cost and progress are read under two separate locks, and a new report can come between them.
  // The limit of 100 below also covers a progress that belongs to a larger cost.
  GetChangeCost(objCost);
  GetChangeProgress(objProgress);
  const uint64_t uTotal = objCost.m_uBytesToDownload + objCost.m_uBytesToInstall + objCost.m_uBytesToUninstall;
  // With no work listed the division below would be by zero.
  if (uTotal == 0) return m_uProgressShown;
  const uint64_t uDone =
      objProgress.m_uBytesDownloaded + objProgress.m_uBytesInstalled + objProgress.m_uBytesUninstalled;
  // The division rounds down, so 999 of 1000 bytes gives 99.
  const unsigned int uPercent = static_cast<unsigned int>(std::min<uint64_t>(uDone * 100 / uTotal, 100));
  m_uProgressShown = std::max(m_uProgressShown, uPercent);
  return m_uProgressShown;
}

VelmoraUpdatePlayableAPI::VelmoraUpdatePlayableAPI(std::weak_ptr<VelmoraUpdatePlayable> wpPlugin,
                                                   FB::BrowserHostPtr spHost)
    : m_wpPlugin(std::move(wpPlugin)), m_spHost(std::move(spHost)) {
  using Self = VelmoraUpdatePlayableAPI;
  // Each string is the name a script uses. The methods that need the page lock the weak pointer
  // for the length of the call; once the page has gone they answer false or 0.
  registerMethod("isPlayerVersionSupported", FB::make_method(this, &Self::Method_isPlayerVersionSupported));
  registerMethod("getPlayerVersion", FB::make_method(this, &Self::Method_getPlayerVersion));
  registerMethod("isReady", FB::make_method(this, &Self::Method_isReady));
  registerMethod("shouldUpdate", FB::make_method(this, &Self::Method_shouldUpdate));
  registerMethod("startUpdating", FB::make_method(this, &Self::Method_startUpdating));
  registerMethod("getProgress", FB::make_method(this, &Self::Method_getProgress));
  registerMethod("getBytesToDownload", FB::make_method(this, &Self::Method_getBytesToDownload));
  registerMethod("getBytesToInstall", FB::make_method(this, &Self::Method_getBytesToInstall));
  registerMethod("getBytesDownloaded", FB::make_method(this, &Self::Method_getBytesDownloaded));
  registerMethod("getBytesInstalled", FB::make_method(this, &Self::Method_getBytesInstalled));
  registerMethod("hasFinished", FB::make_method(this, &Self::Method_hasFinished));
  registerMethod("hasErrors", FB::make_method(this, &Self::Method_hasErrors));
}

// Like Method_getPlayerVersion, this works without the page object.
bool VelmoraUpdatePlayableAPI::Method_isPlayerVersionSupported(const std::string& strRequired) {
  return IsPlayerVersionSupported(strRequired);
}

std::string VelmoraUpdatePlayableAPI::Method_getPlayerVersion() { return g_szPlayerVersion; }

bool VelmoraUpdatePlayableAPI::Method_isReady() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return false;
  return spPlugin->IsReady();
}

bool VelmoraUpdatePlayableAPI::Method_shouldUpdate() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return false;
  return spPlugin->ShouldUpdate();
}

bool VelmoraUpdatePlayableAPI::Method_startUpdating() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) {
    BW_LOG_WARN(SPL, "startUpdating called after its page object went away; nothing will be updated.");
    return false;
  }
  // True means that the update was started or noted for later, not that it is done; hasFinished
  // and hasErrors tell how it ends.
  if (BW_CALL_FAILED(spPlugin->StartUpdate())) return false;
  return true;
}

// A 0 can mean that no progress has been made yet or that the page object has gone.
unsigned int VelmoraUpdatePlayableAPI::Method_getProgress() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return 0;
  return spPlugin->GetProgressPercent();
}

unsigned int VelmoraUpdatePlayableAPI::Method_getBytesToDownload() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return 0;
  CChangeCost objCost;
  spPlugin->GetChangeCost(objCost);
  return static_cast<unsigned int>(objCost.m_uBytesToDownload);
}

unsigned int VelmoraUpdatePlayableAPI::Method_getBytesToInstall() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return 0;
  CChangeCost objCost;
  spPlugin->GetChangeCost(objCost);
  return static_cast<unsigned int>(objCost.m_uBytesToInstall);
}

unsigned int VelmoraUpdatePlayableAPI::Method_getBytesDownloaded() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return 0;
  CChangeProgress objProgress;
  // The count arrives already limited to the planned download size, so the script gets no more
  // than the cost in that same status.
  spPlugin->GetChangeProgress(objProgress);
  return static_cast<unsigned int>(objProgress.m_uBytesDownloaded);
}

unsigned int VelmoraUpdatePlayableAPI::Method_getBytesInstalled() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return 0;
  CChangeProgress objProgress;
  spPlugin->GetChangeProgress(objProgress);
  return static_cast<unsigned int>(objProgress.m_uBytesInstalled);
}

// False covers several cases: the description is not parsed yet, the work is still going on, it
// failed, or the page has gone. A script that waits for the end has to ask hasErrors as well.
bool VelmoraUpdatePlayableAPI::Method_hasFinished() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return false;
  return spPlugin->HasFinished();
}

bool VelmoraUpdatePlayableAPI::Method_hasErrors() {
  const std::shared_ptr<VelmoraUpdatePlayable> spPlugin = m_wpPlugin.lock();
  if (BW_IS_NULL(spPlugin)) return false;
  return spPlugin->HasErrors();
}
