// Linked only into the tests' own builds of the programs (never into the shipped ones):
// a program started by a test takes over the test's machine-wide folder, so that it never
// installs into the real one, and the test's librarian port, so that tests run side by
// side.
#include "tests/support/helper_process.h"

namespace {

const bool g_bTestSettingsTakenOver = velmora_test::TakeOverTestSettings();

}  // namespace
