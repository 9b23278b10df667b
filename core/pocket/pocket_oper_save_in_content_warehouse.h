// CPocketOperSaveInContentWarehouse: hands the save to the pocket's librarian with an
// add-save-playable petition and polls the petition once per queue turn until the librarian
// reports it finished; a petition the librarian holds back (BLOCKED) is polled on. The
// module saves into "<content root>/.TempSaveLayers"; what becomes of that folder is the
// librarian's work. A pocket without a librarian cannot save here. Runs on the pocket
// queue's worker thread; the librarian may live in another process.
#pragma once

#include <memory>

#include "core/model/save_playable_desc.h"
#include "core/pocket/pocket_oper_save.h"

class CLibrarianBase;

class CPocketOperSaveInContentWarehouse : public CPocketOperSave {
 public:
  CPocketOperSaveInContentWarehouse(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                                    const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves)
      : CPocketOperSave(spPocket, eSaveType, rStrSaveName, rStrSaveDesc, nSaveID, nMaxAutoSaves) {}

  int GetPetitionToken() const { return m_nPetitionToken; }

 protected:
  ~CPocketOperSaveInContentWarehouse() override;

  bool GenerateSaveLayerDir(CBWString& rStrDirOut) override;
  bool WriteSavePlayable() override;
  bool InitLibrarianAndDesc();

 private:
  CSavePlayableDesc m_objSavePlayableDesc;
  std::shared_ptr<CLibrarianBase> m_spLibrarian;
  int m_nPetitionToken = -1;
  // The wait for a save the librarian holds back is logged once.
  bool m_bToldBlocked = false;
};
