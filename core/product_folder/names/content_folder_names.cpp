/*
 * Builds the paths of layer and save folders from hashes and finds which form of a save's folder
 * is on disk. SaveFolder relies on FindSaveFolder, which relies on MakeSaveFolder, where the hash
 * is checked and cut to a layer name. Nothing is created here, and an empty string means that no
 * path could be formed.
 */
#include "core/product_folder/names/content_folder_names.h"

#include "common/fs/bw_fs.h"

const CBWString CContentFolderNames::STR_SAVE_LAYER_DIR(".savelayers");
const CBWString CContentFolderNames::STR_TEMP_SAVE_LAYER_DIR(".tempsavelayers");
const CBWString CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR(".TempSaveLayers");
const CBWString CContentFolderNames::STR_SAVE_PRODUCT_FILENAME("product_save.xml");

bool CContentFolderNames::IsFolderHash(std::string_view strHash) {
  if (strHash.size() != 64) return false;
  for (char ch : strHash)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

CBWString CContentFolderNames::LayerName(const CBWString& rStrHash) {
  // Cut in place (a copy of substr() made GCC's optimiser warn falsely).
  CBWString strName = rStrHash;
  if (strName.length() > kLayerNameSize) strName.resize(kLayerNameSize);
  return strName;
}

CBWString CContentFolderNames::SavesFolder(const CBWString& rStrProductFolder) {
  CBWString strFolder;
  if (!fs_join(rStrProductFolder, STR_SAVE_LAYER_DIR, strFolder)) return CBWString();
  return strFolder;
}

CBWString CContentFolderNames::MakeSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash) {
  CBWString strFolder;
  // Requiring 64 lowercase hex digits also keeps separators and ".." out of the path.
  if (!IsFolderHash(std::string_view(rStrSaveHash.data(), rStrSaveHash.size())) || rStrSavesFolder.empty() ||
      !fs_join(rStrSavesFolder, LayerName(rStrSaveHash), strFolder))
    return CBWString();
  return strFolder;
}

bool CContentFolderNames::FindSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash,
                                         CBWString& rStrFolder) {
  rStrFolder = MakeSaveFolder(rStrSavesFolder, rStrSaveHash);
  if (rStrFolder.empty()) return false;
  CBWString strWhole;
  // A folder named by the whole hash wins over the cut name; if neither exists, rStrFolder keeps
  // the cut one.
  if (fs_join(rStrSavesFolder, rStrSaveHash, strWhole) && fs_is_directory(strWhole)) {
    rStrFolder = strWhole;
    return true;
  }
  return fs_is_directory(rStrFolder);
}

CBWString CContentFolderNames::SaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash) {
  CBWString strFolder;
  // The result is ignored on purpose: a missing save still gets the path it would have.
  FindSaveFolder(rStrSavesFolder, rStrSaveHash, strFolder);
  return strFolder;
}
