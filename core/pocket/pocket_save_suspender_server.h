// CPocketSaveSuspender_Server: the pocket server's hook for its pocket's module requests: a
// save request becomes a pocket-server save, a suspend request a "request_suspend" to the
// controller. Requests from another pocket, or after the server let it go, are refused at
// once.
//
// Threads: called from whichever thread the module calls from. The pocket holds this hook
// and may outlive the server, so the hook does not own the server: the server lets it go
// (DetachServer) before anything a request reaches goes, and that waits for the requests
// under way.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/pocket/pocket.h"

class CPocketServer;

class CPocketSaveSuspender_Server : public CPocketSaveSuspender {
 public:
  // Empty (reported) for a null server.
  static std::shared_ptr<CPocketSaveSuspender_Server> Create(CPocketServer* pPocketServer);
  explicit CPocketSaveSuspender_Server(CPocketServer* pPocketServer) : m_pPocketServer(pPocketServer) {}

  // The type, name, description and auto-save limit are not used: every pocket-server save
  // is a save named after the pocket ID.
  CVelmoraOperation* SavePocketServer(CPocket* pPocket, PlayableType eType, const CBWString& rStrName,
                                      const CBWString& rStrDesc, int nSaveID, int nMaxAutoSaves) override;
  // A resume time outside the calendar is refused (false).
  bool SuspendPocketServer(CPocket* pPocket, ExtDateTime* pAutoResumeTime) override;

  // Refuses every later request and waits for those under way to return. Blocks while a
  // request runs (a save is queued, a message handed to the gateway: nothing that waits for
  // the caller), so never call it from within a module's request.
  void DetachServer();

 private:
  // A request under way: holds the server (null when the pocket is not the server's or the
  // server went) until it ends.
  class CRequest {
   public:
    CRequest(CPocketSaveSuspender_Server& rSuspender, CPocket* pPocket);
    ~CRequest();
    CRequest(const CRequest&) = delete;
    CRequest& operator=(const CRequest&) = delete;
    CPocketServer* Server() const { return m_pPocketServer; }

   private:
    // Counts the request as ended (once) and forgets the server.
    void End();

    CPocketSaveSuspender_Server& m_rSuspender;
    CPocketServer* m_pPocketServer = nullptr;
  };

  std::mutex m_mutex;
  std::condition_variable m_cvNoRequests;
  CPocketServer* m_pPocketServer;  // guarded by m_mutex; null once detached
  int m_nRequests = 0;             // requests under way; guarded by m_mutex
};
