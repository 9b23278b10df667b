// CLibrarianOperEmptyHandedFolder: a disk operation that removes from the folder a game
// handed over what its recorded save took (CHandedSaveFolder::RemoveTaken: each file moved
// aside in its folder and removed only when it is still the file copied, then the folders
// left empty), so that a large save's removal keeps no other petition waiting. Only what the
// save recorded holds goes: the folders that hold no file only where that save is the copy
// just made (bEveryFolderSaved). Just before, the save's folder it put in place (saveFolder,
// written through spTree) is looked at again as written (CProductFolder::IsSaveAsWritten):
// bytes written into the save's own files since they were hashed would leave the game's
// bytes in no save, so then nothing is removed and the operation fails (GetError says why).
// Without a tree (the save was there before, as it is) only the removal is made; that never
// fails: what stays is logged.
//
// Created on the main thread by an add-save plan once the save is recorded, performed once
// on a disk lane, released by its creator; GetError is read once the status says failed.
#pragma once

#include <filesystem>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"

class CHandedSaveFolder;
class CProductFolder;
namespace platform {
class WrittenTree;
}  // namespace platform

class CLibrarianOperEmptyHandedFolder : public CVelmoraOperation {
 public:
  CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded, bool bEveryFolderSaved,
                                  std::shared_ptr<const CProductFolder> spFolder = nullptr,
                                  std::shared_ptr<const platform::WrittenTree> spTree = nullptr,
                                  std::filesystem::path saveFolder = {});
  bool Perform() override;
  const CBWString& GetError() const { return m_strError; }

 protected:
  ~CLibrarianOperEmptyHandedFolder() override = default;

 private:
  const std::shared_ptr<CHandedSaveFolder> m_spHanded;
  const bool m_bEveryFolderSaved;
  const std::shared_ptr<const CProductFolder> m_spFolder;
  const std::shared_ptr<const platform::WrittenTree> m_spTree;
  const std::filesystem::path m_saveFolder;
  CBWString m_strError;
};
