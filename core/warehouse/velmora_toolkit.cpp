#include "core/warehouse/velmora_toolkit.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/app_support.h"

const CBWString CVelmoraToolkit::g_strNameBrackwater(platform::kMakerFolderName);
const CBWString CVelmoraToolkit::g_strCAFilename("ca-cert.pem");

namespace {

CBWString MachineContentRoot() {
  CBWString strSystem;
  fs_join(CBWString(platform::MachineAppSupportDir()), CVelmoraToolkit::g_strNameBrackwater, strSystem);
  return strSystem;
}

// Empty without a home folder.
CBWString UserContentRoot() {
  CBWString strUser;
  const std::optional<std::string> userAppSupport = platform::UserAppSupportDir();
  if (userAppSupport) fs_join(CBWString(*userAppSupport), CVelmoraToolkit::g_strNameBrackwater, strUser);
  return strUser;
}

CContentLocator BuildSystemContentLocator() {
  CContentLocator objContentLocator;

  const CBWString strSystem = MachineContentRoot();
  if (strSystem.empty() || !objContentLocator.AddContentDirectory(strSystem)) {
    BW_LOG_INFO(VELMORA, "Unable to AddContentDirectory(%s).", strSystem.c_str());
  }

  // Without a home folder there is no user root: the add below then fails and says so.
  const CBWString strUser = UserContentRoot();
  BW_CALL_FAILED(objContentLocator.AddContentDirectory(strUser));
  return objContentLocator;
}

}  // namespace

CBWString::StringList CVelmoraToolkit::GetSystemContentRoots() {
  CBWString::StringList vecRoots;
  const CBWString strSystem = MachineContentRoot();
  if (!strSystem.empty()) vecRoots.push_back(strSystem);
  const CBWString strUser = UserContentRoot();
  if (!strUser.empty()) vecRoots.push_back(strUser);
  return vecRoots;
}

const CContentLocator& CVelmoraToolkit::GetSystemContentLocator() {
  // Static initialisation is thread-safe: the roots are added exactly once and nobody
  // sees the locator before that.
  static const CContentLocator objContentLocator = BuildSystemContentLocator();
  return objContentLocator;
}

bool CVelmoraToolkit::GetCAFilePath(CBWString& strCAFile, const CBWString& rStrContentDir) {
  CBWString::StringList vecRoots;
  if (!rStrContentDir.empty()) {
    if (!fs_is_directory(rStrContentDir)) {
      BW_REPORT(ReportCallFailed, "objContentLocator.AddContentDirectory(rStrContentDir)");
      return false;
    }
    vecRoots.push_back(rStrContentDir);
  } else {
    // Read afresh, so a root made after start-up counts; the user's root first.
    vecRoots = GetSystemContentRoots();
    std::reverse(vecRoots.begin(), vecRoots.end());
  }
  for (const CBWString& strRoot : vecRoots) {
    CBWString strPath;
    if (!fs_join(strRoot, g_strCAFilename, strPath) || !fs_is_regular_file(strPath)) continue;
    BW_LOG_INFO(VELMORA, "Found CA file at: %s", strPath.c_str());
    strCAFile = strPath;
    return true;
  }
  BW_LOG_ERROR(VELMORA, "Failed to find CA file %s", g_strCAFilename.c_str());
  return false;
}
