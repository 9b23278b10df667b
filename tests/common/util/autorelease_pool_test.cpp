// Autorelease pools are made by every worker thread: making and draining one pairs up and
// writes nothing at the default log level (neither on standard error nor as a log line), so
// that a busy service's log and a benchmark's output hold what matters.
#include "common/util/autorelease_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {
namespace {

class AutoreleasePoolTest : public TempDirTest {};

TEST_F(AutoreleasePoolTest, APoolIsMadeAndDrainedWithoutALineAtTheDefaultLevel) {
  LogCapture capture;
  const std::filesystem::path errors = root() / "stderr.txt";
  const int nFile = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(nFile, 0);
  const int nSaved = dup(STDERR_FILENO);
  ASSERT_GE(nSaved, 0);
  dup2(nFile, STDERR_FILENO);
  void* pPool = CreateAutoreleasePool();
  const bool bDrained = pPool != nullptr && DestroyAutoreleasePool(pPool);
  dup2(nSaved, STDERR_FILENO);
  close(nSaved);
  close(nFile);
  EXPECT_TRUE(bDrained);
  EXPECT_EQ(ReadFile(errors), "");
  EXPECT_TRUE(capture.Lines().empty()) << capture.Lines().front().message;
}

}  // namespace
}  // namespace velmora_test
