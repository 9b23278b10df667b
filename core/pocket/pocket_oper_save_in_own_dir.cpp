/*
 * Turns the folder a module saved into into a separate product folder in the content root.
 * WriteSavePlayable hashes the folder as a layer, moves it below a newly generated product folder
 * and then writes the product file beside it. The path helper is static and takes the pocket as an
 * argument, so the warehouse save can use it too.
 */
#include "core/pocket/pocket_oper_save_in_own_dir.h"

#include <filesystem>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "core/content_files/product_xml_writer.h"
#include "core/folder_names/content_folder_names.h"
#include "core/model/layer.h"
#include "core/model/named_layer.h"
#include "core/model/playable.h"
#include "core/model/product.h"
#include "core/model/release.h"

// Goes up two levels from the product file: for "/content/game/product.xml" the product folder is
// "/content/game", the content root "/content", and the new folder is made below
// "/content/.TempSaveLayers". A bare "product.xml" has no parent and is refused, and so is
// "game/product.xml", whose folder "game" has no parent of its own.
bool CPocketOperSaveInOwnDir::GenerateContentRootSaveLayerDir(const CPocketPtr& spPocket, CBWString& rStrDirOut) {
  if (BW_IS_NULL(spPocket)) return false;
  std::filesystem::path pathProductFile;
  if (BW_CALL_FAILED(fs_to_path(spPocket->GetProductFile(), pathProductFile))) return false;
  if (BW_CHECK_FAILED(pathProductFile.has_parent_path())) return false;
  const std::filesystem::path pathProductDir = pathProductFile.parent_path();
  if (BW_CHECK_FAILED(pathProductDir.has_parent_path())) return false;
  return GenerateRandomSaveLayerDir(
      fs_to_string(pathProductDir.parent_path() / CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR.GetUTF8()),
      rStrDirOut);
}

bool CPocketOperSaveInOwnDir::GenerateSaveLayerDir(CBWString& rStrDirOut) {
  return GenerateContentRootSaveLayerDir(m_spPocket, rStrDirOut);
}

bool CPocketOperSaveInOwnDir::WriteSavePlayable() {
  if (BW_IS_NULL(m_spPocket)) return false;
  CProductPtr spProduct = LoadPocketProduct(CProduct::LOAD_MODS | CProduct::LOAD_SAVES);
  if (BW_IS_NULL(spProduct)) return false;
  CPlayablePtr spPlayable = m_spPocket->GetPlayable(spProduct.get());
  if (BW_IS_NULL(spPlayable)) return false;
  CReleasePtr spRelease = spPlayable->GetRelease();
  if (BW_IS_NULL(spRelease)) return false;

  CSavePlayableDesc objDesc;
  if (BW_CALL_FAILED(BuildSavePlayableDesc(*spProduct, spPlayable, objDesc))) return false;
  CLayerPtr spLayer = CLayer::CreateFromSingleChunkDir(m_strTempSaveLayer, true);
  if (BW_CREATE_FAILED(spLayer)) return false;
  CNamedLayerPtr spNamedLayer = CNamedLayer::Create(spLayer->GetHash(), spLayer);
  if (BW_CREATE_FAILED(spNamedLayer)) return false;
  CBWString strLayerDirName;
  // The layer's folder is named from its hash, so the layer has to be created from the module's
  // folder before the destination path can be put together.
  if (BW_CALL_FAILED(CLayer::GetDirName(spLayer->GetHash(), strLayerDirName))) return false;

  CBWString strPlayableDir;
  // This asks for a second folder, separate from m_strTempSaveLayer: it becomes the product
  // folder, and the module's folder moves into it as a subfolder.
  if (BW_CALL_FAILED(GenerateSaveLayerDir(strPlayableDir))) return false;
  std::filesystem::path pathPlayableDir;
  std::filesystem::path pathTempLayerDir;
  if (BW_CALL_FAILED(fs_to_path(strPlayableDir, pathPlayableDir))) return false;
  if (BW_CALL_FAILED(fs_to_path(m_strTempSaveLayer, pathTempLayerDir))) return false;
  const std::filesystem::path pathDestLayerDir = pathPlayableDir / strLayerDirName.c_str();
  if (BW_CALL_FAILED(fs_rename(pathTempLayerDir, pathDestLayerDir))) {
    BW_LOG(VELMORA, LVL_ERROR, "Failed to rename from: %s", fs_to_string(pathTempLayerDir).c_str());
    BW_LOG(VELMORA, LVL_ERROR, "                   to: %s", fs_to_string(pathDestLayerDir).c_str());
    return false;
  }
  // From here a failure moves the module's folder back, so the save is never lost in a
  // product folder without its document.
  auto MoveBack = [&]() {
    if (BW_CALL_FAILED(fs_rename(pathDestLayerDir, pathTempLayerDir))) {
      BW_LOG(VELMORA, LVL_ERROR, "The save stays in %s", fs_to_string(pathDestLayerDir).c_str());
    }
    return false;
  };
  // The layer object was created from the old location and must follow the rename before the
  // product is built around it.
  if (BW_CALL_FAILED(spLayer->SetLayerDir(fs_to_string(pathDestLayerDir)))) return MoveBack();
  CProductPtr spSavedPlayableProduct =
      CProduct::CreateSavePlayableProduct(spPlayable, spNamedLayer, objDesc, &m_strNewPlayableHash);
  if (BW_CREATE_FAILED(spSavedPlayableProduct)) return MoveBack();
  // The save's layer lies inside the save's own product folder.
  if (BW_CALL_FAILED(spSavedPlayableProduct->SetProductDirectory(strPlayableDir))) return MoveBack();
  const std::filesystem::path pathProduct = pathPlayableDir / CProduct::ms_strDefaultProductFilename.c_str();
  BW_LOG(VELMORA, LVL_INFO, "Writing save playable product to: %s", fs_to_string(pathProduct).c_str());
  if (BW_CALL_FAILED(CProductXMLWriter::WriteProductFile(spSavedPlayableProduct.get(), fs_to_string(pathProduct)))) {
    return MoveBack();
  }
  // The path is set only once the product file is written, and MarkFinished comes last, so a
  // finished operation has both its hash and its path.
  m_strNewPlayablePath = strPlayableDir;
  MarkFinished();
  return true;
}
