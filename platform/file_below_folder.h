// Files reached below a folder without following any symbolic link, and given a second name
// by their open descriptor: what keeping an installed file in a new layer folder needs, so
// that a link placed in a layer folder (or a layer folder that is itself a link) never makes
// the new folder share a file that lies elsewhere. A folder named from outside is held the
// same way: opened element by element from a folder of the process's own through no link,
// known by its device, inode and mount, and then listed, read and emptied only through its
// descriptor and names relative to it.
//
// Each object is used by one thread at a time and owns its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace platform {

// A folder as the file system knows it, whatever names it.
struct FolderIdentity {
  uint64_t uDevice = 0;
  uint64_t uInode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// One entry of a folder as it is, no link followed, with its identity as it was listed
// (of the link itself for a link; bSettled as platform::ReadFileIdentity says).
struct FolderEntry {
  enum class Kind { kFolder, kRegularFile, kLink, kOther };
  std::string strName;
  Kind eKind = Kind::kOther;
  FileIdentity objIdentity;
  bool bSettled = false;
};

// Where a folder or file lies among the mounts: the mount it is on (the kernel's mount id,
// which a bind mount of the same file system does not share, unlike the device) and whether
// it is that mount's root, so something mounted there (a file system, or a bind mount of a
// folder or of a single file).
struct MountPlace {
  uint64_t uMountId = 0;
  bool bMountRoot = false;
};

// A folder held open, so that the files below it are reached from it and not by path.
class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // The descriptor changes hands; the one left behind holds none.
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;

  // Opens strPath, which must be a folder and not a symbolic link itself (the folders above
  // it are resolved as usual). False with the system error in nError (ELOOP for a link).
  bool Open(const std::string& strPath, int& nError);
  // Opens the folder strPath names as the user set it up, links on the way and at its end
  // followed: for a folder of the process's own, named by its settings (a content root).
  // False with the system error in nError.
  bool OpenFollowingLinks(const std::string& strPath, int& nError);
  // Opens the folder strName directly in parent, not following a link; its identity in
  // rOut. False with nError (ELOOP for a link, ENOTDIR for something else).
  bool OpenChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError);
  // The same, only while it is still the folder of that identity (ESTALE for another one).
  bool OpenChildIfSame(const HeldFolder& parent, const std::string& strName, const FolderIdentity& expected,
                       int& nError);
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }
  bool ReadIdentity(FolderIdentity& rOut) const;
  // Where this folder lies among the mounts, and the same for the entry strName directly in
  // it (no link followed). False with nError: ENOSYS where the kernel tells no mount id
  // (before Linux 5.8), else the system's.
  bool ReadMountPlace(MountPlace& rOut, int& nError) const;
  bool ReadEntryMountPlace(const std::string& strName, MountPlace& rOut, int& nError) const;
  // What the folder holds now, without "." and ".."; no link followed. False with nError.
  bool List(std::vector<FolderEntry>& rOut, int& nError) const;
  // Removes the regular file strName directly in this folder only while it is still the
  // file of that identity (size, times, inode: the game has not written it since). It is
  // moved to a private name in the folder (".velmora-removing-<random>") and checked there
  // before it goes, so that the file removed is the file checked: one the game renames over
  // the name meanwhile finds the name free and stays. The move stamps the change time, so
  // the check after it compares the rest: a write in the moment between the look and the
  // move that puts size and modification time back goes unseen, and so does one through a
  // descriptor the game holds open, after the check. False with nError: ESTALE when it is
  // another file or has been written, else the system's. A file moved aside and not removed
  // goes back under its name; when yet another file took the name meanwhile, that one stays
  // there and this one under the private name, given in rStrKeptAs (else empty).
  bool RemoveFileIfUnchanged(const std::string& strName, const FileIdentity& expected, std::string& rStrKeptAs,
                             int& nError) const;
  // Removes the folder strName directly in this folder while it is the folder of that
  // identity and empty. False with nError (ESTALE for another folder, ENOTEMPTY).
  bool RemoveFolderIfEmpty(const std::string& strName, const FolderIdentity& expected, int& nError) const;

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
  bool ReadIdentity(FileIdentity& rOut, bool& rbSettled) const;
  // Reads the next bytes, at most nSize; nRead is 0 at the end. False with nError.
  bool Read(void* pBuffer, size_t nSize, size_t& nRead, int& nError);
  // Gives this very file (the one opened, whatever its path names now) the new name strName
  // directly in folder, which must not exist there: a hard link on the same file system.
  // False with the system error in nError; nothing is made then.
  bool LinkInto(const HeldFolder& folder, const std::string& strName, int& nError) const;
  // Writes the file's bytes from its start into the new file strName made directly in
  // folder (never through a link: the name is created exclusively there, whatever its path
  // names now), in the kernel where it can (sharing blocks only where the file system
  // copies on write), its holes kept as holes. The copy is private (0600) while it is
  // written and then given the file's permission bits. It is whole only when it holds as
  // many bytes as the file did when the copy began. False with the system error in nError:
  // ENOSPC for a full disk, ENODATA for a file that held fewer bytes than its size (it
  // shrank, or its file system ended it early); what was made is removed.
  bool CopyInto(const HeldFolder& folder, const std::string& strName, int& nError) const;

 private:
  // Copies into fdOut, which it closes.
  bool CopyIntoOpened(int fdOut, int& nError) const;

  int m_fd = -1;
  uint64_t m_uSize = 0;
};

}  // namespace platform
