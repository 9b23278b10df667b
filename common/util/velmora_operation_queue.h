// CVelmoraOperationQueue: one worker thread that performs queued operations a step at a
// time, putting each unfinished one back at the tail, so several jobs advance side by side.
// Thread-safe: any thread may queue. The queue holds each queued operation until it finishes
// or fails (see CVelmoraOperation for who deletes it).
// Its owner ends it (End) before anything its operations use goes: an operation may hold a
// reference for a moment (a module's request taken on the worker), so the last release need
// not be the owner's, nor happen on the owner's thread. A last release on the worker itself
// cannot wait for the worker: the queue then stops after the step under way and is deleted
// by its worker as it ends, waited for by nobody.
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

  // Ends the queue (as End) unless it has ended.
  ~CVelmoraOperationQueue();
  CVelmoraOperationQueue(const CVelmoraOperationQueue&) = delete;
  CVelmoraOperationQueue& operator=(const CVelmoraOperationQueue&) = delete;

  // Appends the operation; refuses null, a stopped queue and an operation already queued.
  // The caller keeps its reference and calls Release once.
  bool QueueOperation(CVelmoraOperation* pOperation);
  // QueueOperation and then Release in every case: a refused operation is deleted at once,
  // a queued one belongs to the queue alone.
  bool QueueAndForgetOperation(CVelmoraOperation* pOperation);

  // Stops the worker after the step it is performing; operations still queued are marked
  // failed and removed, and later ones refused. Waits for the worker to end, so once it has
  // returned no operation of the queue runs any more. For the owner, on any thread but the
  // worker's: from an operation it would wait for itself (refused, logged, false). True also
  // when the queue had ended already.
  bool End();

  // False once the queue has been told to stop.
  bool IsRunning() const { return m_bShouldRun.load(); }
  // On an operation's step: whether the queue performing it has been told to stop (its owner
  // ends it, as a plan does when the service quits), so that a long step (the hashing of a
  // large file, say) can end early instead of being waited for. False off a queue's worker.
  static bool IsPerformingQueueStopping();
  // The opposite, as a long step's "go on?" question takes it: a quit ends the step there.
  static bool PerformingQueueGoesOn() { return !IsPerformingQueueStopping(); }
  // No operation is queued or being performed: everything queued so far has finished or
  // failed. Any thread; the answer may be out of date as soon as another thread queues.
  bool IsIdle() const { return m_nQueued.load() == 0; }

 private:
  friend class CVelmoraOperStopQueue;

  explicit CVelmoraOperationQueue(OperationDoneNotice fnOnOperationDone);
  // The shared pointer's deleter: deletes the queue, or, on its own worker, stops it and
  // leaves the deletion to the worker's end.
  static void Delete(CVelmoraOperationQueue* pQueue);
  bool IsOwnWorker() const;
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
  // The last reference went on the worker: it deletes the queue as it ends. Worker only.
  bool m_bDeleteAtWorkerEnd = false;
  // Held while the worker is stopped and waited for, so two ends never wait for it twice.
  std::mutex m_mutexEnd;
  // Held while queueing and while the worker closes the queue, so no operation slips in
  // after the worker has taken out the last ones.
  std::mutex m_mutexAccepting;
  CBWConcurrentQueue<CVelmoraOperation*> m_queue;
  std::thread m_thread;
};
