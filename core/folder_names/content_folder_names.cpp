/*
 * Builds and recognises save folder paths from a content hash, checking the hash's form before any
 * path is made from it. A save can sit under its 64-character hash or under the first 32
 * characters, so lookup tries the long name and falls back to the short one. Failures come back as
 * empty strings, which callers must test before using a path. Only the lookup touches the disk,
 * and nothing here creates a folder.
 */
#include "core/folder_names/content_folder_names.h"

#include <algorithm>

#include "common/fs/bw_fs.h"

const CBWString CContentFolderNames::STR_SAVE_LAYER_DIR(".savelayers");
const CBWString CContentFolderNames::STR_TEMP_SAVE_LAYER_DIR(".tempsavelayers");
const CBWString CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR(".TempSaveLayers");
const CBWString CContentFolderNames::STR_SAVE_PRODUCT_FILENAME("product_save.xml");

bool CContentFolderNames::IsFolderHash(std::string_view strHash) {
  // Uppercase A to F is refused, so a hash has one accepted spelling.
  return strHash.size() == 64 && std::all_of(strHash.begin(), strHash.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

namespace {

bool IsLowerHex(std::string_view str) {
  // An empty text passes; the caller's length test rules it out.
  for (char ch : str)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

}  // namespace

CBWString CContentFolderNames::LayerName(const CBWString& rStrHash) {
  if (!IsFolderHash(std::string_view(rStrHash.data(), rStrHash.size()))) return CBWString();
  // Made as the result itself: GCC 12 at -O2 warns falsely (-Warray-bounds) when a string
  // is moved out, as a local or as substr()'s result.
  return CBWString(rStrHash.data(), kLayerNameSize);
}

CContentFolderNames::SaveFolderName CContentFolderNames::ParseSaveFolderName(std::string_view strName) {
  SaveFolderName objName;
  // A 32-character name has had only its length tested so far, hence the digit check; 40
  // characters fail whatever they hold.
  if ((strName.size() == kLayerNameSize || IsFolderHash(strName)) && IsLowerHex(strName))
    objName.strHash = std::string(strName);
  return objName;
}

bool CContentFolderNames::SaveFolderName::Holds(std::string_view strSaveHash) const {
  // Every string starts with an empty one, so an unparsed name must be ruled out first. A
  // 64-character name must match entirely, a 32-character one only the first half.
  return !strHash.empty() && IsFolderHash(strSaveHash) && strSaveHash.starts_with(strHash);
}

CBWString CContentFolderNames::SavesFolder(const CBWString& rStrProductFolder) {
  CBWString strFolder;
  if (!fs_join(rStrProductFolder, STR_SAVE_LAYER_DIR, strFolder)) return CBWString();
  return strFolder;
}

CBWString CContentFolderNames::MakeSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash) {
  CBWString strFolder;
  if (!IsFolderHash(std::string_view(rStrSaveHash.data(), rStrSaveHash.size())) || rStrSavesFolder.empty() ||
      !fs_join(rStrSavesFolder, LayerName(rStrSaveHash), strFolder))
    return CBWString();
  return strFolder;
}

bool CContentFolderNames::FindSaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash,
                                         CBWString& rStrFolder) {
  // Set before the disk is looked at, so a failed search still leaves the caller the short-named
  // path.
  rStrFolder = MakeSaveFolder(rStrSavesFolder, rStrSaveHash);
  if (rStrFolder.empty()) return false;
  CBWString strWhole;
  if (fs_join(rStrSavesFolder, rStrSaveHash, strWhole) && fs_is_directory(strWhole)) {
    rStrFolder = strWhole;
    return true;
  }
  return fs_is_directory(rStrFolder);
}

CBWString CContentFolderNames::SaveFolder(const CBWString& rStrSavesFolder, const CBWString& rStrSaveHash) {
  CBWString strFolder;
  // The result is ignored because strFolder is already right either way: found, made or empty.
  FindSaveFolder(rStrSavesFolder, rStrSaveHash, strFolder);
  return strFolder;
}

CBWString CContentFolderNames::SaveDocument(const CBWString& rStrSaveFolder) {
  CBWString strDocument;
  if (rStrSaveFolder.empty() || !fs_join(rStrSaveFolder, STR_SAVE_PRODUCT_FILENAME, strDocument)) return CBWString();
  return strDocument;
}
