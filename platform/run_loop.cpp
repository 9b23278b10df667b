/*
 * Sleeps in poll until the nearest timer, the deadline or a write to the eventfd, then runs posted
 * tasks before due timers on the calling thread. PostTask, Stop and the signal handler first
 * record what they want and then write to the eventfd. Its counter stays readable until Turn reads
 * it, so a wake-up sent between two polls still ends the next one. The timer map has no lock and
 * belongs to the loop's thread.
 */
#include "platform/run_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The loop that signals stop, and the signal that did; written by the handler.
std::atomic<int> g_nSignalWakeFd{-1};
std::atomic<int> g_nStopSignal{0};

// Adds one to an eventfd counter; async-signal-safe. A full counter already wakes the loop.
void Wake(int nFd) {
  const uint64_t uOne = 1;
  if (nFd >= 0) {
    [[maybe_unused]] const ssize_t n = write(nFd, &uOne, sizeof(uOne));
  }
}

// Limited to atomic stores and write, as a signal handler must be. The signal number is stored
// first so that the woken turn finds it.
void OnStopSignal(int nSignal) {
  g_nStopSignal = nSignal;
  Wake(g_nSignalWakeFd);
}

}  // namespace

CRunLoop::CRunLoop() { m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CRunLoop::~CRunLoop() {
  // Handlers go before the descriptor is closed, so that a later signal does not write to a number
  // that may be in use again.
  if (m_bSignalsHandled) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    g_nSignalWakeFd = -1;
  }
  if (m_nWakeFd >= 0) close(m_nWakeFd);
}

CRunLoop::TimerId CRunLoop::AddTimer(Duration tdDelay, Duration tdInterval, Task fnTask) {
  const TimerId id = m_nextTimerId++;
  m_mapTimers[id] = Timer{Clock::now() + std::max(tdDelay, Duration(0)), tdInterval, std::move(fnTask)};
  return id;
}

void CRunLoop::CancelTimer(TimerId id) { m_mapTimers.erase(id); }

void CRunLoop::PostTask(Task fnTask) {
  {
    std::lock_guard<std::mutex> lock(m_mutexTasks);
    m_vecTasks.push_back(std::move(fnTask));
  }
  Wake(m_nWakeFd);
}

void CRunLoop::Stop() {
  m_bStop = true;
  Wake(m_nWakeFd);
}

void CRunLoop::Run() {
  m_bStop = false;
  while (!m_bStop) Turn(Clock::time_point::max());
}

void CRunLoop::RunFor(Duration tdTime) {
  m_bStop = false;
  const Clock::time_point tpDeadline = Clock::now() + tdTime;
  while (!m_bStop && Clock::now() < tpDeadline) Turn(tpDeadline);
}

bool CRunLoop::RunUntil(const std::function<bool()>& fnDone, Duration tdTimeout) {
  m_bStop = false;
  const Clock::time_point tpDeadline = Clock::now() + tdTimeout;
  // Tested before the first turn too, so a predicate that already holds gives true even with a
  // zero timeout.
  while (!fnDone()) {
    if (m_bStop || Clock::now() >= tpDeadline) return false;
    Turn(tpDeadline);
  }
  return true;
}

bool CRunLoop::HandleStopSignals() {
  if (!IsValid()) return false;
  // Set before the handlers are installed, so that the very first signal can wake the loop.
  g_nSignalWakeFd = m_nWakeFd;
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) return false;
  m_bSignalsHandled = true;
  return true;
}

int CRunLoop::StopSignal() const { return g_nStopSignal; }

void CRunLoop::Turn(Clock::time_point tpDeadline) {
  Clock::time_point tpWake = tpDeadline;
  for (const auto& [id, timer] : m_mapTimers) tpWake = std::min(tpWake, timer.tpDue);
  int nTimeoutMs = -1;
  if (tpWake != Clock::time_point::max()) {
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the timer is due. Overdue
    // timers give 0, and waits over 60000 ms are split across turns.
    const auto tdWait = std::chrono::ceil<std::chrono::milliseconds>(tpWake - Clock::now());
    nTimeoutMs = static_cast<int>(std::clamp<int64_t>(tdWait.count(), 0, 60000));
  }
  pollfd objPoll{m_nWakeFd, POLLIN, 0};
  const int nReady = poll(&objPoll, 1, nTimeoutMs);
  if (nReady > 0 && (objPoll.revents & POLLIN) != 0) {
    // One read resets the counter, so many wake-ups cost a single turn.
    uint64_t uCount = 0;
    [[maybe_unused]] const ssize_t n = read(m_nWakeFd, &uCount, sizeof(uCount));
  }
  if (m_bSignalsHandled && g_nStopSignal != 0) m_bStop = true;
  RunPostedTasks();
  RunDueTimers();
}

void CRunLoop::RunPostedTasks() {
  std::vector<Task> vecTasks;
  {
    std::lock_guard<std::mutex> lock(m_mutexTasks);
    // Tasks run outside the lock and may post more; those wait for the next turn.
    vecTasks.swap(m_vecTasks);
  }
  for (Task& fnTask : vecTasks) fnTask();
}

void CRunLoop::RunDueTimers() {
  const Clock::time_point tpNow = Clock::now();
  // Ids rather than iterators, because a task may add or cancel timers.
  std::vector<TimerId> vecDue;
  for (const auto& [id, timer] : m_mapTimers)
    if (timer.tpDue <= tpNow) vecDue.push_back(id);
  for (TimerId id : vecDue) {
    auto it = m_mapTimers.find(id);
    if (it == m_mapTimers.end()) continue;  // cancelled by an earlier task of this turn
    // A copy, since the map entry may be erased before or while the task runs.
    Task fnTask = it->second.fnTask;
    if (it->second.tdInterval.count() > 0) {
      // Counted from this turn, so missed intervals are not made up: a 100 ms timer served 250 ms
      // late runs once, then 100 ms after this turn.
      it->second.tpDue = tpNow + it->second.tdInterval;
    } else {
      m_mapTimers.erase(it);
    }
    fnTask();
  }
}
