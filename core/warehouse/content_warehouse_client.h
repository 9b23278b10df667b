// CContentWarehouseClient: the librarian's way to the content warehouse. One client serves
// one warehouse host and port; its request thread makes every HTTP call, one request at a
// time, in due-time order. Callers create requests, poll their state from their own
// thread and orphan them; they never wait on the network.
//
// A failed request is retried after the retry delay, during which no request is taken;
// the given number of consecutive failures fails the client for good. A 407 from the
// proxy pauses all work until SetProxyCredentials supplies credentials. The request thread
// wakes at once for a new request, for credentials and for shutdown, and tells its owner
// through the request-done notice as soon as a request has an outcome.
//
// Thread-safe as described per member; Stop ends the request thread without waiting (a
// transfer under way ends at once), and the destructor stops it and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text/bw_string.h"
#include "core/model/chunk.h"
#include "core/model/cw_product_ref.h"
#include "core/model/product.h"
#include "core/warehouse/proxy_authenticator.h"
#include "core/warehouse/proxy_credentials.h"
#include "platform/wake_event.h"

class CChangeProgress;
class CContentWarehouseClient;
class CContentWarehouseRequest;
class CCWReq_DownloadChunk;
class CCWReq_ResolveLayers;
class CCWReq_ResolveProductRef;
class CHttpConnection;
namespace platform {
class HeldFolder;
}  // namespace platform

using CContentWarehouseClientPtr = std::shared_ptr<CContentWarehouseClient>;

enum CWClientState : int {
  CWCLIENT_STATE_RUNNING = 0,
  CWCLIENT_STATE_FAILED = 1,
  CWCLIENT_STATE_SHUTTING_DOWN = 2,
};

// The client's answer to its connection's proxy questions (request thread only).
class CCWProxyAuthenticator : public CProxyAuthenticator {
 public:
  explicit CCWProxyAuthenticator(CContentWarehouseClient* pCWClient) : m_pCWClient(pCWClient) {}
  bool GetCredentials(CProxyCredentials* pProxyCredentials) override;
  bool OnAuthRequired(const CBWString& rStrProxyHost, const CBWString& rStrRealm) override;

 private:
  CContentWarehouseClient* m_pCWClient;
};

class CContentWarehouseClient {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;
  using Duration = std::chrono::microseconds;

  // Called on the request thread when a request has succeeded or failed (its state is set)
  // and when the proxy has asked for credentials.
  using RequestDoneNotice = std::function<void()>;

  // The idle request thread still wakes this often (it runs its message loop's work then).
  static constexpr Duration DEFAULT_IDLE_WAKE = std::chrono::milliseconds(50);
  // The warehouse's list of its chunk servers, one address a line.
  static constexpr const char* kDownloadLocationsPath = "/ssl-download-locations";
  // Chunks come only from servers reached through this scheme.
  static constexpr const char* kSecureScheme = "https://";
  // Whether chunks may come from this server's address; false (logged) for any other scheme.
  static bool IsSecureChunkServer(const CBWString& strServerURL);

  // Empty (reported) when the system refuses the request thread.
  static CContentWarehouseClientPtr Create(const CBWString& strHost, int nPort, bool bUseProxyResolver,
                                           bool bRequestChunkAddresses, int nMaxRetries, Duration tdRetryDelay,
                                           RequestDoneNotice fnOnRequestDone = {},
                                           Duration tdIdleWake = DEFAULT_IDLE_WAKE);
  ~CContentWarehouseClient();
  CContentWarehouseClient(const CContentWarehouseClient&) = delete;
  CContentWarehouseClient& operator=(const CContentWarehouseClient&) = delete;

  // Any thread. Each queues a request due now and returns it (the caller orphans it), or
  // null when the client no longer makes requests or the argument is null.
  CCWReq_ResolveProductRef* CreateRequestResolveProductRef(const CCWProductRef& refProduct);
  CCWReq_ResolveLayers* CreateRequestResolveLayers(const CProductPtr& spProduct);
  // The archive goes into spArchives, a folder the caller holds (CCWReq_DownloadChunk).
  CCWReq_DownloadChunk* CreateRequestDownloadChunk(const CBWString& strProductName, const CChunkPtr& spChunk,
                                                   std::shared_ptr<const platform::HeldFolder> spArchives,
                                                   CChangeProgress* pProgress);

  // Any thread, without waiting: the client makes no request any more, a transfer under way
  // ends at once and the request thread ends (the request-done notice tells when).
  void Stop();
  // Any thread: the request thread has ended, so no transfer of this client is under way
  // (also true for a client whose thread never started).
  bool HasStopped() const { return m_bThreadEnded; }

  CWClientState GetState() const { return m_eState; }
  bool NeedsProxyCredentials() const { return m_bNeedsProxyCredentials; }
  // Request thread only: whether the proxy asked for credentials during the request under
  // way. A request reads this, not NeedsProxyCredentials(), which new credentials may already
  // have cleared by the time the transfer returns.
  bool ProxyAskedDuringRequest() const { return m_bProxyAskedThisRequest; }
  bool HasProxyCredentials() const { return m_bHasProxyCredentials; }
  bool GetProxyCredentials(CProxyCredentials* pProxyCredentials);
  // Ends the proxy pause when the user name is not empty; false when no pause is on.
  bool SetProxyCredentials(const CProxyCredentials& rObjProxyCredentials);
  bool GetProxyAuthHostAndRealm(CBWString& rStrHost, CBWString& rStrRealm);
  void OnProxyAuthRequired(const CBWString& rStrProxyHost, const CBWString& rStrRealm);

  const CBWString& GetServerURL() const { return m_strServerURL; }
  bool RequestsChunkAddresses() const { return m_bRequestChunkAddresses; }

  // Request thread only (null and an ERROR elsewhere).
  CHttpConnection* GetHttpConnection();
  // Request thread only: a chunk server ("https://...") from the warehouse's list.
  bool GetChunkDownloadURL(CBWString* pStrServerURL);
  bool RequeueRequest(TimePoint timeDue, CContentWarehouseRequest* pRequest);

 private:
  CContentWarehouseClient(const CBWString& strHost, int nPort, bool bUseProxyResolver, bool bRequestChunkAddresses,
                          int nMaxRetries, Duration tdRetryDelay, RequestDoneNotice fnOnRequestDone,
                          Duration tdIdleWake);

  template <class TRequest, class... TArgs>
  TRequest* QueueNewRequest(TArgs&&... args);
  // The next request due, or null; then *pTimeWake is when the queue may next give one
  // (not later than the idle wake).
  CContentWarehouseRequest* GetNextRequest(TimePoint* pTimeWake);
  // Waits for the wake event until the time, at most; request thread only.
  void WaitUntil(TimePoint timeWake);
  void NotifyRequestDone();
  void MarkFailed();
  void ClearRequests();
  void RunRequestThread();
  void RunRequestLoop();

  std::atomic<CWClientState> m_eState{CWCLIENT_STATE_RUNNING};
  std::mutex m_mutexClient;
  CBWString m_strServerURL;
  bool m_bUseProxyResolver;
  bool m_bRequestChunkAddresses;
  int m_nMaxRetries;
  Duration m_tdRetryDelay;
  const RequestDoneNotice m_fnOnRequestDone;
  const Duration m_tdIdleWake;
  // Signalled by new requests, credentials and shutdown; drained by the request thread.
  CWakeEvent m_objWake;
  std::thread m_objRequestThread;
  // Set by the thread itself first thing, so it is right before the thread object is.
  std::atomic<std::thread::id> m_idRequestThread{};
  // Set by the thread as the last thing it does (or when it could not start).
  std::atomic<bool> m_bThreadEnded{false};
  int m_nFailureCount = 0;
  bool m_bHasNextRetry = false;  // m_timeNextRetry is a real time
  TimePoint m_timeNextRetry;
  std::multimap<TimePoint, CContentWarehouseRequest*> m_mapRequests;
  std::mutex m_mutexRequests;
  std::mutex m_mutexProxy;
  std::atomic<bool> m_bNeedsProxyCredentials{false};
  std::atomic<bool> m_bHasProxyCredentials{false};
  // Set when the proxy asked for credentials during the request under way (request thread
  // only): the shared flag above may already be cleared by new credentials when it returns.
  bool m_bProxyAskedThisRequest = false;
  CBWString m_strProxyHost;
  CBWString m_strProxyRealm;
  CProxyCredentials m_objProxyCredentials;
  CHttpConnection* m_pHttpConnection = nullptr;
  std::vector<CBWString> m_vecChunkServers;
};
