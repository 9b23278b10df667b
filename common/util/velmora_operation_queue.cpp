#include "common/util/velmora_operation_queue.h"

#include "common/logging/verify.h"
#include "common/util/autorelease_pool.h"
#include "common/util/velmora_oper_stop_queue.h"
#include "common/util/velmora_operation.h"

CVelmoraOperationQueuePtr CVelmoraOperationQueue::Create() {
  return CVelmoraOperationQueuePtr(new CVelmoraOperationQueue());
}

CVelmoraOperationQueue::CVelmoraOperationQueue() { m_thread = std::thread(&CVelmoraOperationQueue::StartThread, this); }

CVelmoraOperationQueue::~CVelmoraOperationQueue() {
  // The stop operation also wakes a worker that waits for work.
  if (!BW_CALL_FAILED(QueueAndForgetOperation(new CVelmoraOperStopQueue(this)))) m_bShouldRun = false;
  if (m_thread.joinable()) m_thread.join();
}

void CVelmoraOperationQueue::StartThread(CVelmoraOperationQueue* pQueue) {
  if (BW_IS_NULL_ARG(pQueue)) return;
  BW_CALL_FAILED(pQueue->RunQueue());
}

bool CVelmoraOperationQueue::QueueOperation(CVelmoraOperation* pOperation) {
  if (BW_IS_NULL_ARG(pOperation)) return false;
  std::lock_guard<std::mutex> lock(m_mutexAccepting);
  if (BW_CHECK_FAILED(m_bShouldRun)) return false;
  if (BW_CALL_FAILED(pOperation->NotifyAddedToQueue())) return false;
  m_queue.Push(pOperation);
  return true;
}

bool CVelmoraOperationQueue::QueueAndForgetOperation(CVelmoraOperation* pOperation) {
  if (BW_IS_NULL_ARG(pOperation)) return false;
  const bool bQueued = !BW_CALL_FAILED(QueueOperation(pOperation));
  pOperation->Release();
  return bQueued;
}

bool CVelmoraOperationQueue::RunQueue() {
  void* pPool = CreateAutoreleasePool();
  const bool bResult = RunLoop();
  FailLeftovers();
  if (pPool != nullptr) DestroyAutoreleasePool(pPool);
  return bResult;
}

bool CVelmoraOperationQueue::RunLoop() {
  while (m_bShouldRun) {
    CVelmoraOperation* pOperation = nullptr;
    m_queue.Pop(pOperation);
    if (BW_IS_NULL(pOperation)) return false;
    BW_CALL_FAILED(PerformOperation(pOperation));
  }
  return true;
}

void CVelmoraOperationQueue::FailLeftovers() {
  {
    // After this no queueing thread can add anything, so the loop below takes out the last.
    std::lock_guard<std::mutex> lock(m_mutexAccepting);
    m_bShouldRun = false;
  }
  CVelmoraOperation* pOperation = nullptr;
  while (m_queue.TryPop(pOperation)) {
    if (BW_IS_NULL(pOperation)) continue;
    pOperation->MarkFailed();
    pOperation->NotifyRemovedFromQueue();
  }
}

bool CVelmoraOperationQueue::PerformOperation(CVelmoraOperation* pOperation) {
  if (BW_CALL_FAILED(pOperation->Perform())) {
    pOperation->MarkFailed();
    BW_CALL_FAILED(pOperation->NotifyRemovedFromQueue());
    return false;
  }
  if (pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_FINISHED) {
    // Performed again on its next turn; there is no pause between turns.
    m_queue.Push(pOperation);
    return true;
  }
  BW_CALL_FAILED(pOperation->NotifyRemovedFromQueue());
  return true;
}
