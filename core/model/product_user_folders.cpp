// The user's folders of a product: the Application Support data folder, and the per-product
// "Saves" and "Mods" folders below the user data folder.
#include "core/model/product_user_folders.h"

#include <optional>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "common/util/registry_value.h"
#include "core/model/content_path.h"
#include "core/model/product.h"
#include "platform/app_support.h"

const CBWString g_strNameBrackwater(platform::kMakerFolderName);
const CBWString g_strVelmoraDir("Velmora");
const CBWString g_strSavesDir("Saves");
const CBWString g_strModsDir("Mods");

CProduct::UserDirMap CProduct::ms_mapUserSaveDirectories;
std::recursive_mutex CProduct::ms_mutexUserSaveDirectories;
CProduct::UserDirMap CProduct::ms_mapUserModsDirectories;
std::recursive_mutex CProduct::ms_mutexUserModsDirectories;

namespace {

// Folder flags of the preference: the user's and the machine's maker folders.
constexpr unsigned int kUserDataDirFlags = 7;

bool LookUpOverride(const CProduct::UserDirMap& mapDirs, std::recursive_mutex& mutex, const CBWString& rStrProductName,
                    CBWString& rStrDirectory) {
  std::lock_guard<std::recursive_mutex> lock(mutex);
  const auto it = mapDirs.find(rStrProductName);
  if (it == mapDirs.end()) return false;
  rStrDirectory = it->second;
  return true;
}

// The preference when it can be read, else Application Support / Brackwater Software / Velmora.
bool GetUserDataDirectory(CBWString& rStrDirectory) {
  CBWString strValue;
  if (GetUserDataDirRegValue().ReadValue(strValue)) {
    rStrDirectory = strValue;
    return true;
  }
  CBWString strPathData;
  if (BW_CALL_FAILED(CProduct::GetAppDataDir(strPathData))) return false;
  return fs_join(strPathData, g_strVelmoraDir, rStrDirectory);
}

// User data folder / product name / leaf. The product name becomes one folder name.
bool GetUserProductSubDirectory(const CBWString& rStrProductName, const CBWString& rStrLeaf, CBWString& rStrDirectory) {
  if (!IsSafeFolderName(rStrProductName)) {
    BW_LOG_ERROR(VELMORA, "Product name '%s' cannot name a folder", rStrProductName.c_str());
    return false;
  }
  CBWString strDataDir;
  if (!GetUserDataDirectory(strDataDir)) {
    BW_REPORT(ReportCallFailed, "GetAppDataDir(strPathData)");
    return false;
  }
  CBWString strProductDir;
  if (BW_CALL_FAILED(fs_join(strDataDir, rStrProductName, strProductDir))) return false;
  if (BW_CALL_FAILED(fs_join(strProductDir, rStrLeaf, rStrDirectory))) return false;
  return true;
}

}  // namespace

const CBWRegistryValue& GetUserDataDirRegValue() {
  static const CBWRegistryValue s_objValue("Velmora", "User Data Directory", kUserDataDirFlags);
  return s_objValue;
}

bool CProduct::GetAppDataDir(CBWString& rStrPathData) {
  std::string strBWFolder;
  std::string strCause;
  switch (platform::EnsureMakerFolder(platform::EAppSupportDomain::kUser, strBWFolder, strCause)) {
    case platform::EMakerFolder::kReady:
      // A folder name that is no valid text is refused: cut short it would name another.
      return fs_from_native(strBWFolder, rStrPathData);
    case platform::EMakerFolder::kNoAppSupportFolder:
      BW_REPORT(ReportCheckFailed, "fs_exists(pathHome)");
      return false;
    case platform::EMakerFolder::kCannotCreate:
      BW_REPORT(ReportCallFailed, "fs_create_directories(pathBWFolder)");
      BW_LOG_ERROR(VELMORA, "fs_create_directories(%s) failed. (%s)", strBWFolder.c_str(), strCause.c_str());
      return false;
  }
  return false;
}

bool CProduct::GetUserSavesDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) {
  if (LookUpOverride(ms_mapUserSaveDirectories, ms_mutexUserSaveDirectories, rStrProductName, rStrDirectory))
    return true;
  return GetUserProductSubDirectory(rStrProductName, g_strSavesDir, rStrDirectory);
}

bool CProduct::GetUserModsDirectory(const CBWString& rStrProductName, CBWString& rStrDirectory) {
  if (LookUpOverride(ms_mapUserModsDirectories, ms_mutexUserModsDirectories, rStrProductName, rStrDirectory))
    return true;
  return GetUserProductSubDirectory(rStrProductName, g_strModsDir, rStrDirectory);
}
