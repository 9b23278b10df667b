// Linked only into the tests' own build of the game client: a test can start it as on a
// machine without off-screen drawing, where no render parent can be made.
#include <cstdlib>

#include "platform/render/offscreen_gl.h"

namespace {

const bool g_bNoOffscreenGL = [] {
  if (std::getenv("VELMORA_TEST_NO_OFFSCREEN_GL") == nullptr) return false;
  platform::OffscreenGLContext::SetUnavailableForTesting();
  return true;
}();

}  // namespace
