// CLibrarianChangePlan_AddSavePlayable: turns a saved game into installed content. The save
// folder that the game client wrote becomes a single-chunk layer of the product: the plan
// hashes it, takes a WRITE lock on the layer, moves the folder where the product folder's
// owner keeps the save (the saves folder, where saves have documents of their own; else a
// layer folder named by its hash), writes the save's own product document and records the
// new save playable in the installed product. The new playable's hash and the document's
// path come back in the status.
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
  // The product of the one new save, made with the layer; its playable's hash names the
  // save's folder.
  CProductPtr m_spSaveProduct;
  CBWString m_strPlayableHash;
  CLibrarianLayerLockPtr m_spLayerLock;
};
