// Copies of a file held open: whole or refused.
#include "platform/file_below_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A copy of a file that holds fewer bytes than its size says (a file that shrinks while it is
// copied, a file system that ends a copy early) is refused, and nothing is left of it. A
// sysfs attribute is such a file: its size is a page, its text a few bytes.
TEST(FileBelowFolderTest, ACopyShorterThanTheFileIsRefusedAndLeavesNothing) {
  platform::HeldFolder source;
  platform::ReadOnlyFile file;
  std::string strFound;
  for (const char* szPath : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled",
                             "/sys/power/state", "/sys/kernel/profiling"}) {
    const fs::path path(szPath);
    struct stat info {};
    int nError = 0;
    if (stat(szPath, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) continue;
    if (!source.Open(path.parent_path().string(), nError) || !file.OpenBelow(source, path.filename().string(), nError))
      continue;
    strFound = szPath;
    break;
  }
  if (strFound.empty()) GTEST_SKIP() << "no readable sysfs attribute here (/sys not mounted?)";
  SCOPED_TRACE(strFound);

  velmora_test::TempDir dir;
  platform::HeldFolder target;
  int nError = 0;
  ASSERT_TRUE(target.Open(dir.str(), nError)) << nError;
  EXPECT_FALSE(file.CopyInto(target, "copy", nError))
      << "a copy of " << fs::file_size(dir.path() / "copy") << " bytes passed";
  EXPECT_EQ(ENODATA, nError);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
