#include "core/warehouse/velmora_toolkit.h"

#include <optional>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/app_support.h"

const CBWString CVelmoraToolkit::g_strNameBrackwater(platform::kMakerFolderName);

namespace {

// Empty (reported) when the folder's name is no valid text: cut short it would name
// another folder.
CBWString MachineContentRoot() {
  CBWString strSystem;
  CBWString strAppSupport;
  if (fs_from_native(platform::MachineAppSupportDir(), strAppSupport))
    fs_join(strAppSupport, CVelmoraToolkit::g_strNameBrackwater, strSystem);
  return strSystem;
}

// Empty without a home folder, or when its name is no valid text.
CBWString UserContentRoot() {
  CBWString strUser;
  const std::optional<std::string> userAppSupport = platform::UserAppSupportDir();
  CBWString strAppSupport;
  if (userAppSupport && fs_from_native(*userAppSupport, strAppSupport))
    fs_join(strAppSupport, CVelmoraToolkit::g_strNameBrackwater, strUser);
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
