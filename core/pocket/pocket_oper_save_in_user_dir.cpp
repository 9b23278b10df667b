/*
 * Supplies the steps of a save that differ when it goes to the user's saves folder; the class
 * overrides single steps of CPocketOperSave and leaves WriteSavePlayable to it. The temporary
 * folder and the final one both lie under the directory that GetSavesDirectory finds.
 * WriteSavesToDisk has the product write its save documents, checks that the new one exists, and
 * only then moves the folder to the save's name.
 */
#include "core/pocket/pocket_oper_save_in_user_dir.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/uuid.h"
#include "core/content_files/save_playable_xml_parser.h"
#include "core/model/layer.h"
#include "core/model/playable.h"
#include "core/model/playable_type.h"
#include "core/model/product.h"

bool CPocketOperSaveInUserDir::GetSavesDirectory(CBWString& rStrSavesDir) const {
  if (BW_IS_NULL(m_spPocket)) return false;
  if (!CProduct::GetSavesDirectory(m_spPocket->GetProductFile(), m_spPocket->GetPlayableDesc().GetProduct(),
                                   rStrSavesDir)) {
    BW_REPORT(ReportCallFailed,
              "CProduct::GetSavesDirectory(m_spPocket->GetProductFile(), m_spPocket->GetPlayableDesc().GetProduct(), "
              "strSavesDirectory)");
    return false;
  }
  return true;
}

bool CPocketOperSaveInUserDir::GenerateSaveLayerDir(CBWString& rStrDirOut) {
  CBWString strSavesDir;
  if (!GetSavesDirectory(strSavesDir)) return false;
  CBWString strTempDir;
  if (BW_CALL_FAILED(fs_join(strSavesDir, STR_TEMP_LAYER_DIR, strTempDir))) return false;
  return GenerateRandomSaveLayerDir(strTempDir, rStrDirOut);
}

// Reads the product afresh from its file, with mods and saves. No lock is taken here:
// LOCK_RESULT_LOCKED is simply the answer for success, and rspProduct is left untouched on
// failure.
CProduct::LockResult CPocketOperSaveInUserDir::LoadProductForWritingSave(const CBWString& rStrProductFile,
                                                                         CProductPtr& rspProduct) {
  CProductPtr spProduct = CProduct::CreateFromFile(rStrProductFile);
  if (BW_IS_NULL(spProduct)) return CProduct::LockResult::LOCK_RESULT_FAILED;
  if (BW_CALL_FAILED(spProduct->LoadProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES))) {
    return CProduct::LockResult::LOCK_RESULT_FAILED;
  }
  rspProduct = spProduct;
  return CProduct::LockResult::LOCK_RESULT_LOCKED;
}

CLayerPtr CPocketOperSaveInUserDir::CreateLayer(const CBWString& rStrLayerDir) {
  return CLayer::CreateFromSingleChunkDir(rStrLayerDir, true);
}

bool CPocketOperSaveInUserDir::GeneratePlayableName(const CPlayablePtr& spSavedFromPlayable,
                                                    const CBWString& /*rStrSaveName*/, CBWString& rStrNameOut) {
  if (BW_IS_NULL_ARG(spSavedFromPlayable)) return false;
  const PlayableType eType = spSavedFromPlayable->GetType();
  // Saving from a running save or auto-save keeps that playable's name, while a start from any
  // other type gets a new UUID. The requested save name plays no part here; it names the folder in
  // WriteSavesToDisk.
  rStrNameOut = eType == PLAYABLE_TYPE_SAVE || eType == PLAYABLE_TYPE_AUTO_SAVE ? spSavedFromPlayable->GetName()
                                                                                : GenerateUUID4();
  return true;
}

bool CPocketOperSaveInUserDir::WriteSavesToDisk(const CProductPtr& spProduct) {
  if (BW_IS_NULL_ARG(spProduct)) return false;
  if (BW_CALL_FAILED(spProduct->WriteSaves())) return false;
  // The writer goes on past a save it cannot write: the new one must really be there.
  CBWString strDocument;
  if (BW_CALL_FAILED(fs_join(m_strTempSaveLayer, CSavePlayableXMLParser::STR_SAVE_PLAYABLE_FILE_NAME, strDocument))) {
    return false;
  }
  // This has to come before the move, while the document's path in the temporary folder is still
  // the right one.
  if (BW_CHECK_FAILED(fs_is_regular_file(strDocument))) return false;

  CBWString strSavesDir;
  if (!GetSavesDirectory(strSavesDir)) return false;
  CBWString strFinalDir;
  if (BW_CALL_FAILED(MoveSaveLayerDirToSaveName(m_strTempSaveLayer, strSavesDir, m_strSaveName, strFinalDir))) {
    return false;
  }
  BW_LOG(VELMORA, LVL_INFO, "Save written to %s", strFinalDir.c_str());
  // The save's layer now lives in its named folder.
  for (const auto& [strHash, spLayer] : spProduct->GetLayers()) {
    // Layers are matched by their old directory, so the other saves of the product keep theirs,
    // and null entries are skipped. The save is already in place by now, so a failing SetLayerDir
    // does not change the result.
    if (spLayer && spLayer->GetLayerDir() == m_strTempSaveLayer) BW_CALL_FAILED(spLayer->SetLayerDir(strFinalDir));
  }
  return true;
}
