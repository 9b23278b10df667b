// Files opened below a held folder only as regular files, and copies of a file held open:
// whole or refused.
#include "platform/file_below_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/regular_file_open.h"
#include "tests/support/deep_file.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The names in the watched folder that something opened since the last call (inotify's
// IN_OPEN, queued by the open itself, before it returns).
std::string OpenedSince(int fdWatch) {
  std::string strOpened;
  alignas(inotify_event) char aBuffer[4096];
  for (ssize_t nGot; (nGot = read(fdWatch, aBuffer, sizeof(aBuffer))) > 0;)
    for (ssize_t nAt = 0; nAt < nGot;) {
      const auto* pEvent = reinterpret_cast<const inotify_event*>(aBuffer + nAt);
      if ((pEvent->mask & IN_OPEN) != 0 && pEvent->len > 0) strOpened += std::string(pEvent->name) + " ";
      nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
    }
  return strOpened;
}

// Whatever sits at a listed name, only a regular file is kept open, and nothing waits: a
// named pipe or a device is opened once without waiting (no pipe's other end met) and refused,
// a link is refused by the open itself (never opened), each way a file is opened here: below
// a held folder, by its path, and as a lock file would be, made where it is missing.
TEST(FileBelowFolderTest, OnlyARegularFileIsKeptOpenAtANameAndNoOpenWaits) {
  velmora_test::TempDir dir;
  const fs::path folder = dir.path() / "listed";
  dir.WriteFile("listed/file.dat", "bytes");
  dir.WriteFile("elsewhere.dat", "bytes");
  ASSERT_EQ(0, mkfifo((folder / "pipe").c_str(), 0600));
  fs::create_symlink(dir.path() / "elsewhere.dat", folder / "link");
  // A node of the null device where this may make one (not in every container).
  const bool bDevice = mknod((folder / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  struct Case {
    const char* szName;
    int nWanted;  // 0: kept open
    bool bOpened;
  };
  const Case kCases[] = {{"file.dat", 0, true},
                         {"pipe", platform::kNotARegularFile, true},
                         {"device", platform::kNotARegularFile, true},
                         {"link", ELOOP, false}};
  platform::HeldFolder held;
  int nError = 0;
  ASSERT_TRUE(held.Open(folder.string(), nError)) << nError;
  const int fdWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fdWatch, 0) << std::strerror(errno);
  ASSERT_GE(inotify_add_watch(fdWatch, folder.c_str(), IN_OPEN), 0) << std::strerror(errno);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    if (std::string(c.szName) == "device" && !bDevice) continue;
    const std::string strPath = (folder / c.szName).string();
    const std::pair<const char*, std::function<bool(int&)>> kOpens[] = {
        {"below the held folder",
         [&](int& rnError) {
           platform::ReadOnlyFile file;
           return file.OpenBelow(held, c.szName, rnError);
         }},
        {"by its path, its last element not followed",
         [&](int& rnError) {
           const int fd = platform::OpenRegularFile(AT_FDCWD, strPath.c_str(), O_RDONLY | O_NOFOLLOW, rnError);
           if (fd >= 0) close(fd);
           return fd >= 0;
         }},
        {"as a lock file, made where missing",
         [&](int& rnError) {
           const int fd =
               platform::OpenRegularFile(held.Descriptor(), c.szName, O_RDWR | O_CREAT | O_NOFOLLOW, rnError, 0644);
           if (fd >= 0) close(fd);
           return fd >= 0;
         }},
    };
    for (const auto& [szHow, fnOpen] : kOpens) {
      SCOPED_TRACE(szHow);
      nError = 0;
      EXPECT_EQ(c.nWanted == 0, fnOpen(nError));
      EXPECT_EQ(c.nWanted, nError) << platform::WhyNotOpened(nError);
      EXPECT_EQ(c.bOpened ? std::string(c.szName) + " " : std::string(), OpenedSince(fdWatch));
    }
  }
  close(fdWatch);
  // The regular file and the link's target are untouched; nothing was made in their place.
  EXPECT_EQ("bytes", velmora_test::ReadFile(folder / "file.dat"));
  EXPECT_TRUE(fs::is_symlink(folder / "link"));
  EXPECT_TRUE(fs::is_fifo(folder / "pipe"));
}

// A path below the held folder longer than the system takes in one call (4,096 bytes), each
// of its names short, as an unpacking writes one folder after the other: opened all the same,
// one element after the other through no link; a link on its way far down is still refused.
TEST(FileBelowFolderTest, APathLongerThanTheSystemTakesIsOpenedBelowTheFolder) {
  velmora_test::TempDir dir;
  fs::create_directories(dir.path() / "held");
  const std::string strRel = velmora_test::PathOfLength(4200);
  std::string strWhy;
  ASSERT_TRUE(velmora_test::WriteBelow(dir.path() / "held", strRel, "deep", strWhy)) << strWhy;
  // A link to a folder elsewhere, beside the deep file.
  const std::string strFolder = strRel.substr(0, strRel.rfind('/'));
  dir.WriteFile("elsewhere/deep.bin", "elsewhere");
  platform::HeldFolder held;
  platform::HeldFolder deep;
  int nError = 0;
  ASSERT_TRUE(held.Open((dir.path() / "held").string(), nError)) << nError;
  ASSERT_TRUE(deep.OpenBelow(held, strFolder, nError)) << std::strerror(nError);
  ASSERT_EQ(0, symlinkat((dir.path() / "elsewhere").c_str(), deep.Descriptor(), "link"));

  platform::ReadOnlyFile objFile;
  ASSERT_TRUE(objFile.OpenBelow(held, strRel, nError)) << std::strerror(nError);
  char aBytes[8] = {};
  size_t nRead = 0;
  ASSERT_TRUE(objFile.Read(aBytes, sizeof(aBytes), nRead, nError));
  EXPECT_EQ("deep", std::string(aBytes, nRead));
  EXPECT_FALSE(objFile.OpenBelow(held, strFolder + "/link/deep.bin", nError));
  EXPECT_EQ(ELOOP, nError) << std::strerror(nError);
}

// The refusal of what is not a regular file has an error of its own, which no open reports
// for a reason of its own: an open the kernel refuses as invalid (a folder asked to be made
// by an open, EINVAL) is named for what it is, not as a file of another kind.
TEST(FileBelowFolderTest, ARefusedKindIsToldApartFromAnOpensOwnError) {
  velmora_test::TempDir dir;
  // Refused so since Linux 6.4; before, such an open could make a file.
  const int fdProbe = open((dir.path() / "probe").c_str(), O_RDONLY | O_CREAT | O_DIRECTORY | O_CLOEXEC, 0600);
  const int nProbeError = errno;
  if (fdProbe >= 0) close(fdProbe);
  if (fdProbe >= 0 || nProbeError != EINVAL) GTEST_SKIP() << "this kernel does not refuse O_CREAT | O_DIRECTORY";
  ASSERT_EQ(0, mkfifo((dir.path() / "pipe").c_str(), 0600));
  struct Case {
    const char* szName;
    int nFlags;
    int nWanted;
    std::string strWhy;
  };
  const Case kCases[] = {
      {"pipe", O_RDONLY, platform::kNotARegularFile, "it is not a regular file"},
      {"new", O_RDONLY | O_CREAT | O_DIRECTORY, EINVAL, std::strerror(EINVAL)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    int nError = 0;
    const int fd = platform::OpenRegularFile(AT_FDCWD, (dir.path() / c.szName).c_str(), c.nFlags, nError, 0600);
    if (fd >= 0) close(fd);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(c.nWanted, nError);
    EXPECT_EQ(c.strWhy, platform::WhyNotOpened(nError));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
}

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
