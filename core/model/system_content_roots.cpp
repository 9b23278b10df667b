#include "core/model/system_content_roots.h"

#include <optional>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/app_support.h"

namespace {

// Empty without a home folder for the user's domain, and (reported) when the folder's name
// is no valid text: cut short it would name another folder.
CBWString ContentRoot(platform::EAppSupportDomain eDomain) {
  const std::optional<std::string> strRoot = platform::MakerFolderPath(eDomain);
  CBWString strText;
  if (!strRoot || !fs_from_native(*strRoot, strText)) return CBWString();
  return strText;
}

CBWString MachineContentRoot() { return ContentRoot(platform::EAppSupportDomain::kMachine); }

CBWString UserContentRoot() { return ContentRoot(platform::EAppSupportDomain::kUser); }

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

CBWString::StringList CSystemContentRoots::GetSystemContentRoots() {
  CBWString::StringList vecRoots;
  const CBWString strSystem = MachineContentRoot();
  if (!strSystem.empty()) vecRoots.push_back(strSystem);
  const CBWString strUser = UserContentRoot();
  if (!strUser.empty()) vecRoots.push_back(strUser);
  return vecRoots;
}

const CContentLocator& CSystemContentRoots::GetSystemContentLocator() {
  // Static initialisation is thread-safe: the roots are added exactly once and nobody
  // sees the locator before that.
  static const CContentLocator objContentLocator = BuildSystemContentLocator();
  return objContentLocator;
}
