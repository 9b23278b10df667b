#include "platform/file_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

namespace platform {

namespace {

using Nanoseconds = std::chrono::nanoseconds;

Nanoseconds Since1970(int64_t nSec, int64_t nNsec) { return std::chrono::seconds(nSec) + Nanoseconds(nNsec); }

// How far back a change time must lie to stand for every later write: a file system that
// keeps nanoseconds stamps times from the kernel's clock, which moves a tick (10 ms at most)
// at a time; one that keeps whole seconds or two (no nanoseconds at all) needs more.
Nanoseconds SettleTime(const FileIdentity& rIdentity) {
  if (rIdentity.nChangedNsec == 0 && rIdentity.nModifiedNsec == 0) return std::chrono::seconds(3);
  return std::chrono::milliseconds(20);
}

// What fnStat (stat or fstat into its argument) found, and whether it is settled as of the
// moment before it: a write after the look is stamped no earlier than a tick before it.
template <class StatFn>
bool ReadIdentity(StatFn fnStat, FileIdentity& rOut, bool& rbSettled) {
  rbSettled = false;
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  struct stat st {};
  if (fnStat(st) != 0) return false;
  rOut.uSize = static_cast<uint64_t>(st.st_size);
  rOut.uInode = static_cast<uint64_t>(st.st_ino);
  rOut.uDevice = static_cast<uint64_t>(st.st_dev);
  rOut.nModifiedSec = st.st_mtim.tv_sec;
  rOut.nModifiedNsec = st.st_mtim.tv_nsec;
  rOut.nChangedSec = st.st_ctim.tv_sec;
  rOut.nChangedNsec = st.st_ctim.tv_nsec;
  rbSettled = Since1970(rOut.nChangedSec, rOut.nChangedNsec) + SettleTime(rOut) <= Since1970(now.tv_sec, now.tv_nsec);
  return true;
}

}  // namespace

bool ReadFileIdentity(const std::filesystem::path& path, FileIdentity& rOut, bool& rbSettled) {
  return ReadIdentity([&](struct stat& st) { return stat(path.c_str(), &st); }, rOut, rbSettled);
}

bool ReadOpenFileIdentity(int fd, FileIdentity& rOut, bool& rbSettled) {
  return ReadIdentity([&](struct stat& st) { return fstat(fd, &st); }, rOut, rbSettled);
}

bool ReadEntryIdentity(int nFolderFd, const char* szName, FileIdentity& rOut, bool& rbSettled, uint32_t& ruMode,
                       uint32_t* puOwner, uint32_t* puLinks) {
  return ReadIdentity(
      [&](struct stat& st) {
        const int nResult =
            fstatat(nFolderFd, szName, &st, AT_SYMLINK_NOFOLLOW | (*szName == '\0' ? AT_EMPTY_PATH : 0));
        ruMode = static_cast<uint32_t>(st.st_mode);
        if (puOwner != nullptr) *puOwner = static_cast<uint32_t>(st.st_uid);
        if (puLinks != nullptr) *puLinks = static_cast<uint32_t>(st.st_nlink);
        return nResult;
      },
      rOut, rbSettled);
}

bool HasWholeSecondTime(const FileIdentity& rIdentity, bool bModified) {
  return (bModified ? rIdentity.nModifiedNsec : rIdentity.nChangedNsec) == 0;
}

uint32_t EffectiveUser() { return static_cast<uint32_t>(geteuid()); }

bool FileSystemKeepsChangeTime(int64_t nFileSystemType) {
  return nFileSystemType != MSDOS_SUPER_MAGIC && nFileSystemType != EXFAT_SUPER_MAGIC;
}

bool FolderKeepsChangeTime(int nFolderFd) {
  struct statfs st {};
  if (fstatfs(nFolderFd, &st) != 0) return false;
  return FileSystemKeepsChangeTime(static_cast<int64_t>(st.f_type));
}

}  // namespace platform
