// Files reached below a folder without following any symbolic link, and given a second name
// by their open descriptor: what keeping an installed file in a new layer folder needs, so
// that a link placed in a layer folder (or a layer folder that is itself a link) never makes
// the new folder share a file that lies elsewhere. A folder named from outside is held the
// same way: opened once from "/" through no link, known by its device and inode, and then
// listed, read and emptied only through its descriptor and names relative to it.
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

// The identities of the folder strPath names (links followed: for the process's own
// folders) and of each folder above it, up to "/", in that order. False with nError.
bool ReadFolderAncestry(const std::string& strPath, std::vector<FolderIdentity>& rOut, int& nError);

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
  // Opens the absolute strPath one element at a time from "/", each a folder opened from
  // the one before it without following a link, so that no element can be a link (or be
  // swapped for one) on the way. Elements that are empty, "." or ".." are refused, and so
  // is a trailing "/". With pParent, the folder that holds the last element is held there
  // too. rChain gets the identity of each folder from "/" to this one. False with nError
  // (ELOOP for a link, ENOTDIR for something else than a folder, EINVAL for an element
  // refused by its name) and the element named in rStrElement.
  bool OpenFromRoot(const std::string& strPath, HeldFolder* pParent, std::vector<FolderIdentity>& rChain,
                    std::string& rStrElement, int& nError);
  // Opens the folder strName directly in parent, not following a link; its identity in
  // rOut. False with nError (ELOOP for a link, ENOTDIR for something else).
  bool OpenChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError);
  // The same, only while it is still the folder of that identity (ESTALE for another one).
  bool OpenChildIfSame(const HeldFolder& parent, const std::string& strName, const FolderIdentity& expected,
                       int& nError);
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }
  bool ReadIdentity(FolderIdentity& rOut) const;
  // What the folder holds now, without "." and ".."; no link followed. False with nError.
  bool List(std::vector<FolderEntry>& rOut, int& nError) const;
  // Removes the regular file strName directly in this folder only while it is still the
  // file of that identity (size, times, inode: the game has not written it since). False
  // with nError: ESTALE when it is another file or has been written, else the system's.
  bool RemoveFileIfUnchanged(const std::string& strName, const FileIdentity& expected, int& nError) const;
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
  // copies on write). False with the system error in nError (ENOSPC for a full disk); what
  // was made is removed.
  bool CopyInto(const HeldFolder& folder, const std::string& strName, int& nError) const;

 private:
  // Copies into fdOut, which it closes.
  bool CopyIntoOpened(int fdOut, int& nError) const;

  int m_fd = -1;
  uint64_t m_uSize = 0;
};

}  // namespace platform
