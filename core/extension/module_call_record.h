// CModuleCallScope: marks a call into the game module (start or stop of its client or
// server) as under way while the scope lives, so that a program whose teardown waits on a
// call that never returns can say which one it is.
//
// Thread-safe: calls on any thread record and end their own entries; any thread may ask
// for the calls under way.
#pragma once

#include <chrono>
#include <optional>
#include <string>

class CModuleCallScope {
 public:
  using Clock = std::chrono::steady_clock;

  // szCall names the call ("StartClient"); it must outlive the scope.
  explicit CModuleCallScope(const char* szCall);
  ~CModuleCallScope();
  CModuleCallScope(const CModuleCallScope&) = delete;
  CModuleCallScope& operator=(const CModuleCallScope&) = delete;

  struct PendingCall {
    std::string strCall;
    Clock::time_point tpStarted;
  };
  // The call under way that started first, if any.
  static std::optional<PendingCall> OldestPending();

 private:
  unsigned long long m_uEntry;
};
