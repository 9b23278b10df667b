// CVelmoraOperationQueue: one worker thread that performs queued operations a step at a
// time, putting each unfinished one back at the tail, so several jobs advance side by side.
// Thread-safe: any thread may queue. The queue holds each queued operation until it finishes
// or fails (see CVelmoraOperation for who deletes it). Its owners must not drop the last
// reference from inside an operation, since the destructor waits for the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/util/concurrent_queue.h"

class CVelmoraOperation;
class CVelmoraOperationQueue;
using CVelmoraOperationQueuePtr = std::shared_ptr<CVelmoraOperationQueue>;

class CVelmoraOperationQueue {
 public:
  // Called on the worker thread each time an operation has finished or failed, after its
  // status is set, so that its creator can look at it at once instead of at its next poll.
  using OperationDoneNotice = std::function<void()>;

  // A running queue with its worker started; empty (reported) when the system refuses the
  // worker thread.
  static CVelmoraOperationQueuePtr Create(OperationDoneNotice fnOnOperationDone = {});

  // Stops the worker after the step it is performing; operations still queued are marked
  // failed and removed. Waits for the worker to end.
  ~CVelmoraOperationQueue();
  CVelmoraOperationQueue(const CVelmoraOperationQueue&) = delete;
  CVelmoraOperationQueue& operator=(const CVelmoraOperationQueue&) = delete;

  // Appends the operation; refuses null, a stopped queue and an operation already queued.
  // The caller keeps its reference and calls Release once.
  bool QueueOperation(CVelmoraOperation* pOperation);
  // QueueOperation and then Release in every case: a refused operation is deleted at once,
  // a queued one belongs to the queue alone.
  bool QueueAndForgetOperation(CVelmoraOperation* pOperation);

  // False once the queue has been told to stop.
  bool IsRunning() const { return m_bShouldRun.load(); }
  // No operation is queued or being performed: everything queued so far has finished or
  // failed. Any thread; the answer may be out of date as soon as another thread queues.
  bool IsIdle() const { return m_nQueued.load() == 0; }

 private:
  friend class CVelmoraOperStopQueue;

  explicit CVelmoraOperationQueue(OperationDoneNotice fnOnOperationDone);
  static void StartThread(CVelmoraOperationQueue* pQueue);
  bool RunQueue();
  bool RunLoop();
  void FailLeftovers();
  // Sets m_bOperationLeft: whether the operation finished or failed and left the queue.
  bool PerformOperation(CVelmoraOperation* pOperation);

  // The pause after a round of steps in which nothing finished and nothing was queued.
  static constexpr std::chrono::milliseconds kIdleRoundPause{1};

  const OperationDoneNotice m_fnOnOperationDone;
  std::atomic<bool> m_bShouldRun{true};
  // Operations queued and not yet left; counts the worker's rounds.
  std::atomic<size_t> m_nQueued{0};
  bool m_bOperationLeft = false;  // worker thread only
  // Held while queueing and while the worker closes the queue, so no operation slips in
  // after the worker has taken out the last ones.
  std::mutex m_mutexAccepting;
  CBWConcurrentQueue<CVelmoraOperation*> m_queue;
  std::thread m_thread;
};
