// A folder held open by its descriptor, so that everything below it is reached from it and
// never by a path again: a path is looked up anew at each use, and anyone may have swapped a
// folder on it for a link since. A folder is opened once (by the path the user set up, or
// element by element from another held folder through no link), known by its device, inode
// and mount, and from then on listed, read, written, renamed and emptied only through its
// descriptor and single names relative to it. Every name the librarian makes, writes,
// renames or removes in a folder of its own is reached from a held folder: through the calls
// here (the folders it makes and opens, the files it creates, the renames between two held
// folders, which move whatever the name holds at that instant, so the caller looks at the new
// name afterwards: HasFolder; the swap of two folders; the removal of a file and of a whole
// tree, no link followed, no mount entered), or through the platform's writers that take a
// HeldFolder and make their own calls on its Descriptor(), each with a single name or a path
// below it opened one element at a time, following no link: the folder writer and the tree
// it writes (folder_writer.h), a file opened, linked or copied below a folder
// (file_below_folder.h), a document replaced in a folder (ReplacementFile::CreateIn), a file
// removed while unchanged (file_removal_if_unchanged.h) and the ownership lock
// (FileLock::OpenIn). None of them reaches such a name by a path.
//
// Each object is used by one thread at a time and owns its descriptor; its const members
// may be called from several threads at once (each is one or more system calls on the
// descriptor, which the kernel serialises).
#pragma once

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
  // The owner's user ID.
  uint32_t uOwner = 0;
  // How many names it has (hard links).
  uint32_t uLinks = 1;
};

// Where a folder or file lies among the mounts: the mount it is on (the kernel's mount id,
// which a bind mount of the same file system does not share, unlike the device) and whether
// it is that mount's root, so something mounted there (a file system, or a bind mount of a
// folder or of a single file).
struct MountPlace {
  uint64_t uMountId = 0;
  bool bMountRoot = false;
  bool operator==(const MountPlace&) const = default;
};

// Where the file or folder open as fd lies among the mounts (as HeldFolder::ReadMountPlace
// says of a folder held). False with nError: ENOSYS before Linux 5.8, else the system's.
bool ReadOpenMountPlace(int fd, MountPlace& rOut, int& nError);

// Whether strName can name an entry directly in a folder: not empty, not "." or "..", no "/"
// and no NUL. Every name a HeldFolder is given must be one.
bool IsSingleName(const std::string& strName);

class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  // The descriptor changes hands; the one left behind holds none.
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;

  // ---- Opening ----
  // Opens strPath, which must be a folder and not a symbolic link itself (the folders above
  // it are resolved as usual). False with the system error in nError (ELOOP for a link).
  bool Open(const std::string& strPath, int& nError);
  // Opens the folder strPath names as the user set it up, links on the way and at its end
  // followed: for a folder of the process's own, named by its settings (a content root).
  // False with the system error in nError.
  bool OpenFollowingLinks(const std::string& strPath, int& nError);
  // Opens the folder strName directly in parent, not following a link; its identity in
  // rOut. False with nError: EINVAL for a name that is no single name (IsSingleName), ELOOP
  // for a link, ENOTDIR for something else.
  bool OpenChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError);
  // The same, only while it is still the folder of that identity (ESTALE for another one).
  bool OpenChildIfSame(const HeldFolder& parent, const std::string& strName, const FolderIdentity& expected,
                       int& nError);
  // Makes the folder strName directly in parent (permissions 0777 less the umask, or nMode)
  // and opens it as OpenChild does. EEXIST when the name is taken (nothing is opened then).
  bool MakeChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, int& nError,
                 unsigned int nMode = 0777);
  // Opens the folder strName directly in parent as OpenChild does, made first where nothing
  // has the name (rbMade: made by this call; one made meanwhile by another is opened).
  bool OpenOrMakeChild(const HeldFolder& parent, const std::string& strName, FolderIdentity& rOut, bool& rbMade,
                       int& nError);
  // Opens the folder strRelPath names below top, each element from the one before through no
  // link ("" and "." elements skipped; ".." refused with EINVAL, as OpenChild refuses it).
  bool OpenBelow(const HeldFolder& top, const std::string& strRelPath, int& nError);
  // A second descriptor of the same folder, opened anew from it (an open file of its own,
  // not a copy of the other's). False with nError.
  bool Duplicate(const HeldFolder& other, int& nError);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Descriptor() const { return m_fd; }

  // ---- Looking ----
  bool ReadIdentity(FolderIdentity& rOut) const;
  // The user ID of the folder's owner. False with nError.
  bool ReadOwner(uint32_t& ruOwner, int& nError) const;
  // Where this folder lies among the mounts, and the same for the entry strName directly in
  // it (no link followed). False with nError: ENOSYS where the kernel tells no mount id
  // (before Linux 5.8), else the system's.
  bool ReadMountPlace(MountPlace& rOut, int& nError) const;
  bool ReadEntryMountPlace(const std::string& strName, MountPlace& rOut, int& nError) const;
  // What the folder holds now, without "." and ".."; no link followed. False with nError.
  bool List(std::vector<FolderEntry>& rOut, int& nError) const;
  // The entry strName as it is now, no link followed. False with nError (ENOENT: none).
  bool ReadEntry(const std::string& strName, FolderEntry& rOut, int& nError) const;
  // Whether strName here is the folder of that identity itself: a real folder, no link.
  // False with nError: ENOENT, ELOOP for a link, ENOTDIR for another kind, ESTALE for
  // another folder.
  bool HasFolder(const std::string& strName, const FolderIdentity& expected, int& nError) const;

  // ---- Renaming (names in this folder and in another held one, on one file system) ----
  // Renames strFrom here to strTo in `to` only when nothing has that name there (EEXIST,
  // also for a name that appears meanwhile: where the file system cannot refuse in the
  // rename itself, a file moves by a hard link and a folder after a look). Nothing flushed.
  bool RenameWithoutReplacing(const std::string& strFrom, const HeldFolder& to, const std::string& strTo,
                              int& nError) const;
  // Renames strFrom here to strTo in `to`, replacing a file or link there (never followed).
  bool RenameReplacing(const std::string& strFrom, const HeldFolder& to, const std::string& strTo, int& nError) const;
  // Swaps the entries strFrom here and strTo in `to` in one step. EINVAL, ENOSYS or ENOTSUP
  // where the file system cannot (CannotSwap).
  bool Swap(const std::string& strFrom, const HeldFolder& to, const std::string& strTo, int& nError) const;
  // Whether nError, from Swap, says the file system cannot swap (rather than that it failed).
  static bool CannotSwap(int nError);

  // ---- Files ----
  // Creates the regular file strName here, exclusively and following no link (EEXIST when
  // anything has the name, a link too), open for writing, with the permissions nMode less the
  // umask: the caller owns the descriptor in rFd. False with nError.
  bool CreateFile(const std::string& strName, unsigned int nMode, int& rFd, int& nError) const;

  // ---- Removing ----
  // Removes the file or link strName here (never a folder; a link, not what it names).
  // False with nError (ENOENT when nothing has the name).
  bool RemoveFile(const std::string& strName, int& nError) const;
  // Removes the folder strName directly in this folder while it is the folder of that
  // identity and empty. False with nError (ESTALE for another folder, ENOTEMPTY).
  bool RemoveFolderIfEmpty(const std::string& strName, const FolderIdentity& expected, int& nError) const;
  // Removes strName here with everything below it, reached through no link (a link is
  // removed as the link it is) and never entering another mount: a folder with something
  // mounted on it, or on another mount, stays with what leads to it. True once nothing has
  // the name (also when nothing had); false with nError (EBUSY for a mount that stays, else
  // the first system error), what could go having gone. At most 32 folders of the tree are
  // held open at once, however deep it goes.
  bool RemoveTree(const std::string& strName, int& nError) const;
  // The same, only for the folder of that identity: it is held by its descriptor and what it
  // holds is removed through that alone (wherever its name leads meanwhile), and the name goes
  // last, only while it is still that folder (RemoveFolderIfEmpty). False with ESTALE, nothing
  // removed, where another folder, a link or a file has the name; true when nothing has.
  bool RemoveTree(const std::string& strName, const FolderIdentity& expected, int& nError) const;

  // ---- Flushing ----
  // Flushes the folder's own entries (the names made, renamed or removed in it) to disk.
  bool Flush(int& nError) const;
  // Flushes every regular file and folder below this one to disk, each folder after what it
  // holds, and then this folder's own entries: all reached through no link and on this
  // folder's file system only (a link is no file of the tree). A file is opened never
  // waiting: one that is no longer a regular file (a named pipe put at its name since it
  // was listed) fails the flush with kNotARegularFile (regular_file_open.h). False with the
  // first system error in nError and, with pStrFailed, the path below this folder of what
  // failed ("." for this folder itself).
  bool FlushWithAllItHolds(int& nError, std::string* pStrFailed = nullptr) const;

 private:
  int m_fd = -1;
};

}  // namespace platform
