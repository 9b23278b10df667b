// CHandedSaveFolder: the folder an add-save petition names, held from its check to its
// removal. The path is outside input (anything that reaches the service's port can name any
// folder), and the only folders a save is taken from are those the game client writes: below
// the ".TempSaveLayers" of the content root that holds the product (not another root's: the
// machine's is shared by every user). So the content root is opened by the path the service
// itself uses (the user's links above it and at it followed: a data folder on a second disk),
// ".TempSaveLayers" in it through no link, and it must be a real folder there, on the content
// root's own mount; the rest of the path is opened from it element by element through no
// link, and everything after is used only through the descriptors held and names relative to
// them, never by the path again. The path may name the content root as the service spells it
// (".." and "." included) or by its real path; below ".TempSaveLayers" each element is a
// name. Anything else is refused, named, untouched.
//
// What it holds is listed before anything is read: entries whose names the save's chunk list
// carries as themselves (WhyChunkListCannotCarry: valid UTF-8 without U+FFFE and U+FFFF, no
// backslash, no control character XML cannot hold), regular files and folders only, every
// one (and the folder itself) owned by the user the service runs as, on the mount of
// ".TempSaveLayers" (a mount inside, of any file system or a bind mount, is refused), none of
// them one of the librarian's own folders by device and inode, at most kMaxDepth levels, each
// path below it shorter than kMostPathBytes, and at its top neither of the names a save's
// folder keeps for its own documents. Owner and mount are decided again on what is opened:
// each folder held and each file opened to be copied (which crosses no mount on its way).
//
// A file a removal was killed with, left under its private name (platform::RemoveFileIfUnchanged),
// goes back under its own name before its folder is listed, when that name is free; a
// private name (exactly the removal's form, platform::IsRemovingName) is never taken into a
// save, and any other name is the game's.
//
// The save is made of copies (CopyInto), each hashed later from the copy itself, so the
// save never shares a file with the game's folder; a file that changes while it is copied
// is copied again. Once the save is recorded, RemoveTaken removes exactly the files copied,
// each only while it is still the file copied (moved to a private name in its folder first
// and checked there, so that a file the game renames over it meanwhile stays), then the
// folders left empty: anything the game wrote since stays, and so does a file under more
// than one name there (removing one name stamps the file the others name), and a folder
// holding no file where a save made before serves. A write through a shared mapping
// stamps no time and is not seen.
//
// Made on the main thread by an add-save plan (OwnFoldersOf reads the product there); Open,
// CopyInto and RemoveTaken run on disk lanes, one at a time, in that order. Stop may be
// called from any thread: the service is ending, and what runs ends at its next file (the
// hashing of the copies asks IsStopped too).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text/bw_string.h"
#include "platform/file_below_folder.h"
#include "platform/file_identity.h"
#include "platform/folder_writer.h"

class CProductFolder;
class CProduct;

class CHandedSaveFolder {
 public:
  // The deepest a save's folder may go below the folder handed over.
  static constexpr size_t kMaxDepth = 64;
  // A path below the folder handed over must be shorter than this many bytes: the system's
  // bound on a path (PATH_MAX, its NUL included), by which a save's files are reached below
  // its folder.
  static constexpr size_t kMostPathBytes = 4096;

  // The content root a save may come from (below its ".TempSaveLayers"), and the
  // librarian's own folders it may hold none of, as the service names them (main thread).
  struct OwnFolders {
    // The content root that holds the product (the product folder's parent).
    std::filesystem::path contentRoot;
    // Every content root the service knows, that one included.
    std::vector<std::filesystem::path> vecContentRoots;
    std::filesystem::path productFolder;
    std::vector<std::filesystem::path> vecLayerFolders;
    std::filesystem::path saves;
  };
  static OwnFolders OwnFoldersOf(const CProductFolder& rProductFolder, const CProduct& rProduct);

  // Opens and checks the folder and lists what it holds. False with the reason in rStrWhy.
  bool Open(const CBWString& rStrFolder, const OwnFolders& rOwn, CBWString& rStrWhy);
  // Copies every file listed into rCopy's root (the new save's folder, made empty and held
  // by the product folder's owner), under the same relative paths, each folder made and
  // each file created through the folders held on the way (platform::FolderWriter), so
  // that a name in the new folder swapped for a link meanwhile leads no copy elsewhere.
  // False with the reason in rStrWhy (what was made stays for the caller to delete).
  bool CopyInto(platform::WrittenTree& rCopy, CBWString& rStrWhy);
  // Whether strName in rParent (the new save's folder, as its owner names it) still is
  // rCopy's root and holds the copies where they were made (no folder of it swapped since);
  // false with the reason in rStrWhy.
  bool IsCopyAsWritten(const platform::WrittenTree& rCopy, const platform::HeldFolder& rParent,
                       const std::string& strName, CBWString& rStrWhy) const;
  // Removes what was copied and is unchanged since, then the folders left empty, the
  // handed folder last; logs what stays and why. bEveryFolderSaved says that the save
  // recorded is the copy made here, which holds every folder listed; else (a save there
  // before serves) a folder that holds no file stays, as its chunk list names files alone.
  // A file with more than one name in the folder stays under each.
  void RemoveTaken(bool bEveryFolderSaved);

  // The service is ending: a wait for a file to settle ends at once, and Open, CopyInto and
  // RemoveTaken stop before their next file, CopyInto also between the steps of a large
  // file's copy (Open and CopyInto fail, RemoveTaken leaves the rest in the game's folder),
  // so that a quit is not held up by a save. Any thread.
  void Stop() { m_bStopped = true; }
  bool IsStopped() const { return m_bStopped; }

  const std::string& GetPath() const { return m_strPath; }

 private:
  struct TakenFile {
    std::string strName;
    platform::FileIdentity objIdentity;
    bool bCopied = false;
    // It had more than one name (hard links) as it was listed: KeepFilesOfManyNames looks
    // for its other names among the files copied.
    bool bManyLinks = false;
    // The file copied is copied under another name of the folder too (a hard link).
    bool bOtherNames = false;
  };
  struct Level {
    std::string strName;
    platform::FolderIdentity objIdentity;
    std::vector<TakenFile> vecFiles;
    std::vector<Level> vecFolders;
    // It or a folder below it holds a file taken.
    bool bHoldsFile = false;
  };

  // One of the librarian's own folders, by identity, and what it is for the log.
  struct OwnFolder {
    platform::FolderIdentity objIdentity;
    std::string strWhat;
  };

  // Reads the identities of the librarian's own folders into m_vecOwn.
  void ReadOwnFolders(const OwnFolders& rOwn);
  // The content root that holds the product, when the path lies in its ".TempSaveLayers"
  // by one of its spellings, and the path's elements below that root (".TempSaveLayers"
  // first). False (refused) for any other path.
  bool FindContentRoot(const OwnFolders& rOwn, std::filesystem::path& rRoot, std::vector<std::string>& rBelow,
                       CBWString& rStrWhy) const;
  // Holds the content root's ".TempSaveLayers" in rTemp, with its mount in m_objMount.
  bool OpenTempSaveLayers(const std::filesystem::path& root, platform::HeldFolder& rTemp, CBWString& rStrWhy);
  // Opens the handed folder from ".TempSaveLayers", one element after the other.
  bool OpenBelowTempSaveLayers(platform::HeldFolder objTemp, const std::vector<std::string>& rBelow,
                               CBWString& rStrWhy);
  // Refuses a folder (strNamed: how the log names it) that is one of the librarian's own.
  bool CheckAgainstOwn(const platform::FolderIdentity& rFolder, const CBWString& strNamed, CBWString& rStrWhy) const;
  // Refuses a folder or file that lies on another mount than ".TempSaveLayers" or has
  // something mounted on it.
  bool CheckMount(const platform::MountPlace& rPlace, const CBWString& strNamed, CBWString& rStrWhy) const;
  // Puts each file listed under a private name of the removal back under its own name where
  // that is free, logging what stays; whether any went back.
  bool PutBackRemoved(const platform::HeldFolder& rHeld, const std::vector<platform::FolderEntry>& rEntries,
                      const std::string& strRel) const;
  bool ListLevel(const platform::HeldFolder& rHeld, Level& rLevel, size_t nDepth, const std::string& strRel,
                 CBWString& rStrWhy);
  bool CopyLevel(const platform::HeldFolder& rHeld, Level& rLevel, platform::FolderWriter& rTarget,
                 const std::string& strRel, CBWString& rStrWhy);
  bool CopyFile(const platform::HeldFolder& rHeld, TakenFile& rFile, platform::FolderWriter& rTarget,
                const std::string& strRel, CBWString& rStrWhy);
  // Marks each file copied that the folder holds under more than one name, which stays
  // under all of them, and logs its names.
  void KeepFilesOfManyNames();
  // True when the level is gone (all of it was taken).
  bool RemoveLevel(const platform::HeldFolder& rHeld, const Level& rLevel, const std::string& strRel,
                   bool bEveryFolderSaved);
  // False with the reason once Stop was called.
  bool GoOn(CBWString& rStrWhy) const;

  std::string m_strPath;
  // The handed folder's name in m_parent.
  std::string m_strName;
  std::vector<OwnFolder> m_vecOwn;
  // The user the service runs as: every folder and file taken must be that user's.
  uint32_t m_uUser = 0;
  // The mount of the content root's ".TempSaveLayers": all that is taken lies on it.
  platform::MountPlace m_objMount;
  platform::HeldFolder m_parent;
  platform::HeldFolder m_folder;
  uint64_t m_uDevice = 0;
  Level m_top;
  std::atomic<bool> m_bStopped{false};
};
