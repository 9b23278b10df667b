// CLibrarianChangePlan_AddSavePlayable: turns a saved game into installed content. The save
// folder that the game client wrote becomes a single-chunk layer of the product: the plan
// hashes it, takes a WRITE lock on the layer, moves the folder into the product directory,
// writes the save's own product document ("save-playable-<hash>.xml") and records the new
// save playable in the installed product. The new playable's hash and the document's path
// come back in the status.
//
// A save is never lost from view: until it is recorded, a failure moves the folder back to
// where the game client put it. Main thread only; needs no warehouse and no authorization.
#pragma once

#include <memory>

#include "core/librarian/librarian_change_plan.h"
#include "core/model/save_playable_desc.h"

class CLibrarianChangePlan_AddSavePlayable;
using CLibrarianChangePlan_AddSavePlayablePtr = std::shared_ptr<CLibrarianChangePlan_AddSavePlayable>;

class CLibrarianChangePlan_AddSavePlayable : public CLibrarianChangePlan {
 public:
  CLibrarianChangePlan_AddSavePlayable(CContentLibrarian* pLibrarian, const CSavePlayableDesc& rDesc);

  static CLibrarianChangePlan_AddSavePlayablePtr Create(CContentLibrarian* pLibrarian, const CSavePlayableDesc& rDesc);
  // Makes the add-save-playable petitions create plans of this kind.
  static void RegisterMaker();

  bool Execute() override;
  void Reset() override;

  // The four stages of a step.
  bool CreateLayer();
  bool IsLayerLocked() const;
  bool AcquireLock();
  bool AddSavePlayable();

 private:
  // Puts the save folder back where the game client wrote it, from wherever it is now.
  void MoveSaveBack();

  CSavePlayableDesc m_objSavePlayableDesc;
  CLayerPtr m_spLayer;
  CNamedLayerPtr m_spNamedLayer;
  CBWString m_strTempLayerDir;
  CBWString m_strDestLayerDir;
  CLibrarianLayerLockPtr m_spLayerLock;
};
