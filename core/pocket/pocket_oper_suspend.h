// CPocketOperSuspend: the controller's "suspend_pocket": marks the server SUSPENDING, saves
// the game as a save named after the pocket ID and reports "pocket_suspended" with the new
// save's hash and path, whose sending makes the server exit. Performed on the server's
// operation queue only.
#pragma once

#include "common/util/velmora_operation.h"

class CPocketServer;
class CPocketOperSave;

class CPocketOperSuspend : public CVelmoraOperation {
 public:
  explicit CPocketOperSuspend(CPocketServer* pPocketServer) : m_pPocketServer(pPocketServer) {}

  bool Perform() override;

 protected:
  ~CPocketOperSuspend() override;

 private:
  CPocketServer* m_pPocketServer;
  CPocketOperSave* m_pSaveOperation = nullptr;
};
