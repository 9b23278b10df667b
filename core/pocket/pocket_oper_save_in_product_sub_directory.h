// CPocketOperSaveInProductSubDirectory: the default save destination. The module saves into
// ".tempsavelayers/temp_save_layer_<n>" under the product folder; the folder gets its chunk
// list and "product_save.xml" and is then renamed in one step to ".savelayers/<first 32
// hash characters>", so a save is either whole in place or not there. The product's own file
// is not touched. Runs on the pocket queue's worker thread.
#pragma once

#include "common/text/bw_string.h"
#include "core/folder_names/content_folder_names.h"
#include "core/pocket/pocket_oper_save.h"

class CPocketOperSaveInProductSubDirectory : public CPocketOperSave {
 public:
  // ".tempsavelayers": saves being made.
  static inline const CBWString& STR_TEMP_LAYER_DIR = CContentFolderNames::STR_TEMP_SAVE_LAYER_DIR;
  // ".savelayers": the folder under a product folder holding one folder per saved game.
  static inline const CBWString& STR_SAVE_LAYER_DIR = CContentFolderNames::STR_SAVE_LAYER_DIR;
  // "product_save.xml": the product save document inside each save folder.
  static inline const CBWString& STR_SAVE_PRODUCT_FILENAME = CContentFolderNames::STR_SAVE_PRODUCT_FILENAME;

  CPocketOperSaveInProductSubDirectory(const CPocketPtr& spPocket, PlayableType eSaveType,
                                       const CBWString& rStrSaveName, const CBWString& rStrSaveDesc, int nSaveID,
                                       int nMaxAutoSaves)
      : CPocketOperSave(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves) {}

 protected:
  ~CPocketOperSaveInProductSubDirectory() override = default;

  bool GenerateSaveLayerDir(CBWString& rStrDirOut) override;
  bool WriteSavePlayable() override;
  // ".savelayers/<hash folder>" under the product folder; makes ".savelayers" when missing.
  bool GetFinalSaveLayerDir(CBWString& rStrDirOut);
};
