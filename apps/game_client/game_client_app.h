// CGameClientApp: the game client program's shell. Reads the plug-in's port from the
// command line, creates the game client and ticks it from the main run loop until the
// client asks to quit, then stops the loop and tears everything down.
#pragma once

#include <chrono>
#include <cstdint>

#include "apps/game_client/teardown_watchdog.h"
#include "common/text/bw_string.h"
#include "core/game_client/game_client.h"
#include "platform/run_loop.h"

class CGameClientApp {
 public:
  // How long the client waits for a word from the plug-in before it takes it for gone.
  static constexpr std::chrono::seconds kReplyTimeout{8};

  explicit CGameClientApp(CRunLoop& rRunLoop) : m_rRunLoop(rRunLoop) {}
  CGameClientApp(const CGameClientApp&) = delete;
  CGameClientApp& operator=(const CGameClientApp&) = delete;

  // The arguments after the program path joined with single blanks; an argument holding
  // a blank is wrapped in double quotes first.
  static CBWString JoinCommandLine(int argc, const char* const* argv);
  // The plug-in's port: the joined command line read as one decimal number. False (reported)
  // for an empty line or anything else.
  static bool PortFromCommandLine(const CBWString& rStrCommandLine, int& rnPort);

  // Creates the client for the port the command line names and schedules the ticks; on a
  // bad command line or a failed creation the loop is told to end instead.
  void DidFinishLaunching(const CBWString& rStrCommandLine);
  void AdvanceFrame();
  void SendQuitMessage();
  // Releases the client, which writes what is still queued for the plug-in; the teardown
  // is bounded by the watchdog from here on.
  void WillTerminate();

  bool IsToldToTerminate() const { return m_bToldToTerminate; }

  // The reply time-out of the clients created from then on, for the tests' own build of the
  // program (a slow machine must not pass for a gone plug-in). At start-up, before any client.
  static void SetReplyTimeoutForTesting(CGameClient::Duration tdReplyTimeout);

 private:
  void ScheduleTick();

  CRunLoop& m_rRunLoop;
  // Declared before the client, so it outlives the client's release.
  CTeardownWatchdog m_objTeardownWatchdog;
  CGameClientPtr m_spGameClient;
  bool m_bToldToTerminate = false;
};

// Runs a client for the port on the calling thread without a run loop, tick after tick,
// until it asks to quit (0) or its link cannot be set up (-1).
int RunGameClient(int32_t nPort);
