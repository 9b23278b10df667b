// CPocketServer: hosts one pocket without a window for an outside controller. It installs
// or updates the pocket's content through an authorize-install petition, loads the product
// from the content folder, creates the pocket on an operation queue of its own and starts
// the game's server; it joins and removes users, sets attributes, saves and suspends the
// game, reports every status change and error to the controller through its gateway and
// publishes the pocket information to memcache.
//
// Threads: the gateway's listen thread drives it (UpdatePocketServer, the commands, the
// publication); the petition thread writes the download status (under its mutex) and may
// set FAILED; the operation queue's worker runs the saves and the suspend; the module's
// threads ask for saves and suspends through its save suspender. The status and the gateway
// pointer are atomic. Destroy it on the thread that created the gateway, after the listen
// thread has ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "common/json/json.h"
#include "common/text/bw_string.h"
#include "common/util/velmora_operation_queue.h"
#include "core/extension/pocket_data.h"
#include "core/pocket/pocket.h"
#include "core/pocket/pocket_dispatch_message.h"
#include "core/pocket/pocket_resume_time.h"
#include "core/pocket/pocket_server_start_info.h"
#include "core/pocket/pocket_server_status.h"
#include "core/protocol/change_plan_status.h"
#include "core/protocol/librarian_petition_request_thread.h"
#include "core/protocol/librarian_user.h"
#include "core/warehouse/mem_cache_connection.h"

class CPocketServerGateway;
class CPocketServer;
class CPocketSaveSuspender_Server;
using CPocketServerPtr = std::shared_ptr<CPocketServer>;

class CPocketServer {
 public:
  static constexpr int MAX_LIBRARIAN_RETRY_COUNT = 12;
  static constexpr std::chrono::seconds TIME_REQUEST_DELAY{3};
  // Seconds a published pocket information lives in memcache.
  static constexpr int POCKET_INFO_EXPIRY = 10;

  // Empty (logged) without a librarian or when memcache at "host:port" cannot be reached.
  static CPocketServerPtr Create(CLibrarianUserPtr spLibrarian, const CBWString& rStrMemCacheAddress);
  ~CPocketServer();
  CPocketServer(const CPocketServer&) = delete;
  CPocketServer& operator=(const CPocketServer&) = delete;

  bool StartPocket(const CPocketServerStartInfo& rStartInfo);
  // One step of the download and launch sequence: at most one status change per call.
  bool UpdatePocketServer();
  bool StopPocket();
  bool SuspendPocket();
  // Queues a save; the caller releases the returned operation. Null on failure.
  CVelmoraOperation* SavePocket(int nSaveID);
  bool SavePocket();
  // Stops the game's server and ends the gateway's loop; the status stays as it is.
  bool Exit();

  bool AddUserSession(const CBWString& rStrSessionToken, const CBWString& rStrUserName);
  bool RemoveUserSession(const CBWString& rStrSessionToken);
  bool SetServerAttribute(const CBWString& rStrAttrName, const CBWString& rStrAttrValue);
  bool SetUserAttribute(const CBWString& rStrSessionToken, const CBWString& rStrAttrName,
                        const CBWString& rStrAttrValue);

  bool SetPocketExtraData(const json::Object& rExtraData);
  // Publishes the pocket information under "/pocket-info/<pocket ID>"; true without
  // publishing while INIT.
  bool UpdatePocketInfo();
  bool GetPocketInfoAsJSON(json::Object& rPocketInfo);

  bool SendError(const CBWString& rStrMessage);
  bool SendError(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
  bool SendDispatchMessage(CPocketDispatchMessagePtr spMsg);
  bool RequestSuspend(const PocketResumeTime* pAutoResumeTime);
  bool SetPocketStatus(PocketServerStatus eStatus);
  PocketServerStatus GetPocketStatus() const { return m_eStatus.load(); }

  // Refuses the module's requests from then on and waits for those under way, then ends the
  // petition thread and the operation queue's worker: the threads besides the gateway's
  // that reach this server. The gateway calls it before it lets the server go; not from a
  // module's request.
  void StopBackgroundWork();

  bool AttachGateway(CPocketServerGateway* pGateway);
  bool DetachGateway();

  // Any thread.
  CPocketPtr GetPocket() const;
  // The queue, held: StopBackgroundWork may end it and let it go at any moment, so a caller
  // keeps this reference while it queues. Empty before the pocket is made and once stopped.
  // A last reference let go on the queue's own worker ends it after that step (see
  // CVelmoraOperationQueue). Any thread.
  CVelmoraOperationQueuePtr GetOperationQueue() const;
  const CPocketServerStartInfo& GetStartInfo() const { return m_objStartInfo; }

 private:
  CPocketServer(CLibrarianUserPtr spLibrarian, const CBWString& rStrMemCacheAddress);

  bool DownloadContent();
  bool LaunchPocket();
  // Creates the pocket and starts its module server; false when anything is missing.
  bool CreateAndStartPocket();
  static bool DownloadStatusCallback(void* pContext, const CChangePlanStatus& rStatus);
  bool GetDownloadProgress(CChangePlanStatus& rStatus);
  bool SetDownloadProgress(const CChangePlanStatus& rStatus);
  // Waits for a module operation and, when it did not finish, sends the error text.
  bool FinishSessionOperation(void* pvOperation, const CBWString& rStrError);
  bool CheckReadyForSession();

  std::atomic<CPocketServerGateway*> m_pGateway{nullptr};
  CLibrarianUserPtr m_spLibrarian;
  std::shared_ptr<CPocketSaveSuspender_Server> m_spPocketSuspender;
  CMemCacheConnection m_objMemCache;
  std::atomic<PocketServerStatus> m_eStatus{POCKET_SERVER_STATUS_INIT};
  CPocketServerStartInfo m_objStartInfo;
  CLibrarianPetitionRequestThread m_objDownloadThread;
  std::mutex m_mutexDownloadStatus;
  CChangePlanStatus m_objDownloadStatus;  // guarded by m_mutexDownloadStatus
  // Written by the listen thread (and the destructor), read by the queue's worker and module
  // threads.
  mutable std::mutex m_mutexPocket;
  CPocketPtr m_spPocket;                    // guarded by m_mutexPocket
  CVelmoraOperationQueuePtr m_spOperQueue;  // guarded by m_mutexPocket
  json::Object m_jsonExtraData;
};
