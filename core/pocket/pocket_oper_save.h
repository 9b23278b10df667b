// CPocketOperSave: the queued operation that saves a pocket's running game as a new save
// playable. Step one makes a fresh folder and has the module's server save into it, step two
// waits for the module and takes its results (parameters and the running layers to keep),
// step three (the destination's WriteSavePlayable) turns the folder into a save playable.
// The destination is chosen once by CProduct::ms_eSavesLocation when the operation is made.
//
// Perform, MarkFinished and MarkFailed run on the pocket queue's worker thread; Create on the
// caller's. A failed save removes nothing the module wrote: its folder stays on disk.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "common/text/bw_string.h"
#include "common/util/velmora_operation.h"
#include "core/content_files/pocket_desc.h"
#include "core/model/product.h"
#include "core/model/save_playable_desc.h"
#include "core/pocket/pocket.h"

class CPocketOperSave : public CVelmoraOperation {
 public:
  enum SaveState : int {
    SAVE_STATE_START_SAVING = 0,
    SAVE_STATE_WAIT_FOR_MODULE = 1,
    SAVE_STATE_WRITE_PLAYABLE = 2,
  };

  // "VelmoraSaveFail.dat": file name of an exported failed save (no export on this platform).
  static const CBWString STR_SAVE_FAIL_FILENAME;
  // How many names a folder maker tries before it gives up.
  static constexpr int MAX_DIR_ATTEMPTS = 100;
  // A pocket description written after every save made by the product-tree write below,
  // from the template description; both unset by default (nothing is written then).
  static CBWString ms_strVPDSaveName;
  static CPocketDescPtr ms_spPocketDesc;

  // The operation for the current saves location, or null (logged) for a location without
  // one or a type that is not a save or an auto-save.
  static CPocketOperSave* Create(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                                 const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves);

  bool Perform() override;
  // Tell the module the outcome when its save ID is 0 or more.
  void MarkFinished() override;
  void MarkFailed() override;

  SaveState GetState() const { return m_eState; }
  const CBWString& GetNewPlayableHash() const { return m_strNewPlayableHash; }
  const CBWString& GetNewPlayablePath() const { return m_strNewPlayablePath; }
  const CBWString& GetTempSaveLayer() const { return m_strTempSaveLayer; }
  const std::unordered_set<CBWString>& GetLayerDirsToKeep() const { return m_setLayerDirsToKeep; }

  // A new folder "temp_save_layer_<random>" under the base folder (created when missing).
  // Gives up after MAX_DIR_ATTEMPTS names, and at once when the disk refuses for good
  // (permission, read-only, full).
  static bool GenerateRandomSaveLayerDir(const CBWString& rStrBaseDir, CBWString& rStrDirOut);
  // A new folder named after the save in the saves folder (created when missing): the name up
  // to its first '~', with characters a file name cannot hold turned into '_', then "name (1)",
  // "name (2)" and so on. The name is always one path component. Bounded like the random maker.
  static bool GenerateSaveLayerDirFromSaveName(const CBWString& rStrSavesDir, const CBWString& rStrSaveName,
                                               CBWString& rStrDirOut);
  // Moves a finished save folder to a new folder named after the save in the saves folder
  // (names as for GenerateSaveLayerDirFromSaveName), in one rename that never replaces
  // anything. Bounded like the folder makers.
  static bool MoveSaveLayerDirToSaveName(const CBWString& rStrFromDir, const CBWString& rStrSavesDir,
                                         const CBWString& rStrSaveName, CBWString& rStrDirOut);
  // The current UTC time as ISO basic text with microseconds ("20261213T140301.123456").
  static CBWString GenerateSaveVersionText();

 protected:
  CPocketOperSave(const CPocketPtr& spPocket, PlayableType eSaveType, const CBWString& rStrSaveName,
                  const CBWString& rStrSaveDesc, int nSaveID, int nMaxAutoSaves);
  ~CPocketOperSave() override;

  virtual bool GenerateSaveLayerDir(CBWString& rStrDirOut) = 0;
  // Adds the new save playable to the product read afresh through the four hooks below and
  // writes the product's saves; older auto-saves beyond the limit are removed only once the
  // new save is complete. Destinations with their own write replace it.
  virtual bool WriteSavePlayable();
  // Hooks of the product-tree write. By default they refuse (logged): only a destination
  // that keeps that write implements them.
  virtual CProduct::LockResult LoadProductForWritingSave(const CBWString& rStrProductFile, CProductPtr& rspProduct);
  virtual CLayerPtr CreateLayer(const CBWString& rStrLayerDir);
  virtual bool GeneratePlayableName(const CPlayablePtr& spSavedFromPlayable, const CBWString& rStrSaveName,
                                    CBWString& rStrNameOut);
  virtual bool WriteSavesToDisk(const CProductPtr& spProduct);

  // Uninstalls the release's auto-saves beyond the m_nMaxAutoSaves newest (never the
  // running playable); a limit below 1 keeps them all.
  bool RemoveOldAutoSaves(const CReleasePtr& spRelease, const CPlayablePtr& spPlayable);
  // Writes ms_strVPDSaveName for the new save from the template ms_spPocketDesc.
  bool WriteVPDFile();

  // The save descriptor from the loaded product, the running playable found in it and its
  // release.
  bool BuildSavePlayableDesc(const CProduct& rProduct, const CPlayablePtr& spPlayable,
                             CSavePlayableDesc& rDescOut) const;
  // The pocket's product read afresh from disk with the given load flags.
  std::shared_ptr<CProduct> LoadPocketProduct(uint32_t uiFlags) const;
  bool ExportFailedSave();
  static bool GetFailedSaveDirectory(CBWString& rStrOutputDir);

  CPocketPtr m_spPocket;
  PlayableType m_eSaveType;
  CBWString m_strSaveName;
  CBWString m_strSaveDesc;
  int m_nSaveID;
  int m_nMaxAutoSaves;
  SaveState m_eState = SAVE_STATE_START_SAVING;
  void* m_pSaveOperation = nullptr;
  CBWString m_strTempSaveLayer;
  CBWString m_strParams;
  std::unordered_set<CBWString> m_setLayerDirsToKeep;
  CBWString m_strNewPlayableHash;
  CBWString m_strNewPlayablePath;
  CPlayablePtr m_spNewPlayable;

 private:
  bool StartSaving();
  bool WaitForModule();
  void NotifyModule(ExtSaveResult eResult);
};
