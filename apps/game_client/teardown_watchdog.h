// CTeardownWatchdog: bounds the game client's teardown. Neither the plug-in's "quit" nor
// SIGTERM can interrupt a call into the game module, so a module that never returns from
// starting or stopping its client would keep the program for ever. Once armed (when the
// teardown begins), the watchdog ends the process with a failure status, after logging
// what did not return, when a module call is still under way CALL_BOUND after the later of
// its own start and the teardown's, or when the teardown as a whole has not ended after
// TEARDOWN_BOUND.
//
// Arm and the destructor belong to the main thread; the watch runs on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CTeardownWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // A module's start or stop returns within milliseconds; its stop finishes later, as the
  // module reports it.
  static constexpr std::chrono::seconds CALL_BOUND{10};
  // The teardown's own bounded waits (the petition's last exchange, the waits for the
  // module's client and server to stop, the link's linger) add up to under 40 s.
  static constexpr std::chrono::seconds TEARDOWN_BOUND{90};

  CTeardownWatchdog() = default;
  // Disarms the watch: the teardown is over.
  ~CTeardownWatchdog();
  CTeardownWatchdog(const CTeardownWatchdog&) = delete;
  CTeardownWatchdog& operator=(const CTeardownWatchdog&) = delete;

  // Starts the watch, once; a later call does nothing. Without a thread for it (reported)
  // the teardown goes unwatched.
  void Arm();

 private:
  void Watch(Clock::time_point tpArmed);

  std::mutex m_mutex;
  std::condition_variable m_cvDone;
  bool m_bDone = false;  // guarded by m_mutex
  std::thread m_thread;
};
