// CWakeEvent: a descriptor that one thread polls and any thread can make readable, so a
// thread that waits on sockets also wakes when work is handed to it from elsewhere.
//
// Signal is thread-safe; Fd and Drain belong to the waiting thread. The descriptor is
// close-on-exec and non-blocking.
#pragma once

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

 private:
  int m_nFd = -1;
};
