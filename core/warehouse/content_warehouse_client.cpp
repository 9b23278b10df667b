/*
 * Runs HTTP requests for other threads on one thread of its own. QueueNewRequest puts a request
 * into a multimap keyed by due time and signals the wake event; RunRequestLoop takes the earliest
 * due one, runs its MakeRequest, and then either settles it (state, OnDequeued, notice) or puts it
 * back. m_mutexClient guards the change of state against queuing and the life of the connection,
 * m_mutexRequests the queue and retry time, m_mutexProxy the proxy's host and realm. Where both of
 * the first two are held, m_mutexClient is taken first.
 */
#include "core/warehouse/content_warehouse_client.h"

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/autorelease_pool.h"
#include "common/util/random.h"
#include "core/warehouse/chromium_setup.h"
#include "core/warehouse/cw_requests.h"
#include "core/warehouse/http_connection.h"
#include "core/warehouse/http_response_handler.h"
#include "core/warehouse/lib_curl.h"
#include "platform/thread_start.h"

namespace {

using TimePoint = CContentWarehouseClient::TimePoint;

// Cut to whole microseconds, because the queue's keys and the wake times are of that type.
TimePoint Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

}  // namespace

// ---- Proxy authenticator ----

bool CCWProxyAuthenticator::GetCredentials(CProxyCredentials* pProxyCredentials) {
  if (BW_IS_NULL_ARG(pProxyCredentials)) return false;
  if (BW_IS_NULL(m_pCWClient)) return false;
  // While an answer is still awaited the stored credentials are not offered: they may be the ones
  // the proxy has just turned down.
  if (m_pCWClient->NeedsProxyCredentials() || !m_pCWClient->HasProxyCredentials()) return false;
  return m_pCWClient->GetProxyCredentials(pProxyCredentials);
}

bool CCWProxyAuthenticator::OnAuthRequired(const CBWString& rStrProxyHost, const CBWString& rStrRealm) {
  if (BW_IS_NULL(m_pCWClient)) return false;
  m_pCWClient->OnProxyAuthRequired(rStrProxyHost, rStrRealm);
  return true;
}

// ---- Construction and destruction ----

CContentWarehouseClientPtr CContentWarehouseClient::Create(const CBWString& strHost, int nPort, bool bUseProxyResolver,
                                                           bool bRequestChunkAddresses, int nMaxRetries,
                                                           Duration tdRetryDelay, RequestDoneNotice fnOnRequestDone,
                                                           Duration tdIdleWake) {
  CContentWarehouseClientPtr spClient(new CContentWarehouseClient(strHost, nPort, bUseProxyResolver,
                                                                  bRequestChunkAddresses, nMaxRetries, tdRetryDelay,
                                                                  std::move(fnOnRequestDone), tdIdleWake));
  // Without its thread the client could make no request: whoever needed it fails instead.
  if (!spClient->m_objRequestThread.joinable()) return nullptr;
  return spClient;
}

CContentWarehouseClient::CContentWarehouseClient(const CBWString& strHost, int nPort, bool bUseProxyResolver,
                                                 bool bRequestChunkAddresses, int nMaxRetries, Duration tdRetryDelay,
                                                 RequestDoneNotice fnOnRequestDone, Duration tdIdleWake)
    : m_strServerURL(CBWString::FormatString("http://%s:%d", strHost.c_str(), nPort)),
      m_bUseProxyResolver(bUseProxyResolver),
      m_bRequestChunkAddresses(bRequestChunkAddresses),
      m_nMaxRetries(nMaxRetries),
      m_tdRetryDelay(tdRetryDelay),
      m_fnOnRequestDone(std::move(fnOnRequestDone)),
      m_tdIdleWake(tdIdleWake) {
  // Last: the thread sees a complete client.
  std::string strError;
  const auto fnThread = [this] {
    RunRequestThread();
    // Set before the notice, so that an owner who checks HasStopped from the notice already finds
    // it true.
    m_bThreadEnded = true;
    NotifyRequestDone();
  };
  if (!platform::StartThread(m_objRequestThread, fnThread, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start the content warehouse request thread: %s", strError.c_str());
    m_eState = CWCLIENT_STATE_FAILED;
    m_bThreadEnded = true;
  }
}

CContentWarehouseClient::~CContentWarehouseClient() {
  Stop();
  // Joining comes before any member is destroyed, since the thread uses the queue, the wake event
  // and the mutexes to its end.
  if (m_objRequestThread.joinable()) m_objRequestThread.join();
  // A thread that ended early (no networking) leaves its queue behind.
  ClearRequests();
}

void CContentWarehouseClient::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutexClient);
    CWClientState eRunning = CWCLIENT_STATE_RUNNING;
    // Only RUNNING turns into SHUTTING_DOWN: a client that has already FAILED keeps that state,
    // and a second Stop changes nothing.
    m_eState.compare_exchange_strong(eRunning, CWCLIENT_STATE_SHUTTING_DOWN);
    // The connection lives on the request thread's stack. The mutex keeps it alive here, as the
    // loop clears this pointer under the same mutex before the connection goes.
    if (m_pHttpConnection != nullptr) m_pHttpConnection->SetShutdown();
  }
  m_objWake.Signal();
}

// ---- Creating requests ----

template <class TRequest, class... TArgs>
TRequest* CContentWarehouseClient::QueueNewRequest(TArgs&&... args) {
  // Held from the state check until the request is in the map. MarkFailed changes the state under
  // this mutex and empties the map afterwards, so a request either gets in early enough to be
  // failed there or is refused here; none is left behind PENDING.
  std::lock_guard<std::mutex> lockClient(m_mutexClient);
  if (m_eState != CWCLIENT_STATE_RUNNING) {
    BW_LOG_ERROR(VELMORA, "Content warehouse is no longer making requests.");
    return nullptr;
  }
  std::lock_guard<std::mutex> lockRequests(m_mutexRequests);
  TRequest* pRequest = new TRequest(this, std::forward<TArgs>(args)...);
  if (BW_CREATE_FAILED(pRequest)) return nullptr;
  m_mapRequests.emplace(Now(), pRequest);
  m_objWake.Signal();
  // The request thread may finish the request before the caller sees this pointer. It stays valid
  // all the same, because deletion also waits for the caller's Orphan.
  return pRequest;
}

CCWReq_ResolveProductRef* CContentWarehouseClient::CreateRequestResolveProductRef(const CCWProductRef& refProduct) {
  return QueueNewRequest<CCWReq_ResolveProductRef>(refProduct);
}

CCWReq_ResolveLayers* CContentWarehouseClient::CreateRequestResolveLayers(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return nullptr;
  return QueueNewRequest<CCWReq_ResolveLayers>(spProduct);
}

CCWReq_DownloadChunk* CContentWarehouseClient::CreateRequestDownloadChunk(
    const CBWString& strProductName, const CChunkPtr& spChunk, std::shared_ptr<const platform::HeldFolder> spArchives,
    CChangeProgress* pProgress) {
  if (BW_IS_NULL_ARG(spChunk)) return nullptr;
  if (BW_IS_NULL_ARG(spArchives)) return nullptr;
  return QueueNewRequest<CCWReq_DownloadChunk>(strProductName, spChunk, std::move(spArchives), pProgress);
}

// ---- Proxy credentials ----

bool CContentWarehouseClient::GetProxyCredentials(CProxyCredentials* pProxyCredentials) {
  if (BW_IS_NULL_ARG(pProxyCredentials)) return false;
  pProxyCredentials->Copy(m_objProxyCredentials);
  return true;
}

bool CContentWarehouseClient::SetProxyCredentials(const CProxyCredentials& rObjProxyCredentials) {
  if (!m_bNeedsProxyCredentials) {
    BW_REPORT(ReportCheckFailed, "m_bNeedsProxyCredentials");
    BW_LOG_ERROR(VELMORA, "Didn't need proxy credentials.");
    return false;
  }
  if (!rObjProxyCredentials.m_strUsername.empty()) {
    // The request thread is paused and reads the credentials only after the flag clears.
    m_objProxyCredentials.Copy(rObjProxyCredentials);
    // Set before the other flag clears: once the pause is seen to be over, GetCredentials must
    // find credentials present.
    m_bHasProxyCredentials = true;
    m_bNeedsProxyCredentials = false;
    m_objWake.Signal();
  }
  return true;
}

bool CContentWarehouseClient::GetProxyAuthHostAndRealm(CBWString& rStrHost, CBWString& rStrRealm) {
  std::lock_guard<std::mutex> lock(m_mutexProxy);
  rStrHost = m_strProxyHost;
  rStrRealm = m_strProxyRealm;
  return true;
}

// Runs on the request thread, inside a transfer. The pause flag is set last, so whoever sees it
// and then asks for host and realm gets those of this question and not of an earlier one.
void CContentWarehouseClient::OnProxyAuthRequired(const CBWString& rStrProxyHost, const CBWString& rStrRealm) {
  std::lock_guard<std::mutex> lock(m_mutexProxy);
  m_strProxyHost = rStrProxyHost;
  m_strProxyRealm = rStrRealm;
  m_bProxyAskedThisRequest = true;
  m_bNeedsProxyCredentials = true;
}

// ---- Request thread ----

CHttpConnection* CContentWarehouseClient::GetHttpConnection() {
  if (std::this_thread::get_id() != m_idRequestThread.load()) {
    BW_LOG_ERROR(VELMORA, "Tried to get the HTTP connection outside of the request thread.");
    return nullptr;
  }
  return m_pHttpConnection;
}

bool CContentWarehouseClient::IsSecureChunkServer(const CBWString& strServerURL) {
  if (strServerURL.StartsWith(kSecureScheme)) return true;
  BW_LOG_WARN(VELMORA, "Ignoring non-secure chunk server: %s", strServerURL.c_str());
  return false;
}

bool CContentWarehouseClient::GetChunkDownloadURL(CBWString* pStrServerURL) {
  if (BW_IS_NULL_ARG(pStrServerURL)) return false;
  // The list is fetched once and kept for the client's life. A list that came out empty is not
  // kept as an answer: the next call asks the warehouse again.
  if (m_vecChunkServers.empty()) {
    CHttpConnection* pHttpConnection = GetHttpConnection();
    if (BW_IS_NULL(pHttpConnection)) return false;
    CBWString strResponse;
    if (BW_CALL_FAILED(pHttpConnection->MakeRequestForString(CHttpConnection::METHOD_GET, m_strServerURL,
                                                             kDownloadLocationsPath, CBWString(),
                                                             kReplyLimitDownloadLocations, &strResponse)))
      return false;
    for (const CBWString& strLine : strResponse.TrimWhitespace().Split("\n")) {
      if (IsSecureChunkServer(strLine)) m_vecChunkServers.push_back(strLine);
    }
  }
  if (m_vecChunkServers.empty()) {
    BW_LOG_ERROR(VELMORA, "No chunk servers were found to download from.");
    return false;
  }
  CRandom objRandom;
  objRandom.Seed(static_cast<uint32_t>(std::time(nullptr)));
  // Both ends count as possible picks, hence the minus one: with three servers the index is 0, 1
  // or 2.
  const int nIndex = objRandom.GenerateIntRange(0, static_cast<int>(m_vecChunkServers.size()) - 1);
  *pStrServerURL = m_vecChunkServers[static_cast<size_t>(nIndex)];
  return true;
}

// Does not signal the wake event: the loop looks at the queue again on its next pass anyway. The
// request was never told it left the queue, so no OnDequeued may come between taking it out and
// putting it back.
bool CContentWarehouseClient::RequeueRequest(TimePoint timeDue, CContentWarehouseRequest* pRequest) {
  if (BW_IS_NULL_ARG(pRequest)) return false;
  std::lock_guard<std::mutex> lock(m_mutexRequests);
  m_mapRequests.emplace(timeDue, pRequest);
  return true;
}

CContentWarehouseRequest* CContentWarehouseClient::GetNextRequest(TimePoint* pTimeWake) {
  std::lock_guard<std::mutex> lock(m_mutexRequests);
  const TimePoint timeNow = Now();
  *pTimeWake = timeNow + m_tdIdleWake;
  if (m_mapRequests.empty()) return nullptr;
  // The delay after a failure holds back the whole queue. With a delay of 5 s and a failure at
  // second 10, a request queued at second 12 waits until 15, then goes ahead of the failed one,
  // which is due at 15. The flag is never reset; once the time has passed, the comparison lets
  // requests through.
  if (m_bHasNextRetry && timeNow < m_timeNextRetry) {
    *pTimeWake = std::min(*pTimeWake, m_timeNextRetry);
    return nullptr;
  }
  // The map is sorted by due time, so if its first entry is not due, none is. Requests with equal
  // times keep the order in which they were added.
  auto it = m_mapRequests.begin();
  if (it->first > timeNow) {
    *pTimeWake = std::min(*pTimeWake, it->first);
    return nullptr;
  }
  CContentWarehouseRequest* pRequest = it->second;
  // Leaving the map is not yet a release: the caller now has to requeue the request or call
  // OnDequeued on it, or it is never deleted.
  m_mapRequests.erase(it);
  return pRequest;
}

void CContentWarehouseClient::WaitUntil(TimePoint timeWake) {
  const Duration tdLeft = timeWake - Now();
  if (tdLeft > Duration::zero()) m_objWake.WaitFor(tdLeft);
}

void CContentWarehouseClient::NotifyRequestDone() {
  if (m_fnOnRequestDone) m_fnOnRequestDone();
}

// Ends the client for good and fails what is still queued. The request being tried is not in the
// map at that moment, so the loop settles it itself.
void CContentWarehouseClient::MarkFailed() {
  {
    std::lock_guard<std::mutex> lock(m_mutexClient);
    m_eState = CWCLIENT_STATE_FAILED;
  }
  std::lock_guard<std::mutex> lock(m_mutexRequests);
  for (auto& [timeDue, pRequest] : m_mapRequests) {
    if (BW_IS_NULL(pRequest)) continue;
    // The state goes first: OnDequeued deletes a request that its creator has already orphaned.
    pRequest->SetRequestState(CWREQUEST_STATE_FAILED);
    pRequest->OnDequeued();
  }
  m_mapRequests.clear();
}

// Unlike MarkFailed this leaves the requests' states alone: after a Stop they stay PENDING, and
// the creator learns of the end from the client.
void CContentWarehouseClient::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_mutexRequests);
  for (auto& [timeDue, pRequest] : m_mapRequests) {
    if (pRequest != nullptr) pRequest->OnDequeued();
  }
  m_mapRequests.clear();
}

void CContentWarehouseClient::RunRequestThread() {
  m_idRequestThread = std::this_thread::get_id();
  void* pPool = CreateAutoreleasePool();
  if (m_bUseProxyResolver) {
    // Without networking no request can ever be made: fail the client, so creators see
    // FAILED instead of waiting on requests that stay PENDING.
    if (BW_CALL_FAILED(CLibCurl::IncUseCount())) {
      MarkFailed();
      if (pPool != nullptr) DestroyAutoreleasePool(pPool);
      return;
    }
    if (BW_CALL_FAILED(CChromiumSetup::InitThread())) {
      // The use count was already raised above, so this way out has to give it back.
      CLibCurl::DecUseCount();
      MarkFailed();
      if (pPool != nullptr) DestroyAutoreleasePool(pPool);
      return;
    }
  }

  RunRequestLoop();

  ClearRequests();
  if (m_bUseProxyResolver) {
    BW_CALL_FAILED(CChromiumSetup::CleanupThread());
    BW_CALL_FAILED(CLibCurl::DecUseCount());
  }
  if (pPool != nullptr) DestroyAutoreleasePool(pPool);
}

void CContentWarehouseClient::RunRequestLoop() {
  // Declared before the connection, which is given its address, and therefore destroyed after it.
  CCWProxyAuthenticator objProxyAuthenticator(this);
  CHttpConnection objHttpConnection(&objProxyAuthenticator, m_bUseProxyResolver);
  {
    std::lock_guard<std::mutex> lock(m_mutexClient);
    m_pHttpConnection = &objHttpConnection;
    // Shutdown may have begun before the connection existed.
    if (m_eState != CWCLIENT_STATE_RUNNING) objHttpConnection.SetShutdown();
  }
  m_nFailureCount = 0;

  while (m_eState == CWCLIENT_STATE_RUNNING) {
    // Drained before the queue is looked at: a request queued from here on ends the wait.
    m_objWake.Drain();
    BW_CALL_FAILED(CChromiumSetup::PollThread());
    // No request is taken during the pause, but the loop keeps turning at the idle interval, so
    // shutdown and the polling above still get their turn.
    if (m_bNeedsProxyCredentials) {
      WaitUntil(Now() + m_tdIdleWake);
      continue;
    }
    TimePoint timeWake;
    CContentWarehouseRequest* pRequest = GetNextRequest(&timeWake);
    if (pRequest == nullptr) {
      WaitUntil(timeWake);
      continue;
    }
    if (pRequest->IsOrphaned()) {
      // The creator has let go, so this deletes the request without a call to the network.
      pRequest->OnDequeued();
      continue;
    }
    m_bProxyAskedThisRequest = false;
    pRequest->ForgetFailure();
    const bool bResult = pRequest->MakeRequest(this);
    // True here does not mean done: the proxy's question ended the try. The request goes back
    // unsettled and the failure count stays as it is.
    if (bResult && ProxyAskedDuringRequest()) {
      // The owner shows the proxy's question at once.
      NotifyRequestDone();
      if (BW_CALL_FAILED(RequeueRequest(Now(), pRequest))) continue;
    } else if (bResult) {
      m_nFailureCount = 0;
      pRequest->SetRequestState(CWREQUEST_STATE_SUCCEEDED);
      pRequest->OnDequeued();
      NotifyRequestDone();
    } else if (pRequest->HasFailedForGood()) {
      // Another try would fail the same way: the request fails at once and the others go on.
      pRequest->SetRequestState(CWREQUEST_STATE_FAILED);
      pRequest->OnDequeued();
      NotifyRequestDone();
    } else {
      BW_REPORT(ReportCallFailed, "pRequest->MakeRequest(this)");
      // Counted across requests, and set back by a success. With a maximum of 3, the first and
      // second failures in a row are put back for later and the third fails the client.
      ++m_nFailureCount;
      if (m_nFailureCount >= m_nMaxRetries) {
        // The client fails before the request shows it: whoever sees the request failed
        // finds the client no longer making requests.
        MarkFailed();
        pRequest->SetRequestState(CWREQUEST_STATE_FAILED);
        pRequest->OnDequeued();
        NotifyRequestDone();
      } else {
        const TimePoint timeNextRetry = Now() + m_tdRetryDelay;
        {
          std::lock_guard<std::mutex> lock(m_mutexRequests);
          m_timeNextRetry = timeNextRetry;
          m_bHasNextRetry = true;
        }
        BW_CALL_FAILED(RequeueRequest(timeNextRetry, pRequest));
      }
    }
  }

  // Declared after the connection, so the lock is released before the connection is destroyed; by
  // then Stop finds null.
  std::lock_guard<std::mutex> lock(m_mutexClient);
  m_pHttpConnection = nullptr;
}
