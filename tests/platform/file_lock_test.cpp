// The ownership lock's file when something else than a regular file has its name.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "platform/regular_file_open.h"
#include "tests/support/hang_bound.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs fnRead on a thread; when it has not returned within the bound (an open of the pipe
// waiting for a writer), the pipe gets a writer for a moment so that it returns, and the
// wait counts as a failure. What fnRead returned, or false.
bool ReadsWithoutWaiting(const fs::path& pipe, const std::function<bool()>& fnRead) {
  std::future<bool> result = std::async(std::launch::async, fnRead);
  if (result.wait_for(velmora_test::HangBound(std::chrono::seconds(10))) == std::future_status::ready)
    return result.get();
  ADD_FAILURE() << "the read waited for a writer of the pipe";
  const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return result.get();
}

// A named pipe at the lock's name is no lock file: opening it (by path or in a held folder)
// is refused as no regular file, and reading a holder's process ID from it fails at once
// instead of waiting for a writer that never comes.
TEST(FileLockTest, ANamedPipeAtTheNameIsRefusedWithoutWaiting) {
  velmora_test::TempDir dir;
  platform::HeldFolder folder;
  int nError = 0;
  ASSERT_TRUE(folder.Open(dir.path().string(), nError)) << std::strerror(nError);
  const char* const szName = "pipe.lock";
  const fs::path path = dir.path() / szName;
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  nError = 0;
  EXPECT_EQ(nullptr, platform::FileLock::Open(path.string(), nError));
  EXPECT_EQ(platform::kNotARegularFile, nError) << std::strerror(nError);
  nError = 0;
  EXPECT_EQ(nullptr, platform::FileLock::OpenIn(folder, szName, nError));
  EXPECT_EQ(platform::kNotARegularFile, nError) << std::strerror(nError);
  std::string strText;
  EXPECT_FALSE(ReadsWithoutWaiting(path, [&] { return platform::FileLock::ReadContents(path.string(), strText); }));
  EXPECT_FALSE(ReadsWithoutWaiting(path, [&] { return platform::FileLock::ReadContentsIn(folder, szName, strText); }));
  // A regular file still makes a lock, which a second object of this process cannot take.
  std::unique_ptr<platform::FileLock> pFirst = platform::FileLock::OpenIn(folder, "real.lock", nError);
  std::unique_ptr<platform::FileLock> pSecond = platform::FileLock::OpenIn(folder, "real.lock", nError);
  ASSERT_TRUE(pFirst && pSecond) << std::strerror(nError);
  EXPECT_EQ(platform::FileLock::TryResult::kLocked, pFirst->TryLock(nError));
  EXPECT_EQ(platform::FileLock::TryResult::kBusy, pSecond->TryLock(nError));
  ASSERT_TRUE(pFirst->WriteContents("4242", nError));
  EXPECT_TRUE(platform::FileLock::ReadContentsIn(folder, "real.lock", strText));
  EXPECT_EQ("4242", strText);
}

}  // namespace
