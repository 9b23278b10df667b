// The file system's type decides whether a file's identity can stand for its bytes.
#include "platform/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace {

// statfs's f_type of the FAT family and of file systems that stamp change times themselves.
// A FAT image cannot be mounted by the test (no vfat driver, or no right to mount), so the
// decision is checked on the types the kernel reports.
TEST(FileIdentityTest, OnlyFileSystemsWhoseChangeTimeNoProcessCanSetKeepIt) {
  struct Case {
    const char* szName;
    int64_t nType;
    bool bKeeps;
  } const kCases[] = {
      {"vfat and msdos", 0x4d44, false}, {"exfat", 0x2011BAB0, false}, {"ext2/3/4", 0xEF53, true},
      {"xfs", 0x58465342, true},         {"btrfs", 0x9123683E, true},  {"tmpfs", 0x01021994, true},
      {"overlayfs", 0x794c7630, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.szName);
    EXPECT_EQ(c.bKeeps, platform::FileSystemKeepsChangeTime(c.nType));
  }
}

// The folder's own file system is asked; a folder that cannot be asked vouches for nothing.
TEST(FileIdentityTest, AFolderIsJudgedByTheFileSystemThatHoldsIt) {
  const int fd = open(std::filesystem::temp_directory_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::FolderKeepsChangeTime(fd));
  close(fd);
  EXPECT_FALSE(platform::FolderKeepsChangeTime(-1));
}

}  // namespace
