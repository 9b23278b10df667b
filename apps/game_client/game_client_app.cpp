/*
 * Ticks one game client from a run loop: each tick is a posted task that posts the next one only
 * while the client exists, has not asked to quit and RunClient succeeds. A bad command line, a
 * failed creation and the end of the ticks all meet in SendQuitMessage, which posts the loop's
 * stop. WillTerminate belongs after the loop has returned. RunGameClient does the same ticking in
 * a plain loop and shares only the reply time-out.
 */
#include "apps/game_client/game_client_app.h"

#include <chrono>
#include <string>

#include "common/conversion/int_text.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/console.h"

namespace {
CLogSource GAMECLIENT("Velmora Game", LVL_INFO);
// Constant-initialized, so a test build's start-up hook may set it before main.
CGameClient::Duration g_tdReplyTimeout = CGameClientApp::kReplyTimeout;
}  // namespace

void CGameClientApp::SetReplyTimeoutForTesting(CGameClient::Duration tdReplyTimeout) {
  g_tdReplyTimeout = tdReplyTimeout;
}

CBWString CGameClientApp::JoinCommandLine(int argc, const char* const* argv) {
  CBWString strCommandLine;
  for (int i = 1; i < argc; ++i) {
    CBWString strArg(argv[i]);
    if (strArg.find(' ') != CBWString::npos) strArg = CBWString("\"") + strArg + CBWString("\"");
    if (i > 1) strCommandLine += ' ';
    strCommandLine += strArg;
  }
  return strCommandLine;
}

bool CGameClientApp::PortFromCommandLine(const CBWString& rStrCommandLine, int& rnPort) {
  if (BW_CHECK_FAILED(!rStrCommandLine.empty())) return false;
  if (BW_CALL_FAILED(CInt::FromString(rStrCommandLine, rnPort))) return false;
  return true;
}

void CGameClientApp::DidFinishLaunching(const CBWString& rStrCommandLine) {
  platform::ConsoleLog("Command line: " + std::string(rStrCommandLine.data(), rStrCommandLine.size()));
  int nPort = 0;
  if (!PortFromCommandLine(rStrCommandLine, nPort)) {
    SendQuitMessage();
    return;
  }
  BW_LOG_INFO(GAMECLIENT, "Connecting to port %s (%d)", rStrCommandLine.c_str(), nPort);
  CGameClientPtr spGameClient = CGameClient::Create(nPort, g_tdReplyTimeout);
  if (BW_CREATE_FAILED(spGameClient)) {
    SendQuitMessage();
    return;
  }
  m_spGameClient = spGameClient;
  ScheduleTick();
}

// A tick runs on every turn of the loop, as a zero-interval timer would; each one blocks at
// most for the client's short poll.
void CGameClientApp::ScheduleTick() {
  // The task holds a bare this, so the app must outlive the loop's last turn.
  m_rRunLoop.PostTask([this] { AdvanceFrame(); });
}

void CGameClientApp::AdvanceFrame() {
  if (!BW_IS_NULL(m_spGameClient) && !m_spGameClient->ShouldQuit()) {
    if (!BW_CALL_FAILED(m_spGameClient->RunClient())) {
      ScheduleTick();
      return;
    }
  }
  SendQuitMessage();
}

void CGameClientApp::SendQuitMessage() {
  if (m_bToldToTerminate) return;
  // Set before the post, so a repeated call queues no second stop. DidFinishLaunching can get here
  // before the loop runs; the posted stop then waits in the queue.
  m_bToldToTerminate = true;
  platform::ConsoleLog("told app to terminate");
  m_rRunLoop.PostTask([this] { m_rRunLoop.Stop(); });
}

void CGameClientApp::WillTerminate() {
  // Armed first, because the release on the next line is what may block.
  m_objTeardownWatchdog.Arm();
  m_spGameClient.reset();
}

int RunGameClient(int32_t nPort) {
  CGameClientPtr spGameClient = CGameClient::Create(nPort, g_tdReplyTimeout);
  if (BW_CREATE_FAILED(spGameClient)) return -1;
  for (;;) {
    if (spGameClient->ShouldQuit()) return 0;
    if (BW_CALL_FAILED(spGameClient->RunClient())) return -1;
  }
}
