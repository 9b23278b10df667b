// Replacing a document on disk in one step: a new file is written beside the document
// under a temporary name and renamed over it, so the document is never missing or partial.
// The free functions are stateless (any thread); a ReplacementFile is used by one thread
// and owns its temporary file until it is committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/held_folder.h"

namespace platform {

// Puts the file strFrom in place of strTo with one rename, replacing an existing strTo:
// at any moment, also after a crash or power loss, strTo is either the old file or the
// complete new one, never missing or partial. strFrom's data is flushed to disk before the
// rename and the folder after it. Both must be in the same folder (file system); strTo
// must not be a folder. False with the system error in nError; strTo is then unchanged.
bool ReplaceFile(const std::string& strFrom, const std::string& strTo, int& nError);

// Renames a file or folder only when nothing has the name strTo; else false with EEXIST.
// Where the file system cannot refuse in the rename itself, a file moves by a hard link,
// which refuses in one step too; for a folder a check comes first, and a folder that
// appears between the check and the rename is replaced. Nothing is flushed to disk.
bool RenameWithoutReplacing(const std::string& strFrom, const std::string& strTo, int& nError);
// The same for two names in the folder open as nFolderFd (AT_FDCWD: paths, as above).
bool RenameWithoutReplacingIn(int nFolderFd, const std::string& strFrom, const std::string& strTo, int& nError);
// The same for strFrom in the folder open as nFromFd and strTo in the one open as nToFd.
bool RenameWithoutReplacingBetween(int nFromFd, const std::string& strFrom, int nToFd, const std::string& strTo,
                                   int& nError);

// Where PutFolderInPlaceIn left the folder that had the name strTo.
enum class OldFolderPlace {
  kNone,         // nothing had the name: a plain rename
  kSwapped,      // swapped out in one step: under strFrom in `from`
  kSteppedAside  // stepped aside, the file system cannot swap: under strAside in `aside`
};

// Puts the folder strFrom in the held folder `from` in place of strTo in `to` in one step,
// every name reached through the held folders and nothing followed: a rename when nothing
// has the name strTo, else the two are swapped (reOld kSwapped: the old folder is then
// strFrom in `from`, for the caller to remove). At every moment strTo is either the old
// folder or the whole new one. Where the file system cannot swap in one step, the old folder
// steps aside first, to strAside in `aside` (a free name the caller chooses, so that it knows
// what a kill leaves there; `aside` may be a third folder or one of the two), and strTo is
// missing for the moment between two renames: a process killed there leaves the old folder
// under that name, for the next one to put back. It stays there (reOld kSteppedAside) for the
// caller, which looks at strTo first: it hands the old folder on once the new one is the one
// meant, or puts it back where what came in is not, so that the old folder is under strAside
// or strTo at every step. All lie on one file system. Nothing is flushed here: the caller
// flushes the folders the renames changed when it needs them on disk. False with the system
// error in nError (EXDEV where the file system cannot move the old folder at all, as an
// overlay's lower layer); nothing has moved then, except where the old folder could not be
// moved back from strAside (it stays there). What the names held at that instant is what
// moved: the caller looks at strTo afterwards (WrittenTree::IsAsWrittenAt) before it counts
// on it.
bool PutFolderInPlaceIn(const HeldFolder& from, const std::string& strFrom, const HeldFolder& to,
                        const std::string& strTo, const HeldFolder& aside, const std::string& strAside,
                        OldFolderPlace& reOld, int& nError);

// As ReplaceFile, but never replaces: an existing strTo fails with EEXIST and stays as it
// is, also when it appears between a check and the rename.
bool RenameNewFile(const std::string& strFrom, const std::string& strTo, int& nError);

// Creates strPath only when no file (nor a link) has that name, with the permissions nMode
// less the umask. The descriptor open for writing, or -1 with the system error in nError
// (EEXIST when the name is taken).
int CreateFileExclusively(const std::string& strPath, unsigned int nMode, int& nError);
// The same, for an empty file that is closed again at once: false with the system error
// in nError (EEXIST when the name is taken).
bool CreateEmptyFileExclusively(const std::string& strPath, unsigned int nMode, int& nError);

// The temporary file that takes a document's place. Create (or ChooseName) gives it a name
// drawn from the system's random source; a commit renames it over the document in one
// step; anything else (a failed commit, Discard, destruction) removes it and leaves the
// document untouched. The rename does not order the document against other files: after
// a power loss a document may be new while a file written before it is still old.
class ReplacementFile {
 public:
  // The temporary file's full path for a random number; it must lie in the document's
  // folder. Asked again with a new number when the name is taken.
  using NameFunc = std::function<std::string(uint64_t)>;

  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Creates the temporary file exclusively (see CreateFileExclusively), open for writing.
  // False with the system error in nError; nothing is then left on disk.
  bool Create(const NameFunc& fnName, unsigned int nMode, int& nError);
  // The same directly in a held folder: fnName gives a single name there, the file is
  // created exclusively through no link, and the commits take a target's name in the same
  // folder, renamed there and the folder then flushed, whatever its path names by then. Open
  // for reading too: a tree that counts the document as written may read its bytes
  // (WrittenTree::NoteRenamedFile).
  bool CreateIn(const HeldFolder& folder, const NameFunc& fnName, unsigned int nMode, int& nError);
  // For a writer that creates its file exclusively itself: takes a random name that no
  // file has now, without creating it. A file of that name is removed with this object.
  bool ChooseName(const NameFunc& fnName, int& nError);

  // The temporary file's path (its name in the folder, after CreateIn).
  const std::string& GetPath() const { return m_strPath; }
  // The descriptor from Create, for writing through it; -1 after ChooseName and once the
  // file was committed or discarded.
  int GetDescriptor() const { return m_fd; }

  // Closes the file and puts it in place of strTarget (ReplaceFile). On failure, with the
  // system error in nError, the temporary file is removed and strTarget is unchanged.
  bool CommitReplacing(const std::string& strTarget, int& nError);
  // The same for a document that must not exist yet (RenameNewFile): an existing
  // strTarget fails with EEXIST and stays as it is.
  bool CommitNew(const std::string& strTarget, int& nError);
  // Closes and removes the temporary file, if any.
  void Discard();

 private:
  bool Commit(bool bReplace, const std::string& strTarget, int& nError);
  bool CommitInFolder(bool bReplace, const std::string& strTarget, int& nError);

  std::string m_strPath;
  int m_fd = -1;
  // Where CreateIn made the file (m_strPath is then its name there); not open otherwise.
  HeldFolder m_folder;
};

}  // namespace platform
