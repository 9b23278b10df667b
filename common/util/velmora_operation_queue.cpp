#include "common/util/velmora_operation_queue.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/autorelease_pool.h"
#include "common/util/velmora_oper_stop_queue.h"
#include "common/util/velmora_operation.h"
#include "platform/thread_start.h"

namespace {
// The queue whose worker this thread is, if any.
thread_local const CVelmoraOperationQueue* t_pOwnQueue = nullptr;
}  // namespace

CVelmoraOperationQueuePtr CVelmoraOperationQueue::Create(OperationDoneNotice fnOnOperationDone) {
  CVelmoraOperationQueuePtr spQueue(new CVelmoraOperationQueue(std::move(fnOnOperationDone)),
                                    &CVelmoraOperationQueue::Delete);
  if (!spQueue->m_thread.joinable()) return nullptr;
  return spQueue;
}

void CVelmoraOperationQueue::Delete(CVelmoraOperationQueue* pQueue) {
  if (pQueue == nullptr) return;
  if (!pQueue->IsOwnWorker()) {
    delete pQueue;
    return;
  }
  // An operation held the last reference: the destructor would wait here for the thread it
  // runs on. The worker stops after this step instead and deletes the queue as it ends.
  BW_LOG_INFO(VELMORA, "The last reference to an operation queue went on its own worker: it ends after this step.");
  pQueue->m_bDeleteAtWorkerEnd = true;
  pQueue->m_bShouldRun = false;
}

bool CVelmoraOperationQueue::IsOwnWorker() const { return t_pOwnQueue == this; }

bool CVelmoraOperationQueue::IsPerformingQueueStopping() { return t_pOwnQueue != nullptr && !t_pOwnQueue->IsRunning(); }

CVelmoraOperationQueue::CVelmoraOperationQueue(OperationDoneNotice fnOnOperationDone)
    : m_fnOnOperationDone(std::move(fnOnOperationDone)) {
  std::string strError;
  if (!platform::StartThread(
          m_thread, [this] { StartThread(this); }, strError)) {
    BW_LOG_ERROR(VELMORA, "Failed to start an operation queue thread: %s", strError.c_str());
    m_bShouldRun = false;
  }
}

CVelmoraOperationQueue::~CVelmoraOperationQueue() { BW_CALL_FAILED(End()); }

bool CVelmoraOperationQueue::End() {
  std::lock_guard<std::mutex> lock(m_mutexEnd);
  if (!m_thread.joinable()) return true;  // ended already, or the worker never started
  if (IsOwnWorker()) {
    BW_LOG_ERROR(VELMORA, "An operation asked to end its own queue: the worker cannot wait for itself.");
    return false;
  }
  // The stop operation also wakes a worker that waits for work; a worker that is stopping
  // already takes none.
  if (m_bShouldRun.load() && !BW_CALL_FAILED(QueueAndForgetOperation(new CVelmoraOperStopQueue(this))))
    m_bShouldRun = false;
  m_thread.join();
  return true;
}

void CVelmoraOperationQueue::StartThread(CVelmoraOperationQueue* pQueue) {
  if (BW_IS_NULL_ARG(pQueue)) return;
  t_pOwnQueue = pQueue;
  BW_CALL_FAILED(pQueue->RunQueue());
  t_pOwnQueue = nullptr;
  if (!pQueue->m_bDeleteAtWorkerEnd) return;
  // Nobody holds the queue any more, so nobody waits for this thread.
  pQueue->m_thread.detach();
  delete pQueue;
}

bool CVelmoraOperationQueue::QueueOperation(CVelmoraOperation* pOperation) {
  if (BW_IS_NULL_ARG(pOperation)) return false;
  std::lock_guard<std::mutex> lock(m_mutexAccepting);
  if (BW_CHECK_FAILED(m_bShouldRun)) return false;
  if (BW_CALL_FAILED(pOperation->NotifyAddedToQueue())) return false;
  ++m_nQueued;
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
  // A round performs every queued operation once. When a whole round ended no operation
  // and none was queued, the operations are all waiting on something outside: pause
  // briefly instead of spinning the worker.
  size_t nRoundLeft = 0;
  bool bProgress = true;
  size_t nQueuedAtRoundStart = 0;
  while (m_bShouldRun) {
    CVelmoraOperation* pOperation = nullptr;
    m_queue.Pop(pOperation);
    if (BW_IS_NULL(pOperation)) return false;
    if (nRoundLeft == 0) {
      if (!bProgress && m_nQueued.load() == nQueuedAtRoundStart) std::this_thread::sleep_for(kIdleRoundPause);
      nQueuedAtRoundStart = m_nQueued.load();
      nRoundLeft = nQueuedAtRoundStart;
      bProgress = false;
    }
    BW_CALL_FAILED(PerformOperation(pOperation));
    if (m_bOperationLeft) {
      --m_nQueued;
      bProgress = true;
      // Once the last reference has gone there is nobody left to tell (and the notice may
      // reach into an owner that has gone).
      if (m_fnOnOperationDone && !m_bDeleteAtWorkerEnd) m_fnOnOperationDone();
    }
    if (nRoundLeft > 0) --nRoundLeft;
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
  m_bOperationLeft = true;
  if (BW_CALL_FAILED(pOperation->Perform())) {
    pOperation->MarkFailed();
    BW_CALL_FAILED(pOperation->NotifyRemovedFromQueue());
    return false;
  }
  if (pOperation->GetStatus() != CVelmoraOperation::OPER_STATUS_FINISHED) {
    // Performed again on its next turn.
    m_bOperationLeft = false;
    m_queue.Push(pOperation);
    return true;
  }
  BW_CALL_FAILED(pOperation->NotifyRemovedFromQueue());
  return true;
}
