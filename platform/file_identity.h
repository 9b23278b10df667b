// Whether a file has been written since it was last looked at, by the quick check `git` and
// `rsync` make: its size, modification time, change time, inode and device. On the file
// systems that stamp change times themselves (ext4, xfs, btrfs, tmpfs...) a write, a
// truncation, a rename over it and a modification time put back all change its change time,
// which no process can set there. The check cannot see two things. A write through a shared
// mapping (mmap MAP_SHARED) to a page written through it and not yet written back stamps no
// time at all: the kernel stamps a mapped file when a clean page is first written. And the FAT
// family (vfat, msdos, exfat) keeps no change time of its own: stat derives it from times a
// process can set, so the check stands for nothing there (FolderKeepsChangeTime). What it
// spares is a second reading only: an authorize after its status keeps what the status
// hashed, while a repair filed alone reads every byte. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

struct FileIdentity {
  uint64_t uSize = 0;
  uint64_t uInode = 0;
  uint64_t uDevice = 0;
  int64_t nModifiedSec = 0;
  int64_t nModifiedNsec = 0;
  int64_t nChangedSec = 0;
  int64_t nChangedNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file the path names (links followed); false when it cannot be read.
// rbSettled says whether any later write must show in it: a file written again within the
// clock's tick, or the file system's time granularity, of its last change could keep its
// change time, so only a change time further back than that from the moment of this look
// stands for the bytes the file holds from now on.
bool ReadFileIdentity(const std::filesystem::path& path, FileIdentity& rOut, bool& rbSettled);
// The same for a file held open by its descriptor (whatever its path names now).
bool ReadOpenFileIdentity(int fd, FileIdentity& rOut, bool& rbSettled);
// The same for the entry szName of the folder open as nFolderFd, as it is (a link is not
// followed), or with szName empty for the file open as nFolderFd itself: one look that also
// gives its type and permission bits (st_mode) in ruMode, with puOwner its owner's user ID,
// and with puLinks how many names it has (hard links).
bool ReadEntryIdentity(int nFolderFd, const char* szName, FileIdentity& rOut, bool& rbSettled, uint32_t& ruMode,
                       uint32_t* puOwner = nullptr, uint32_t* puLinks = nullptr);

// Whether the time a write stamps on the file, as rIdentity gives it, has no part of a second:
// its change time, or with bModified its modification time. A file system that keeps whole
// seconds (ext3, ext4 with 128-byte inodes) leaves a file's size and times as they were after
// a write of the same size within the same second: there only its bytes tell such a write
// (platform/bytes_fingerprint.h). On one that keeps nanoseconds a time with no part of a
// second comes about once in a billion writes, and only costs a look at the bytes.
bool HasWholeSecondTime(const FileIdentity& rIdentity, bool bModified = false);

// The user this process acts as (its effective user ID): the owner of what it makes.
uint32_t EffectiveUser();

// Whether a file system of this type (statfs's f_type) keeps a change time that no process
// can set: false for the FAT family, whose change time follows times a process sets.
bool FileSystemKeepsChangeTime(int64_t nFileSystemType);
// The same for the file system of the folder (or file) open as nFolderFd; false when it
// cannot be asked.
bool FolderKeepsChangeTime(int nFolderFd);

}  // namespace platform
