// A lock held on one given file: an exclusive flock, tried without waiting. The system drops
// it when the holding process ends, also when it is killed, so the file of a dead holder is
// free again while a live holder keeps every other holder out (other processes and other
// FileLock objects of this process alike). The file itself is never deleted: a holder that
// deleted it could leave the next two would-be holders locking two different files.
//
// While it holds the lock, the holder may replace the file's contents (for instance with its
// process ID, for a refused holder to read). One object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/held_folder.h"

namespace platform {

class FileLock {
 public:
  enum class TryResult { kLocked, kBusy, kError };

  // Opens the file, creating it empty when missing; neither takes the lock nor changes the
  // contents. Null with the system error in nError on failure (also for a symbolic link, and
  // kNotARegularFile for a named pipe or anything else that is not a regular file).
  static std::unique_ptr<FileLock> Open(const std::string& strPath, int& nError);
  // The same for the file strName directly in a held folder, never through a link.
  static std::unique_ptr<FileLock> OpenIn(const HeldFolder& folder, const std::string& strName, int& nError);

  // Closing the file drops a lock this object holds.
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  TryResult TryLock(int& nError);
  bool Unlock(int& nError);
  // Replaces the whole contents with strText (empty text truncates). Meant for the holder.
  bool WriteContents(const std::string& strText, int& nError);

  // The contents of the file at strPath; false when it cannot be read.
  static bool ReadContents(const std::string& strPath, std::string& strText);
  // The same for the file strName directly in a held folder (no link followed).
  static bool ReadContentsIn(const HeldFolder& folder, const std::string& strName, std::string& strText);

 private:
  FileLock(int fd, std::string strPath);

  int m_fd;
  std::string m_strPath;
};

}  // namespace platform
