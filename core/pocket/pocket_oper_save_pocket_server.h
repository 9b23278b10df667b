// CPocketOperSavePocketServer: a save of the pocket server's game, for the controller's
// "save" or the module's own request. Its first turn queues a save named after the pocket ID
// and reports "pocket_saving"; later turns wait for that save and report "pocket_saved" with
// the new save's hash and path. Performed on the server's operation queue only.
//
// The module that asked for it holds it for as long as it likes, on its own thread, maybe
// past the server; the save it queued holds the pocket. So it lets go of that save once it
// has finished or failed (the queue ending fails it), on the queue's worker: a module that
// gives it back later never lets the pocket go from its own thread.
#pragma once

#include "common/util/velmora_operation.h"

class CPocketServer;
class CPocketOperSave;

class CPocketOperSavePocketServer : public CVelmoraOperation {
 public:
  // nSaveID: the module's save ID, -1 when the module did not ask.
  CPocketOperSavePocketServer(CPocketServer* pPocketServer, int nSaveID)
      : m_pPocketServer(pPocketServer), m_nSaveID(nSaveID) {}

  bool Perform() override;
  // Worker only, as the queue calls them: both also let go of the save.
  void MarkFinished() override;
  void MarkFailed() override;

  // The first turn of a pocket-server save or suspend: the save is created and queued.
  static bool QueueSave(CPocketServer* pPocketServer, int nSaveID, CPocketOperSave*& rpSaveOperation);

 protected:
  ~CPocketOperSavePocketServer() override;

 private:
  void ReleaseSave();

  CPocketServer* m_pPocketServer;
  int m_nSaveID;
  CPocketOperSave* m_pSaveOperation = nullptr;  // worker only, then the destructor
};
