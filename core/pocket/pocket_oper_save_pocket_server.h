// CPocketOperSavePocketServer: a save of the pocket server's game, for the controller's
// "save" or the module's own request. Its first turn queues a save named after the pocket ID
// and reports "pocket_saving"; later turns wait for that save and report "pocket_saved" with
// the new save's hash and path. Performed on the server's operation queue only.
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

  // The first turn of a pocket-server save or suspend: the save is created and queued.
  static bool QueueSave(CPocketServer* pPocketServer, int nSaveID, CPocketOperSave*& rpSaveOperation);

 protected:
  ~CPocketOperSavePocketServer() override;

 private:
  CPocketServer* m_pPocketServer;
  int m_nSaveID;
  CPocketOperSave* m_pSaveOperation = nullptr;
};
