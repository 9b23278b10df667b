// CPocketOperSaveInUserDir: saves a game into the user's saves folder of the product, one
// folder per save named after it, each with the module's files, the chunk list and the
// save's "save_playable.xml". The module saves into ".tempsavelayers/temp_save_layer_<n>"
// under the saves folder, which the saves reader does not look into; the folder gets its
// documents there and is then renamed in one step to the save's name, so a save is either
// whole in place or not there. Auto-saves beyond the limit go only after that.
// Runs on the pocket queue's worker thread.
#pragma once

#include "core/folder_names/content_folder_names.h"
#include "core/pocket/pocket_oper_save.h"

class CPocketOperSaveInUserDir : public CPocketOperSave {
 public:
  // ".tempsavelayers": saves being made, under the saves folder (named as a product
  // folder's is).
  static inline const CBWString& STR_TEMP_LAYER_DIR = CContentFolderNames::STR_TEMP_SAVE_LAYER_DIR;

  CPocketOperSaveInUserDir(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                           const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves)
      : CPocketOperSave(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves) {}

 protected:
  ~CPocketOperSaveInUserDir() override = default;

  bool GenerateSaveLayerDir(CBWString& rStrDirOut) override;
  CProduct::LockResult LoadProductForWritingSave(const CBWString& rStrProductFile, CProductPtr& rspProduct) override;
  CLayerPtr CreateLayer(const CBWString& rStrLayerDir) override;
  // The running save's own name when a save runs, else a new UUID text.
  bool GeneratePlayableName(const CPlayablePtr& spSavedFromPlayable, const CBWString& rStrSaveName,
                            CBWString& rStrNameOut) override;
  // Writes the saves' documents, then moves the new save into place under its name.
  bool WriteSavesToDisk(const CProductPtr& spProduct) override;

 private:
  bool GetSavesDirectory(CBWString& rStrSavesDir) const;
};
