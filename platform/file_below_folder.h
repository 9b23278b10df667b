// A regular file reached below a held folder without following any symbolic link, read
// through its descriptor, and given a second name or copied by that descriptor: what keeping
// an installed file in a new layer folder needs, so that a link placed in a layer folder (or
// a layer folder that is itself a link) never makes the new folder share a file that lies
// elsewhere, and what taking a game's save needs, so that the copy is of the file checked,
// on the mount checked (a file mounted over a name since is not read).
//
// Every open here is one open of a regular file that never waits (platform/regular_file_open.h):
// a named pipe or anything else at a name that is not a regular file is refused.
//
// Each object is used by one thread at a time and owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_identity.h"
#include "platform/held_folder.h"

struct stat;

namespace platform {

// A regular file open for reading.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens strRelPath below the folder: every element on the way must be a folder and the
  // last a regular file, none of them a symbolic link, and the path must stay below the
  // folder. Its length is not bound by the system's bound on a path (PATH_MAX), only each
  // name by the bound on a name. False with the system error in nError: ELOOP for a link on
  // the way, EXDEV for a path that leaves the folder, kNotARegularFile (regular_file_open.h)
  // for a file that is not a regular file.
  bool OpenBelow(const HeldFolder& folder, const std::string& strRelPath, int& nError);
  // The same, and crossing no mount: nothing on the way nor the file itself may be mounted
  // (a file system, or a bind mount of a folder or of a single file, which shares the device
  // of what it shows), so the file opened lies on the folder's own mount, which the caller
  // has found to be the mount given (where the path is walked, the kernel having no openat2,
  // the file opened is looked at: it must lie on the mount given, not at a mount's root). So
  // a mount made after the caller looked at the names refuses the file too. EXDEV for a mount
  // (as for a path that leaves the folder); ENOSYS where the kernel tells no mount (before
  // Linux 5.8) and the path is walked.
  bool OpenBelow(const HeldFolder& folder, const std::string& strRelPath, const MountPlace& mount, int& nError);
  // Opens the file strPath names as a path (links on the way and at its end followed, as for
  // a document the caller was given by its path), never waiting (regular_file_open.h). False
  // with the system error in nError: kNotARegularFile for a file that is not a regular file, ENOENT for a path holding
  // a NUL (no file has such a name).
  bool OpenPath(const std::string& strPath, int& nError);
  // The file's size and owner (user ID) when it was opened.
  uint64_t Size() const { return m_uSize; }
  uint32_t Owner() const { return m_uOwner; }
  int Descriptor() const { return m_fd; }
  // The open file's identity now (see file_identity.h); false when it cannot be read.
  bool ReadIdentity(FileIdentity& rOut) const;
  bool ReadIdentity(FileIdentity& rOut, bool& rbSettled) const;
  // Reads the next bytes, at most nSize; nRead is 0 at the end. False with nError.
  bool Read(void* pBuffer, size_t nSize, size_t& nRead, int& nError);
  // Flushes the file's bytes and size to disk (fsync through the descriptor). False with nError.
  bool Flush(int& nError) const;
  // Gives this very file (the one opened, whatever its path names now) the new name strName
  // directly in folder, which must not exist there: a hard link on the same file system.
  // False with the system error in nError; nothing is made then.
  bool LinkInto(const HeldFolder& folder, const std::string& strName, int& nError) const;
  // Writes the file's bytes into the new file strName made directly in folder (created
  // exclusively there, never through a link, whatever its path names now), as
  // CopyFileKeepingHoles does (platform/file_copy.h): holes kept, private while written,
  // whole only with every byte of the file's size, ended between its steps once fnGoOn says
  // false (ECANCELED). fnMade, when given, is called with the copy's own descriptor (open
  // for reading and writing) once it is whole, before it is closed; false from it (with
  // nError) fails the copy. False with the system error in nError; what was made is removed.
  bool CopyInto(const HeldFolder& folder, const std::string& strName, int& nError,
                const std::function<bool()>& fnGoOn = {},
                const std::function<bool(int fdMade, int& nError)>& fnMade = {}) const;

 private:
  bool Open(const HeldFolder& folder, const std::string& strRelPath, const MountPlace* pMount, int& nError);
  // Closes what is open.
  void Forget();
  // Keeps fd, opened with the status rInfo, unless nError says why not (fd is closed then).
  bool Hold(int fd, const struct stat& rInfo, int nError);

  int m_fd = -1;
  uint64_t m_uSize = 0;
  uint32_t m_uOwner = 0;
};

}  // namespace platform
