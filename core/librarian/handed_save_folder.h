// CHandedSaveFolder: the folder an add-save petition names, held from its check to its
// removal. The path is outside input (anything that reaches the service's port can name any
// folder): it is opened once, element by element from "/" through no link (a link, ".",
// "..", an empty element or a trailing "/" refuses it, named), and from then on used only
// through the descriptors held and names relative to them, never by its path again. What
// it is decided on what is held, by device and inode: not a content root, a folder holding
// one or one inside one (except below a content root's own ".TempSaveLayers", where the
// game client writes the saves it hands over), and not the product's saves folder, inside
// it or holding it. What it holds is listed before anything is read: regular files and
// folders only, on the folder's own file system, at most kMaxDepth levels, and at its top
// neither of the names a save's folder keeps for its own documents.
//
// The save is made of copies (CopyInto), each hashed later from the copy itself, so the
// save never shares a file with the game's folder; a file that changes while it is copied
// is copied again. Once the save is recorded, RemoveTaken removes exactly the files copied,
// each only while it is still the file copied, then the folders left empty: anything the
// game wrote since stays.
//
// Made on the main thread by an add-save plan (OwnFoldersOf reads the product there); Open,
// CopyInto and RemoveTaken run on disk lanes, one at a time, in that order. Stop may be
// called from any thread: the service is ending, and what runs ends at its next file (the
// hashing of the copies asks IsStopped too).
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text/bw_string.h"
#include "platform/file_below_folder.h"
#include "platform/file_identity.h"

class CProductFolder;
class CProduct;

class CHandedSaveFolder {
 public:
  // The deepest a save's folder may go below the folder handed over.
  static constexpr size_t kMaxDepth = 64;

  // The librarian's own folders a save may not come from (main thread).
  struct OwnFolders {
    std::vector<std::filesystem::path> vecContentRoots;
    std::filesystem::path saves;
  };
  static OwnFolders OwnFoldersOf(const CProductFolder& rProductFolder, const CProduct& rProduct);

  // Opens and checks the folder and lists what it holds. False with the reason in rStrWhy.
  bool Open(const CBWString& rStrFolder, const OwnFolders& rOwn, CBWString& rStrWhy);
  // Copies every file listed into newSave (made here, empty), under the same relative
  // paths. False with the reason in rStrWhy (what was made stays for the caller to delete).
  bool CopyInto(const std::filesystem::path& newSave, CBWString& rStrWhy);
  // Removes what was copied and is unchanged since, then the folders left empty, the
  // handed folder last; logs what stays and why.
  void RemoveTaken();

  // The service is ending: a wait for a file to settle ends at once, and Open, CopyInto and
  // RemoveTaken stop before their next file (Open and CopyInto fail, RemoveTaken leaves the
  // rest in the game's folder), so that a quit is not held up by a save. Any thread.
  void Stop() { m_bStopped = true; }
  bool IsStopped() const { return m_bStopped; }

  const std::string& GetPath() const { return m_strPath; }

 private:
  struct TakenFile {
    std::string strName;
    platform::FileIdentity objIdentity;
    bool bCopied = false;
  };
  struct Level {
    std::string strName;
    platform::FolderIdentity objIdentity;
    std::vector<TakenFile> vecFiles;
    std::vector<Level> vecFolders;
  };

  bool CheckAgainstOwn(const std::vector<platform::FolderIdentity>& rChain, const OwnFolders& rOwn,
                       CBWString& rStrWhy) const;
  bool ListLevel(const platform::HeldFolder& rHeld, Level& rLevel, size_t nDepth, const std::string& strRel,
                 CBWString& rStrWhy);
  bool CopyLevel(const platform::HeldFolder& rHeld, Level& rLevel, const std::filesystem::path& target,
                 const std::string& strRel, CBWString& rStrWhy);
  bool CopyFile(const platform::HeldFolder& rHeld, TakenFile& rFile, const std::filesystem::path& target,
                const std::string& strRel, CBWString& rStrWhy);
  // True when the level is gone (all of it was taken).
  bool RemoveLevel(const platform::HeldFolder& rHeld, const Level& rLevel, const std::string& strRel);
  // False with the reason once Stop was called.
  bool GoOn(CBWString& rStrWhy) const;

  std::string m_strPath;
  platform::HeldFolder m_parent;
  platform::HeldFolder m_folder;
  uint64_t m_uDevice = 0;
  Level m_top;
  std::atomic<bool> m_bStopped{false};
};
