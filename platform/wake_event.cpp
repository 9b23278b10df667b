/*
 * Wraps a Linux eventfd counter: Signal adds to it, which makes the descriptor readable, and Drain
 * reads it back to zero. WaitFor polls without draining, so a signal sent before the wait began
 * still ends it at once.
 */
#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

CWakeEvent::CWakeEvent() { m_nFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

CWakeEvent::~CWakeEvent() {
  if (m_nFd >= 0) close(m_nFd);
}

void CWakeEvent::Signal() {
  if (m_nFd < 0) return;
  const uint64_t uOne = 1;
  // A full counter is already readable, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = write(m_nFd, &uOne, sizeof(uOne));
}

void CWakeEvent::Drain() {
  if (m_nFd < 0) return;
  uint64_t uCount = 0;
  // One read clears the whole counter, so three signals before it make one wake-up. With nothing
  // pending the non-blocking read just fails.
  [[maybe_unused]] const ssize_t n = read(m_nFd, &uCount, sizeof(uCount));
}

bool CWakeEvent::WaitFor(std::chrono::nanoseconds tdLimit) {
  using Clock = std::chrono::steady_clock;
  if (m_nFd < 0) {
    std::this_thread::sleep_for(tdLimit);
    return false;
  }
  // A fixed end keeps repeated interruptions from stretching the wait.
  const Clock::time_point tpEnd = Clock::now() + tdLimit;
  for (;;) {
    // Clamped at zero because ppoll rejects a negative time-out.
    const auto tdLeft = std::max(Clock::duration::zero(), tpEnd - Clock::now());
    const auto nsLeft = std::chrono::duration_cast<std::chrono::nanoseconds>(tdLeft).count();
    const timespec tsLeft{static_cast<time_t>(nsLeft / 1000000000), static_cast<long>(nsLeft % 1000000000)};
    pollfd item{m_nFd, POLLIN, 0};
    const int nReady = ppoll(&item, 1, &tsLeft, nullptr);
    if (nReady > 0) return true;
    // Interrupted by a signal: wait out the rest.
    if (nReady < 0 && errno == EINTR && Clock::now() < tpEnd) continue;
    return false;
  }
}
