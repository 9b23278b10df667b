// CPocketOperStart: brings a pocket from created to running, following its description:
// starts the module server and applies the server part's operations one at a time, then
// starts the module client (windowed, or headless under a controller) and applies the client
// part's operations. One step per Perform; while the module is busy the step returns true
// unfinished and the queue performs it again. Perform runs on the queue's worker only; the
// creator reads the status and the pocket from its own thread.
#pragma once

#include <atomic>

#include "common/util/velmora_operation.h"
#include "core/content_files/pocket_desc.h"
#include "core/pocket/pocket.h"

class CPocketOperStart : public CVelmoraOperation {
 public:
  enum State : int {
    STATE_INIT = 0,
    STATE_STARTING_SERVER = 1,
    STATE_SERVER_OPERATIONS = 2,
    STATE_SERVER_STARTED = 3,
    STATE_STARTING_CLIENT = 4,
    STATE_CLIENT_OPERATIONS = 5,
    STATE_CLIENT_STARTED = 6,
    STATE_DONE = 7,
  };

  // An empty controller text starts a windowed client.
  CPocketOperStart(const CPocketPtr& spPocket, const CPocketDescPtr& spDesc,
                   const CBWString& rStrHeadlessClientController);
  // Creates the pocket from the description on the queue; a failed creation leaves no pocket
  // and the first Perform fails.
  CPocketOperStart(const CVelmoraOperationQueuePtr& spQueue, const CPocketDescPtr& spDesc,
                   const CBWString& rStrHeadlessClientController);

  bool Perform() override;

  const CPocketPtr& GetPocket() const { return m_spPocket; }
  State GetState() const { return m_eState.load(); }

 protected:
  ~CPocketOperStart() override = default;

 private:
  void SetState(State eState);
  bool PerformInit();
  bool PerformStartingServer();
  bool PerformServerOperations();
  bool PerformServerStarted();
  bool PerformStartingClient();
  bool PerformClientOperations();
  bool PerformClientStarted();
  // The operation in progress: true with bGoOn when it finished (and was ended), true
  // without when still pending, false when it failed.
  bool CheckCurOperation(bool& bGoOn);
  bool StartServerOperation(const CPD_ServerOperationPtr& spOperation);
  bool StartClientOperation(const CPD_ClientOperationPtr& spOperation);

  std::atomic<State> m_eState{STATE_INIT};
  CPocketDescPtr m_spDesc;
  CBWString m_strHeadlessClientController;
  CPocketPtr m_spPocket;
  void* m_pvCurOperation = nullptr;
  unsigned int m_nextOperIndex = 0;
};
