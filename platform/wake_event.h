// CWakeEvent: a descriptor that one thread polls and any thread can make readable, so a
// thread that waits on sockets also wakes when work is handed to it from elsewhere.
//
// Signal is thread-safe; Fd, Drain and WaitFor belong to the waiting thread. The descriptor
// is close-on-exec and non-blocking.
#pragma once

#include <chrono>

class CWakeEvent {
 public:
  CWakeEvent();
  ~CWakeEvent();
  CWakeEvent(const CWakeEvent&) = delete;
  CWakeEvent& operator=(const CWakeEvent&) = delete;

  // False when the descriptor could not be made; Signal and Drain then do nothing.
  bool IsValid() const { return m_nFd >= 0; }
  // The descriptor to poll for input; -1 when invalid.
  int Fd() const { return m_nFd; }
  // Makes the descriptor readable until the next Drain.
  void Signal();
  // Makes it quiet again.
  void Drain();
  // Waits until the event is signalled (it stays so until the next Drain) or the time has
  // passed; true when signalled. Without a descriptor it sleeps the whole time.
  bool WaitFor(std::chrono::nanoseconds tdLimit);

 private:
  int m_nFd = -1;
};
