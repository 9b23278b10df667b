// CPocketOperSaveInOwnDir: saves a game as a product of its own beside the product folders:
// ".TempSaveLayers/temp_save_layer_<n>" in the content root holds "product.xml" of a
// one-save product and the save's layer folder. Runs on the pocket queue's worker thread.
#pragma once

#include "core/pocket/pocket_oper_save.h"

class CPocketOperSaveInOwnDir : public CPocketOperSave {
 public:
  CPocketOperSaveInOwnDir(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                          const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves)
      : CPocketOperSave(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves) {}

  // A new random folder under "<content root>/.TempSaveLayers" (shared with the warehouse
  // destination).
  static bool GenerateContentRootSaveLayerDir(const CPocketPtr& spPocket, CBWString& rStrDirOut);

 protected:
  ~CPocketOperSaveInOwnDir() override = default;

  bool GenerateSaveLayerDir(CBWString& rStrDirOut) override;
  bool WriteSavePlayable() override;
};
