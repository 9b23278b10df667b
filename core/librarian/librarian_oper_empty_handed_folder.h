// CLibrarianOperEmptyHandedFolder: a disk operation that removes from the folder a game
// handed over what its recorded save took (CHandedSaveFolder::RemoveTaken: each file moved
// aside in its folder and removed only when it is still the file copied, then the folders
// left empty), so that a large save's removal keeps no other petition waiting. Only what the
// save recorded holds goes: the folders that hold no file only where that save is the copy
// just made (bEveryFolderSaved). Just before, the save the game's files went into is looked
// at again (fnLookAgain: the folder put in place as written, or the folder that served as it
// was hashed again against its chunk list with its own document read): bytes written into
// the save's files since they were checked would leave the game's bytes in no save, so where
// the look fails nothing is removed and the operation fails (GetError says why). The removal
// itself never fails: what stays is logged.
//
// Created on the main thread by an add-save plan once the save is recorded, performed once
// on a disk lane, released by its creator; GetError is read once the status says failed.
#pragma once

#include <functional>
#include <memory>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"

class CHandedSaveFolder;

class CLibrarianOperEmptyHandedFolder : public CVelmoraOperation {
 public:
  // Whether the save is still what was recorded, the reason in rStrWhy where it is not; run
  // on the lane, the last step before the removal.
  using LookAgain = std::function<bool(CBWString& rStrWhy)>;

  CLibrarianOperEmptyHandedFolder(std::shared_ptr<CHandedSaveFolder> spHanded, bool bEveryFolderSaved,
                                  LookAgain fnLookAgain);
  bool Perform() override;
  const CBWString& GetError() const { return m_strError; }

 protected:
  ~CLibrarianOperEmptyHandedFolder() override = default;

 private:
  const std::shared_ptr<CHandedSaveFolder> m_spHanded;
  const bool m_bEveryFolderSaved;
  const LookAgain m_fnLookAgain;
  CBWString m_strError;
};
