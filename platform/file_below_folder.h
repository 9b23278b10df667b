// Files reached below a folder without following any symbolic link, and given a second name
// by their open descriptor: what keeping an installed file in a new layer folder needs, so
// that a link placed in a layer folder (or a layer folder that is itself a link) never makes
// the new folder share a file that lies elsewhere.
//
// Each object is used by one thread at a time and owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_identity.h"

namespace platform {

// A folder held open, so that the files below it are reached from it and not by path.
class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Opens strPath, which must be a folder and not a symbolic link itself (the folders above
  // it are resolved as usual). False with the system error in nError (ELOOP for a link).
  bool Open(const std::string& strPath, int& nError);
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }

 private:
  int m_fd = -1;
};

// A regular file open for reading.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens strRelPath below the folder: every element on the way must be a folder and the
  // last a regular file, none of them a symbolic link, and the path must stay below the
  // folder. False with the system error in nError: ELOOP for a link on the way, EXDEV for a
  // path that leaves the folder, EINVAL for a file that is not a regular file.
  bool OpenBelow(const HeldFolder& folder, const std::string& strRelPath, int& nError);
  // The file's size when it was opened.
  uint64_t Size() const { return m_uSize; }
  // The open file's identity now (see file_identity.h); false when it cannot be read.
  bool ReadIdentity(FileIdentity& rOut) const;
  // Reads the next bytes, at most nSize; nRead is 0 at the end. False with nError.
  bool Read(void* pBuffer, size_t nSize, size_t& nRead, int& nError);
  // Gives this very file (the one opened, whatever its path names now) the new name
  // strTarget, which must not exist: a hard link on the same file system. False with the
  // system error in nError; nothing is made then.
  bool LinkAs(const std::string& strTarget, int& nError) const;
  // Writes the file's bytes from its start into a new file strTarget (which must not
  // exist, nor be a link). False with the system error in nError; what was made is removed.
  bool CopyTo(const std::string& strTarget, int& nError) const;

 private:
  int m_fd = -1;
  uint64_t m_uSize = 0;
};

}  // namespace platform
