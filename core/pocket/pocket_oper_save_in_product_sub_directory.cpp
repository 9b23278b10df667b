/*
 * Saves into a folder below the game's own product folder. WriteSavePlayable builds a layer and a
 * one-save product from the module's temporary folder, which yields the save's hash;
 * GetFinalSaveLayerDir turns that hash into the destination. The save document is written while
 * the folder is still temporary, and the rename that follows is the last step that can fail. The
 * order is fixed, as each step needs the result of the one before.
 */
#include "core/pocket/pocket_oper_save_in_product_sub_directory.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_save_xml_writer.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

bool CPocketOperSaveInProductSubDirectory::GenerateSaveLayerDir(CBWString& rStrDirOut) {
  if (BW_IS_NULL(m_spPocket)) return false;
  std::filesystem::path pathProductFile;
  if (BW_CALL_FAILED(fs_to_path(m_spPocket->GetProductFile(), pathProductFile))) return false;
  if (BW_CHECK_FAILED(pathProductFile.has_parent_path())) return false;
  // For "/content/game/product.xml" the base is "/content/game/.tempsavelayers". The final folder
  // lies under the same product folder, so the later move stays within it.
  const std::filesystem::path pathBase = pathProductFile.parent_path() / STR_TEMP_LAYER_DIR.c_str();
  return GenerateRandomSaveLayerDir(fs_to_string(pathBase), rStrDirOut);
}

bool CPocketOperSaveInProductSubDirectory::GetFinalSaveLayerDir(CBWString& rStrDirOut) {
  if (BW_IS_NULL(m_spPocket)) return false;
  // The hash is filled by CreateSavePlayableProduct, so this method can only be called after it.
  if (BW_CHECK_FAILED(!m_strNewPlayableHash.empty())) return false;
  std::filesystem::path pathProductFile;
  if (BW_CALL_FAILED(fs_to_path(m_spPocket->GetProductFile(), pathProductFile))) return false;
  if (BW_CHECK_FAILED(pathProductFile.has_parent_path())) return false;
  const CBWString strSaveLayersDir = CContentFolderNames::SavesFolder(fs_to_string(pathProductFile.parent_path()));
  // The hash names a folder: one that cannot (not 64 lowercase hexadecimal characters) is refused.
  rStrDirOut = CContentFolderNames::MakeSaveFolder(strSaveLayersDir, m_strNewPlayableHash);
  if (BW_CHECK_FAILED(!rStrDirOut.empty())) return false;
  const std::filesystem::path pathSaveLayersDir(strSaveLayersDir.GetUTF8());
  // Only the folder that holds the saves is made here. The save's own folder must stay absent,
  // because WriteSavePlayable takes an existing one for a save already in place and refuses to go
  // on.
  if (!fs_exists(pathSaveLayersDir)) {
    if (BW_CALL_FAILED(fs_create_directories(pathSaveLayersDir))) {
      BW_LOG(VELMORA, LVL_ERROR, "fs_create_directories(%s) failed.", fs_to_string(pathSaveLayersDir).c_str());
      return false;
    }
  }
  return true;
}

bool CPocketOperSaveInProductSubDirectory::WriteSavePlayable() {
  if (BW_IS_NULL(m_spPocket)) return false;
  CProductPtr spProduct = LoadPocketProduct(CProduct::LOAD_MODS);
  if (BW_IS_NULL(spProduct)) return false;
  CPlayablePtr spPlayable = m_spPocket->GetPlayable(spProduct.get());
  if (BW_IS_NULL(spPlayable)) return false;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;

  CSavePlayableDesc objDesc;
  if (BW_CALL_FAILED(BuildSavePlayableDesc(*spProduct, spPlayable, objDesc))) return false;

  // The layer is created before the save document is put into the folder, so the document is not
  // there yet when the layer and its hash are made.
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(objDesc.GetSaveLayerDir(), true);
  if (BW_CREATE_FAILED(spLayer)) return false;
  CNamedLayerPtr spNamedLayer = CNamedLayer::Create(spLayer->GetHash(), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  CProductPtr spSavedPlayableProduct =
      CProduct::CreateSavePlayableProduct(spPlayable, spNamedLayer, objDesc, &m_strNewPlayableHash);
  if (BW_CREATE_FAILED(spSavedPlayableProduct)) return false;

  CBWString strDestLayerDir;
  if (BW_CALL_FAILED(GetFinalSaveLayerDir(strDestLayerDir))) return false;

  std::filesystem::path pathTempLayerDir;
  std::filesystem::path pathDestLayerDir;
  if (BW_CALL_FAILED(fs_to_path(m_strTempSaveLayer, pathTempLayerDir))) return false;
  if (BW_CALL_FAILED(fs_to_path(strDestLayerDir, pathDestLayerDir))) return false;
  // The document goes into the temporary folder, so the rename carries it along with the save's
  // files. If writing it fails, nothing has been put at the destination.
  const CBWString strProduct = CContentFolderNames::SaveDocument(m_strTempSaveLayer);
  if (BW_CHECK_FAILED(!strProduct.empty())) return false;
  BW_LOG(VELMORA, LVL_INFO, "Writing save playable product to: %s", strProduct.c_str());
  if (BW_CALL_FAILED(CProductSaveXMLWriter::WriteProductFile(spSavedPlayableProduct.get(), strProduct))) {
    return false;
  }
  // A save of the same hash already in place is kept as it is: the rename never replaces it.
  if (fs_exists(pathDestLayerDir) || BW_CALL_FAILED(fs_rename(pathTempLayerDir, pathDestLayerDir))) {
    BW_LOG(VELMORA, LVL_ERROR, "Failed to rename from: %s", fs_to_string(pathTempLayerDir).c_str());
    BW_LOG(VELMORA, LVL_ERROR, "                   to: %s", fs_to_string(pathDestLayerDir).c_str());
    return false;
  }
  // Unlike the hash, which is filled as soon as the product is created, the path is set only when
  // the folder is in its final place.
  m_strNewPlayablePath = strDestLayerDir;
  MarkFinished();
  return true;
}
