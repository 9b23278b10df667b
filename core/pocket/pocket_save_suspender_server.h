// CPocketSaveSuspender_Server: the pocket server's hook for its pocket's module requests: a
// save request becomes a pocket-server save, a suspend request a "request_suspend" to the
// controller. Requests from another pocket, or after the server is gone, are refused.
// Called from whichever thread the module calls from; the server detaches it on its way out.
#pragma once

#include <atomic>
#include <memory>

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

  void DetachServer() { m_pPocketServer = nullptr; }

 private:
  // The server, when the pocket is its pocket; null (reported) otherwise.
  CPocketServer* ServerOf(CPocket* pPocket) const;

  std::atomic<CPocketServer*> m_pPocketServer;
};
