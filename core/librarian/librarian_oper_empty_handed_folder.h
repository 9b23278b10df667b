// CLibrarianOperEmptyHandedFolder: a disk operation that removes from the folder a game
// handed over what its recorded save took (CHandedSaveFolder::RemoveTaken: each file moved
// aside in its folder and removed only when it is still the file copied, then the folders
// left empty), so that a large save's removal keeps no other petition waiting. Only what the
// save recorded holds goes: the folders that hold no file only where that save is the copy
// just made (bEveryFolderSaved). It never fails: what stays is logged.
//
// Created on the main thread by an add-save plan once the save is recorded, performed once
// on a disk lane, released by its creator.
#pragma once

#include <memory>

#include "common/util/velmora_operation.h"

class CHandedSaveFolder;

class CLibrarianOperEmptyHandedFolder : public CVelmoraOperation {
 public:
  CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded, bool bEveryFolderSaved);
  bool Perform() override;

 protected:
  ~CLibrarianOperEmptyHandedFolder() override = default;

 private:
  const std::shared_ptr<CHandedSaveFolder> m_spHanded;
  const bool m_bEveryFolderSaved;
};
