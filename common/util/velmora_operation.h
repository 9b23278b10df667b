// CVelmoraOperation: one job for an operation queue, done in steps. Its creator makes it with
// new, may queue it, polls GetStatus from its own thread and gives its reference up with
// Release exactly once; the queue holds it from queueing until removal. Whichever of Release
// and removal comes second deletes it, both under the process-wide life-cycle mutex.
// Perform runs on the queue's worker thread only.
#pragma once

#include <atomic>
#include <mutex>

class CVelmoraOperation {
 public:
  enum : int {
    OPER_STATUS_RUNNING = 0,
    OPER_STATUS_FINISHED = 1,
    OPER_STATUS_FAILED = 2,
  };

  CVelmoraOperation() = default;
  CVelmoraOperation(const CVelmoraOperation&) = delete;
  CVelmoraOperation& operator=(const CVelmoraOperation&) = delete;

  // One step. True: the step went well (the job calls MarkFinished when it is done, and is
  // performed again otherwise). False: the job failed; the queue marks it failed. An
  // operation that waits for something outside paces itself here.
  virtual bool Perform() = 0;

  // Derived operations add their own notifications and call these.
  virtual void MarkFinished();
  virtual void MarkFailed();

  // OPER_STATUS_*; readable by the creator until it calls Release.
  int GetStatus() const { return m_nStatus.load(); }

  // The creator's one release: the operation is deleted now when no queue holds it, else
  // when the queue removes it. The creator must not touch it afterwards.
  void Release();
  // Called by a queue when it takes the operation; false (reported) when already queued.
  bool NotifyAddedToQueue();
  // Called by a queue when it lets the operation go; deletes it when already released.
  // False (reported) when it was not queued.
  bool NotifyRemovedFromQueue();
  // Whether a queue still holds it (until its removal notice has run).
  bool IsInQueue() const { return m_bIsInQueue; }

  // Orders every creator's Release against every queue's removal. Recursive, so a derived
  // destructor may release other operations.
  static std::recursive_mutex& GetLifeCycleMutex();

 protected:
  // Deleted only through Release and NotifyRemovedFromQueue.
  virtual ~CVelmoraOperation() = default;

 private:
  std::atomic<bool> m_bReleased{false};
  std::atomic<bool> m_bIsInQueue{false};
  std::atomic<int> m_nStatus{OPER_STATUS_RUNNING};
};
