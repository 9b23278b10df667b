// CRunLoop: a poll-based main-thread loop: timers, tasks posted from any thread (woken
// through an eventfd) and, when asked, an orderly stop on SIGINT or SIGTERM.
//
// Run, RunFor, RunUntil, AddTimer and CancelTimer belong to the thread that runs the
// loop; PostTask and Stop may be called from any thread. Every descriptor it opens is
// close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CRunLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::milliseconds;
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  CRunLoop();
  ~CRunLoop();
  CRunLoop(const CRunLoop&) = delete;
  CRunLoop& operator=(const CRunLoop&) = delete;

  // False when the wake-up descriptor could not be made; the loop is then unusable.
  bool IsValid() const { return m_nWakeFd >= 0; }

  // Runs fnTask after tdDelay, then every tdInterval when that is positive. The id stays
  // valid until the one-shot timer ran or the timer was cancelled.
  TimerId AddTimer(Duration tdDelay, Duration tdInterval, Task fnTask);
  void CancelTimer(TimerId id);
  // Queues the task for the loop's thread and wakes the loop. Thread-safe.
  void PostTask(Task fnTask);

  // Runs until Stop (or a stop signal, see HandleStopSignals).
  void Run();
  // Runs until Stop or until the time has passed.
  void RunFor(Duration tdTime);
  // Runs until the predicate (tested after every turn) holds, Stop is called or the time
  // has passed; true when the predicate held.
  bool RunUntil(const std::function<bool()>& fnDone, Duration tdTimeout);
  // Ends the current Run. Thread-safe.
  void Stop();
  bool StopRequested() const { return m_bStop; }

  // From now on SIGINT and SIGTERM stop this loop (one loop per process at a time).
  bool HandleStopSignals();
  // The signal that stopped the loop, or 0.
  int StopSignal() const;

 private:
  struct Timer {
    Clock::time_point tpDue;
    Duration tdInterval;
    Task fnTask;
  };

  // One turn: waits at most until the next timer or the deadline, then runs what is due.
  void Turn(Clock::time_point tpDeadline);
  void RunDueTimers();
  void RunPostedTasks();

  int m_nWakeFd = -1;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutexTasks;
  std::vector<Task> m_vecTasks;  // guarded by m_mutexTasks
  std::map<TimerId, Timer> m_mapTimers;
  TimerId m_nextTimerId = 1;
  bool m_bSignalsHandled = false;
};
