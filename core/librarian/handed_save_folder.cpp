#include "core/librarian/handed_save_folder.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "common/fs/bw_fs.h"
#include "core/model/content_path.h"
#include "core/model/product.h"
#include "core/model/system_content_roots.h"
#include "core/product_folder/names/content_folder_names.h"
#include "core/product_folder/product_folder.h"

namespace fs = std::filesystem;

namespace {

bool Refuse(CBWString& rStrWhy, const CBWString& rStrText) {
  rStrWhy = rStrText;
  return false;
}

// The content roots the service knows of, and the one that holds this product folder.
std::vector<fs::path> ContentRoots(const CProductFolder& rProductFolder) {
  std::vector<fs::path> vecRoots = {rProductFolder.GetPath().parent_path()};
  for (const CBWString& strRoot : CSystemContentRoots::GetSystemContentRoots()) {
    fs::path root;
    if (fs_to_path(strRoot, root)) vecRoots.push_back(root);
  }
  return vecRoots;
}

}  // namespace

bool CheckHandedSaveFolder(const CBWString& rStrFolder, const CProductFolder& rProductFolder, const CProduct& rProduct,
                           CBWString& rStrWhy) {
  if (!IsSafeAbsoluteFolderPath(rStrFolder, &rStrWhy)) return false;
  fs::path folder;
  if (!fs_to_path(rStrFolder, folder)) return Refuse(rStrWhy, "the path cannot name a folder");
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(folder, ec);
  if (fs::is_symlink(status)) return Refuse(rStrWhy, "it is a symbolic link, which is not followed");
  if (!fs::is_directory(status)) return Refuse(rStrWhy, "it is not a folder");
  for (const fs::path& root : ContentRoots(rProductFolder)) {
    if (!fs::is_directory(root, ec)) continue;
    if (IsPathInsideFolder(root, folder, true))
      return Refuse(rStrWhy, CBWString("it is or holds the content root ") + CBWString(root.string()));
    if (IsPathInsideFolder(folder, root, false) &&
        !IsPathInsideFolder(folder, root / CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR.GetUTF8(), false))
      return Refuse(rStrWhy, CBWString("it lies in the content root ") + CBWString(root.string()) +
                                 ", where a save may come only from a folder in \"" +
                                 CContentFolderNames::STR_CONTENT_ROOT_TEMP_SAVE_LAYER_DIR + "\"");
  }
  // Saves kept outside the content root (in the user's folder) have a folder of their own.
  CBWString strSaves;
  fs::path saves;
  if (rProduct.GetSavesDirectory(strSaves) && fs_to_path(strSaves, saves) && fs::is_directory(saves, ec) &&
      (IsPathInsideFolder(folder, saves, true) || IsPathInsideFolder(saves, folder, true)))
    return Refuse(rStrWhy, CBWString("it is, holds or lies in the saves folder ") + strSaves);
  return rProductFolder.IsOnSameFileSystem(folder, rStrWhy);
}
