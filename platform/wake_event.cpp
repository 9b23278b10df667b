#include "platform/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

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
  [[maybe_unused]] const ssize_t n = read(m_nFd, &uCount, sizeof(uCount));
}
