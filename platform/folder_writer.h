// Writing a tree of new folders and files below a folder of our own without ever going
// through a link: each folder on the way is made (mkdirat) and opened (no link followed)
// relative to the one before it, and each file is created exclusively in the folder held, so
// a name swapped for a link once it was made changes nothing of what follows: the writes go
// on into the folders held. What a swap does change is where the tree's names lead, which
// matters to whoever puts the tree in place: the tree remembers every folder its writers
// made or went through and every file they created, copied or linked, by identity, and says
// whether the names still lead there: IsAsWrittenAt for the folders, before a rename into
// place, and IsWhollyAsWrittenAt for the folders and the files, under the new name after
// it, before anything records the tree.
//
// Each file counts with what its writer saw as it left it: its size and change time, read
// through the writer's own descriptor as it closes the file (for a copy, once made; for a
// file linked in, as its caller read it before checking its bytes). A file written in place
// afterwards, through the same inode, has another change time (the kernel stamps every
// write), so the tree no longer counts it as written: bytes that nobody hashed are never taken
// for the ones that were. That holds where change times have parts of a second. A file system
// that keeps whole seconds (ext3, ext4 with 128-byte inodes) leaves size and change time as
// they were after a write of the same size within the same second; so where the time a file
// counts with has no part of a second (told from the file's own look, HasWholeSecondTime),
// its writer also reads its bytes as it leaves it (their fingerprint, bytes_fingerprint.h),
// and the looks at the tree read them again and compare. The tree keeps size, time and that
// fingerprint mixed into 32 bits a file: a write goes unseen one time in four billion. A file
// linked in (LinkFile) has other names by design, whose removal stamps its change time too:
// for it the modification time counts instead, which a write stamps as well (a process that
// sets it back by hand is seen only where the time has no part of a second, by its bytes).
//
// A WrittenTree is shared by the writers of one tree, one FolderWriter each (one per disk
// lane), and outlives them. Its root is made or opened once, on one thread, before any
// writer starts; from then on its members may be called from several threads at once. A
// FolderWriter is used by one thread at a time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_below_folder.h"
#include "platform/file_identity.h"

namespace platform {

class WrittenTree {
 public:
  // Holds the existing folder strPath, itself no link (ELOOP), as the root; the folders
  // above it are resolved as usual. False with the system error in nError.
  bool OpenRoot(const std::string& strPath, int& nError);
  // The same for the folder strName directly in parent, made there (MakeRootIn: EEXIST when
  // the name is taken) or there already (OpenRootIn), no link followed.
  bool MakeRootIn(const HeldFolder& parent, const std::string& strName, int& nError);
  bool OpenRootIn(const HeldFolder& parent, const std::string& strName, int& nError);
  const HeldFolder& Root() const { return m_root; }
  const FolderIdentity& RootIdentity() const { return m_rootIdentity; }
  // Whether the name strName directly in parent is the root itself (no link) and every
  // folder the writers made or went through is still reached from it under its name,
  // through no link, as the same folder: how a tree is checked before a rename into place
  // and at its new name after it. False with the first relative path that is not in
  // rStrWhere ("." for the root) and the system error in nError (ESTALE for another folder,
  // ELOOP for a link).
  bool IsAsWrittenAt(const HeldFolder& parent, const std::string& strName, std::string& rStrWhere, int& nError) const;
  // The same, and the files too: every name a writer gave a file still leads to the very file
  // written (its device and inode, a regular file, no link), and the folders hold nothing
  // else, no file or folder that no writer made there: a tree counts only with exactly what
  // was written into it. rStrWhere names the first entry that is not as written ("sub/a.dat"),
  // nError says how: ENOENT for one missing, ELOOP for a link, EINVAL for another kind of
  // file (a named pipe, a device, a socket, a folder in a file's place), ESTALE for another
  // file or folder, kWrittenSince for the very file written with another size or change time
  // than its writer left it with, or, where that time has no part of a second, other bytes,
  // EEXIST for a name no writer made. Each folder is listed once, and each file looked at by
  // itself once (one fstatat); a file whose time has no part of a second is also opened (once,
  // never waiting) and read.
  bool IsWhollyAsWrittenAt(const HeldFolder& parent, const std::string& strName, std::string& rStrWhere,
                           int& nError) const;

  // How IsWhollyAsWrittenAt tells a file written to since its writer left it.
  static constexpr int kWrittenSince = EBADMSG;

  // A file as its writer left it, as the tree counts it: its identity, read through the
  // writer's own descriptor, and where the time the tree keeps of it has no part of a second
  // (HasWholeSecondTime: its change time, for a file linked in its modification time), the
  // fingerprint of its bytes then (BytesFingerprint; 0 elsewhere).
  struct LeftFile {
    FileIdentity objIdentity;
    uint64_t uBytes = 0;
  };

  // Remembers the regular file open as fd (for reading too) as the one written under
  // strRelPath (in the root, or in a folder the writers made): for a document a writer of its
  // own puts into the tree through the root (a temporary file that fnRename, which may close
  // fd, renames to its name once whole), which counts as one of the tree's files as those of
  // the FolderWriters do, as it is after that rename (a rename stamps the file's change time
  // too). A later file under the same name takes the place of an earlier one. False with
  // nError, 0 when fnRename returned false (it says why itself).
  bool NoteRenamedFile(const std::string& strRelPath, int fd, const std::function<bool()>& fnRename, int& nError);

 private:
  friend class FolderWriter;
  // Paths ordered element by element, so that a folder comes right before what it holds.
  struct ByElements {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  // The files written directly in one folder, compactly (a tree may hold a hundred thousand):
  // one entry each, in the order they were noted, [inode: 8 bytes][the device's place in
  // m_vecDevices: 1 byte, with kLinked for a file linked in][its size and change time, or
  // for a file linked in its modification time, mixed: 4 bytes][name]['\0']; a
  // device place of kRemoved says the name was removed. A later entry of a name takes the
  // place of the earlier ones.
  struct Files {
    std::string strEntries;
  };
  struct Folder {
    FolderIdentity objIdentity;
    Files objFiles;
  };
  // The folders whose files are looked at side by side, and by how many threads at most.
  static constexpr size_t kFoldersLookedAtOnce = 64;
  static constexpr size_t kLookers = 4;
  static constexpr unsigned char kRemoved = 0xff;
  static constexpr unsigned char kLinked = 0x80;
  // Remembers the folder met at strRel: the record of its files, or null when another folder
  // was met there before. A record stays where it is as long as the tree.
  Files* Note(const std::string& strRel, const FolderIdentity& identity);
  // The record of the files of the folder noted at strFolder ("" for the root); null for none.
  Files* FilesOf(const std::string& strFolder);
  // Remembers the file strName in the folder of rFiles as left gives it (its device, inode,
  // size and change time, or with bLinked its modification time, and its bytes' fingerprint),
  // or with bRemoved, that nothing has the name any more. False with nError.
  bool NoteFileIn(Files& rFiles, const std::string& strName, const LeftFile& left, bool bRemoved, int& nError,
                  bool bLinked = false);
  // Whether every folder noted is reached from root (opened as the root) as written, and
  // with bFiles every folder holds exactly the files and folders written in it.
  bool AreFoldersAsWritten(const HeldFolder& root, bool bFiles, std::string& rStrWhere, int& nError) const;
  // Whether the folder held as folder, noted at strRel (empty for the root) with the files
  // given, holds exactly those and the folders noted in it.
  bool HoldsWhatWasWritten(const HeldFolder& folder, const std::string& strRel, const Files& files,
                           std::string& rStrWhere, int& nError) const;

  HeldFolder m_root;
  FolderIdentity m_rootIdentity;
  mutable std::mutex m_mutex;
  std::map<std::string, Folder, ByElements> m_mapFolders;  // guarded by m_mutex
  Files m_objRootFiles;                                    // guarded by m_mutex
  // The devices of the files noted (one mostly; an overlay's files may show another).
  std::vector<uint64_t> m_vecDevices;  // guarded by m_mutex
};

class FolderWriter {
 public:
  // At most this many folders are held open between calls.
  static constexpr size_t kMostHeld = 16;

  // Writes below the tree's root; the tree outlives the writer.
  explicit FolderWriter(WrittenTree& tree) : m_tree(tree) {}
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;

  // The folder strRel below the root ('/' between its elements; empty for the root
  // itself), each element made where it is missing and held: rpOut stays valid until the
  // next call. False with nError: EINVAL for an element that is empty, "." or "..", ELOOP
  // or ENOTDIR for an element that is a link or no folder, ESTALE for a name that now
  // leads to another folder than the one met there before, else the system's.
  bool ReadyFolder(const std::string& strRel, const HeldFolder*& rpOut, int& nError);
  // Each file made below is remembered by the tree as written (WrittenTree), the one
  // removed as gone.
  // Creates the file strRelPath (its folders readied as above), exclusively, open for
  // writing (and reading: CloseFile may read its bytes): the caller owns the descriptor in rFd
  // and hands it to CloseFile once it has written the file, which only then counts as
  // written. With bReplace a file or link already under the name is removed first (so that
  // another name of that file keeps its bytes).
  bool CreateFile(const std::string& strRelPath, bool bReplace, int& rFd, int& nError);
  // Closes the file CreateFile made as strRelPath, open as rFd (-1 afterwards, whatever
  // happens), and has the tree remember it as its descriptor shows it now. False with
  // nError (a close that fails too: the bytes may not all be written).
  bool CloseFile(const std::string& strRelPath, int& rFd, int& nError);
  // A copy of the file under strRelPath (ReadOnlyFile::CopyInto in the folder held, ended
  // between its steps once fnGoOn says false).
  bool CopyFile(const ReadOnlyFile& file, const std::string& strRelPath, bool bReplace, int& nError,
                const std::function<bool()>& fnGoOn = {});
  // The file itself under strRelPath too: a hard link made in the folder held. The tree
  // counts it as checked gives it: read through file's descriptor before its bytes were
  // checked (its identity, and where its modification time has no part of a second, the
  // fingerprint of the bytes checked), so that a write while they were checked is one since.
  bool LinkFile(const ReadOnlyFile& file, const std::string& strRelPath, const WrittenTree::LeftFile& checked,
                bool bReplace, int& nError);
  // Removes the file (or link) strRelPath; true when nothing has the name any more.
  bool RemoveFile(const std::string& strRelPath, int& nError);
  // Opens the file strRelPath as written, for reading (no link followed).
  bool OpenFile(const std::string& strRelPath, ReadOnlyFile& rOut, int& nError);

 private:
  struct Held {
    std::string strRel;
    std::unique_ptr<HeldFolder> spFolder;
    WrittenTree::Files* pFiles = nullptr;  // the tree's record of the files made in it
    uint64_t uLastUse = 0;
  };
  // ReadyFolder, with the tree's record of the files made in the folder.
  bool ReadyFolderAndFiles(const std::string& strRel, const HeldFolder*& rpOut, WrittenTree::Files*& rpFiles,
                           int& nError);
  // The held folder of strRelPath's folder, the tree's record of its files and the file's
  // name in it.
  bool ReadyParent(const std::string& strRelPath, const HeldFolder*& rpParent, WrittenTree::Files*& rpFiles,
                   std::string& rStrName, int& nError);
  // Makes the file strRelPath with fnMake(folder, name, made, nError) in its folder, which
  // gives the file it made as left (with bNote); with bReplace, once more after
  // removing what had the name. With bNote the tree remembers the file made.
  template <class Make>
  bool MakeEntry(const std::string& strRelPath, bool bReplace, bool bNote, int& nError, Make fnMake,
                 bool bLinked = false);
  Held* Find(const std::string& strRel);
  void Keep(std::vector<Held>& rNew);

  WrittenTree& m_tree;
  std::vector<Held> m_vecHeld;
  uint64_t m_uUses = 0;
};

}  // namespace platform
