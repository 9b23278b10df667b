/*
 * Runs a second thread that waits for the destructor's done flag and ends the process if a bound
 * passes first. Arm stamps the start, then Watch sleeps through the whole first CALL_BOUND and
 * afterwards polls the oldest pending module call. Setting m_bDone under the mutex is what lets
 * the thread return normally.
 */
#include "apps/game_client/teardown_watchdog.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/extension/module_call_record.h"
#include "platform/console.h"
#include "platform/thread_start.h"

namespace {

// How often a teardown that has run past the call bound looks at the module's calls again.
constexpr std::chrono::milliseconds kCheckInterval{250};

long long Seconds(CTeardownWatchdog::Clock::duration td) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(td).count());
}

[[noreturn]] void EndProcess(const std::string& strWhy) {
  platform::ConsoleLog(strWhy + "; ending the game client.");
  // Nothing that waits on the stuck call may run: no destructors, no exit handlers.
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

CTeardownWatchdog::~CTeardownWatchdog() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bDone = true;
  }
  m_cvDone.notify_all();
  // Joined outside the lock: Watch must take the mutex again to see the flag and return.
  if (m_thread.joinable()) m_thread.join();
}

void CTeardownWatchdog::Arm() {
  if (m_thread.joinable()) return;
  // Taken before the thread starts, so a slow start does not lengthen the bounds.
  const Clock::time_point tpArmed = Clock::now();
  std::string strError;
  if (!platform::StartThread(
          m_thread, [this, tpArmed] { Watch(tpArmed); }, strError))
    platform::ConsoleLog("Cannot start the teardown watch, the teardown goes unbounded: " + strError);
}

void CTeardownWatchdog::Watch(Clock::time_point tpArmed) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_cvDone.wait_until(lock, tpArmed + CALL_BOUND, [this] { return m_bDone; })) return;
  for (;;) {
    const Clock::time_point tpNow = Clock::now();
    if (const std::optional<CModuleCallScope::PendingCall> call = CModuleCallScope::OldestPending()) {
      // A call begun 30 s before arming still gets its 10 s from the arming, while the message
      // gives its full age, 40 s.
      const Clock::time_point tpFrom = call->tpStarted > tpArmed ? call->tpStarted : tpArmed;
      if (tpNow - tpFrom >= CALL_BOUND)
        EndProcess("The game module's " + call->strCall + " call has not returned after " +
                   std::to_string(Seconds(tpNow - call->tpStarted)) + " s");
    }
    if (tpNow - tpArmed >= TEARDOWN_BOUND)
      EndProcess("The teardown has not ended after " + std::to_string(Seconds(tpNow - tpArmed)) + " s");
    if (m_cvDone.wait_for(lock, kCheckInterval, [this] { return m_bDone; })) return;
  }
}
