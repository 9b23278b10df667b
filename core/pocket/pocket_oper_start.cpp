/*
 * Starts a pocket step by step: first the server and its operations, then the client and its
 * operations. Each Perform runs the handler of the current state, which does a small piece of
 * work, may move m_eState on and returns without waiting. Server and client operations share one
 * slot, m_pvCurOperation, and one position, m_nextOperIndex, so they run strictly one after
 * another. A handler returns true both for progress and for "still waiting", and false for
 * failure.
 */
#include "core/pocket/pocket_oper_start.h"

#include "common/logging/log.h"
#include "common/logging/verify.h"

CPocketOperStart::CPocketOperStart(const CPocketPtr& spPocket, const CPocketDescPtr& spDesc,
                                   const CBWString& rStrHeadlessClientController)
    : m_spDesc(spDesc), m_strHeadlessClientController(rStrHeadlessClientController), m_spPocket(spPocket) {}

// Creates the pocket itself from the queue and the description. A constructor cannot report
// failure, so a null pocket is only caught by the check in PerformInit.
CPocketOperStart::CPocketOperStart(const CVelmoraOperationQueuePtr& spQueue, const CPocketDescPtr& spDesc,
                                   const CBWString& rStrHeadlessClientController)
    : m_spDesc(spDesc),
      m_strHeadlessClientController(rStrHeadlessClientController),
      m_spPocket(CPocket::Create(spQueue, spDesc)) {}

void CPocketOperStart::SetState(State eState) {
  BW_LOG(VELMORA, LVL_INFO, "Changing state to %d", static_cast<int>(eState));
  m_eState = eState;
}

bool CPocketOperStart::Perform() {
  // STATE_DONE has no case, so performing the operation again after it has finished ends in the
  // error branch.
  switch (m_eState.load()) {
    case STATE_INIT:
      return PerformInit();
    case STATE_STARTING_SERVER:
      return PerformStartingServer();
    case STATE_SERVER_OPERATIONS:
      return PerformServerOperations();
    case STATE_SERVER_STARTED:
      return PerformServerStarted();
    case STATE_STARTING_CLIENT:
      return PerformStartingClient();
    case STATE_CLIENT_OPERATIONS:
      return PerformClientOperations();
    case STATE_CLIENT_STARTED:
      return PerformClientStarted();
    default:
      BW_LOG(VELMORA, LVL_ERROR, "Invalid state %d to try to perform this operation in.",
             static_cast<int>(m_eState.load()));
      return false;
  }
}

bool CPocketOperStart::PerformInit() {
  if (BW_IS_NULL(m_spDesc)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_INIT)) return false;
  // A description without a server skips straight to the client half. With no client either, the
  // operation passes through STATE_INIT, STATE_SERVER_STARTED and STATE_CLIENT_STARTED and is done
  // after three turns.
  if (!m_spDesc->GetServerDesc()) {
    SetState(STATE_SERVER_STARTED);
    return true;
  }
  // This only sets the start going; PerformStartingServer polls the status on later turns. The
  // state moves on only if the call succeeded.
  if (BW_CALL_FAILED(m_spPocket->StartServer())) return false;
  SetState(STATE_STARTING_SERVER);
  return true;
}

bool CPocketOperStart::PerformStartingServer() {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_STARTING_SERVER)) return false;
  const ExtRunStatus nStatus = m_spPocket->GetServerStatus();
  if (nStatus == EXT_RUN_STATUS_STARTING) return true;
  if (nStatus == EXT_RUN_STATUS_RUNNING) {
    SetState(STATE_SERVER_OPERATIONS);
    return true;
  }
  // A failed server ends the operation without a log line here; any other status that is neither
  // starting nor running is logged first.
  if (nStatus != EXT_RUN_STATUS_FAILED) BW_LOG(VELMORA, LVL_ERROR, "Server had unexpected status %d", nStatus);
  return false;
}

// Has three outcomes: false means the current operation failed, true with bGoOn false means it is
// still pending, and true with bGoOn true means the slot is free for the next one. An empty slot
// counts as free, which covers the first turn of each list. The callers check m_spPocket
// beforehand.
bool CPocketOperStart::CheckCurOperation(bool& bGoOn) {
  bGoOn = true;
  if (m_pvCurOperation == nullptr) return true;
  const ExtOperationStatus nStatus = m_spPocket->GetOperationStatus(m_pvCurOperation);
  if (nStatus == EXT_OPER_STATUS_PENDING) {
    bGoOn = false;
    return true;
  }
  if (nStatus == EXT_OPER_STATUS_FAILED) {
    // Give the failed operation back all the same, or the module could never free it.
    m_spPocket->FinishVXOperation(m_pvCurOperation);
    m_pvCurOperation = nullptr;
    return false;
  }
  if (nStatus != EXT_OPER_STATUS_FINISHED) {
    BW_LOG(VELMORA, LVL_ERROR, "Unexpected operation status %d", nStatus);
    return false;
  }
  // The operation is given back before the pointer is cleared, as the pointer is the only hold
  // this class has on it.
  m_spPocket->FinishVXOperation(m_pvCurOperation);
  m_pvCurOperation = nullptr;
  return true;
}

bool CPocketOperStart::PerformServerOperations() {
  if (BW_IS_NULL(m_spDesc)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_SERVER_OPERATIONS)) return false;
  const CPD_ServerPtr& spServerDesc = m_spDesc->GetServerDesc();
  if (BW_IS_NULL(spServerDesc)) return false;
  bool bGoOn = false;
  if (!CheckCurOperation(bGoOn)) return false;
  if (!bGoOn) return true;
  const CPD_Server::OperationVec& rVecOperations = spServerDesc->GetOperations();
  // With two operations, the first turn starts number 0 and sets the index to 1. The turn that
  // finds number 0 finished starts number 1 in the same go, and the turn that finds number 1
  // finished sees index 2 equal to the size and leaves the state. The state therefore changes only
  // after the last operation has finished, not when it is started.
  if (m_nextOperIndex < rVecOperations.size()) {
    if (BW_CALL_FAILED(StartServerOperation(rVecOperations[m_nextOperIndex++]))) return false;
    return true;
  }
  SetState(STATE_SERVER_STARTED);
  // The client's list uses the same index. Without the reset, two server operations would leave it
  // at 2 and the first two client operations would be skipped.
  m_nextOperIndex = 0;
  return true;
}

bool CPocketOperStart::PerformServerStarted() {
  if (BW_IS_NULL(m_spDesc)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_SERVER_STARTED)) return false;
  const CPD_ClientPtr& spClientDesc = m_spDesc->GetClientDesc();
  // A pocket with only a server is complete at this point, so both client states in between are
  // passed over.
  if (!spClientDesc) {
    SetState(STATE_CLIENT_STARTED);
    return true;
  }
  // A named controller selects the headless client, which gets only the user ID; resolution and
  // render parent are passed on only for a normal client.
  if (!m_strHeadlessClientController.empty()) {
    if (BW_CALL_FAILED(m_spPocket->StartHeadlessClient(m_strHeadlessClientController, spClientDesc->GetUserID())))
      return false;
  } else {
    ExtClientResolution objResolution{};
    objResolution.m_nWidth = static_cast<int32_t>(spClientDesc->GetWidth());
    objResolution.m_nHeight = static_cast<int32_t>(spClientDesc->GetHeight());
    objResolution.m_bIsFullscreen = spClientDesc->IsFullscreen();
    objResolution.m_nRefreshRate = static_cast<int32_t>(spClientDesc->GetRefreshRate());
    if (BW_CALL_FAILED(
            m_spPocket->StartClient(spClientDesc->GetUserID(), objResolution, spClientDesc->GetRenderParent())))
      return false;
  }
  SetState(STATE_STARTING_CLIENT);
  return true;
}

bool CPocketOperStart::PerformStartingClient() {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_STARTING_CLIENT)) return false;
  const ExtRunStatus nStatus = m_spPocket->GetClientStatus();
  if (nStatus == EXT_RUN_STATUS_STARTING) return true;
  if (nStatus == EXT_RUN_STATUS_RUNNING) {
    SetState(STATE_CLIENT_OPERATIONS);
    return true;
  }
  if (nStatus != EXT_RUN_STATUS_FAILED) BW_LOG(VELMORA, LVL_ERROR, "Client had unexpected status %d", nStatus);
  return false;
}

// Works through the client's list just as PerformServerOperations does the server's. The index
// needs no reset at the end, since no other list follows.
bool CPocketOperStart::PerformClientOperations() {
  if (BW_IS_NULL(m_spDesc)) return false;
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_CLIENT_OPERATIONS)) return false;
  const CPD_ClientPtr& spClientDesc = m_spDesc->GetClientDesc();
  if (BW_IS_NULL(spClientDesc)) return false;
  bool bGoOn = false;
  if (!CheckCurOperation(bGoOn)) return false;
  if (!bGoOn) return true;
  const CPD_Client::OperationVec& rVecOperations = spClientDesc->GetOperations();
  if (m_nextOperIndex < rVecOperations.size()) {
    if (BW_CALL_FAILED(StartClientOperation(rVecOperations[m_nextOperIndex++]))) return false;
    return true;
  }
  SetState(STATE_CLIENT_STARTED);
  return true;
}

bool CPocketOperStart::PerformClientStarted() {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_CLIENT_STARTED)) return false;
  // The state is already STATE_DONE when the operation is marked finished.
  SetState(STATE_DONE);
  MarkFinished();
  return true;
}

bool CPocketOperStart::StartServerOperation(const CPD_ServerOperationPtr& spOperation) {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_SERVER_OPERATIONS)) return false;
  if (BW_IS_NULL_ARG(spOperation)) return false;
  // The slot must be empty: overwriting a running operation would lose the pointer needed to give
  // it back through FinishVXOperation.
  if (BW_CHECK_FAILED(m_pvCurOperation == __null)) return false;
  switch (spOperation->m_nType) {
    case CPD_ServerOperation::TYPE_USER_JOIN: {
      // The casts in this switch are unchecked and rely on m_nType matching the object's real
      // class. A new operation type needs its own case here, or it is refused as unknown.
      const auto& rJoin = static_cast<const CPD_ServerOperUserJoin&>(*spOperation);
      m_pvCurOperation = m_spPocket->Join(rJoin.m_strName, rJoin.m_strUserID);
      break;
    }
    case CPD_ServerOperation::TYPE_SET_SERVER_ATTR: {
      const auto& rSet = static_cast<const CPD_ServerOperSetServerAttr&>(*spOperation);
      m_pvCurOperation = m_spPocket->SetServerAttrValue(rSet.m_strName, rSet.m_strValue);
      break;
    }
    case CPD_ServerOperation::TYPE_SET_USER_ATTR: {
      const auto& rSet = static_cast<const CPD_ServerOperSetUserAttr&>(*spOperation);
      m_pvCurOperation = m_spPocket->SetUserAttrValue(rSet.m_strUserID, rSet.m_strName, rSet.m_strValue);
      break;
    }
    default:
      BW_LOG(VELMORA, LVL_ERROR, "Unknown server operation type %d", static_cast<int>(spOperation->m_nType));
      return false;
  }
  // A null result has to fail here, because CheckCurOperation reads a null slot as "nothing
  // running" and the next turn would pass over this operation as if it had been carried out.
  if (BW_IS_NULL(m_pvCurOperation)) return false;
  return true;
}

bool CPocketOperStart::StartClientOperation(const CPD_ClientOperationPtr& spOperation) {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (BW_CHECK_FAILED(m_eState == STATE_CLIENT_OPERATIONS)) return false;
  if (BW_IS_NULL_ARG(spOperation)) return false;
  if (BW_CHECK_FAILED(m_pvCurOperation == __null)) return false;
  // Setting a client attribute is the only client operation accepted, so a plain test stands in
  // for the server's switch. It also guards the cast below.
  if (spOperation->m_nType != CPD_ClientOperation::TYPE_SET_CLIENT_ATTR) {
    BW_LOG(VELMORA, LVL_ERROR, "Unknown client operation type %d", static_cast<int>(spOperation->m_nType));
    return false;
  }
  const auto& rSet = static_cast<const CPD_ClientOperSetClientAttr&>(*spOperation);
  m_pvCurOperation = m_spPocket->SetClientAttrValue(rSet.m_strName, rSet.m_strValue);
  if (BW_IS_NULL(m_pvCurOperation)) return false;
  return true;
}
