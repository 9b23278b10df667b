// Linked only into the tests' own build of the game client: a test can start it as on a
// machine without off-screen drawing, where no render parent can be made; and its reply
// time-out is scaled as the tests' bounds are (hang_bound.h), so that a start slowed down by a
// busy machine does not make it take its page for gone.
#include <cstdlib>

#include "apps/game_client/game_client_app.h"
#include "platform/render/offscreen_gl.h"
#include "tests/support/hang_bound.h"

namespace {

const bool g_bNoOffscreenGL = [] {
  if (std::getenv("VELMORA_TEST_NO_OFFSCREEN_GL") == nullptr) return false;
  platform::OffscreenGLContext::SetUnavailableForTesting();
  return true;
}();

const bool g_bReplyTimeoutScaled = [] {
  CGameClientApp::SetReplyTimeoutForTesting(velmora_test::HangBound(CGameClientApp::kReplyTimeout));
  return true;
}();

}  // namespace
