// CChromiumSetup: per-thread set-up for proxy resolution. A thread calls InitThread before
// it makes a CProxyResolver, PollThread regularly, and CleanupThread once per InitThread.
// Static members only.
#pragma once

class CChromiumSetup {
 public:
  CChromiumSetup() = delete;

  static bool InitThread();
  static bool CleanupThread();
  static bool PollThread();
};
