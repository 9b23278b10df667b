#include "core/warehouse/velmora_toolkit.h"

#include <optional>
#include <string>

#include "common/fs/bw_fs.h"
#include "common/logging/log.h"
#include "common/logging/verify.h"
#include "platform/app_support.h"

const CBWString CVelmoraToolkit::g_strNameBrackwater(platform::kMakerFolderName);

namespace {

CContentLocator BuildSystemContentLocator() {
  CContentLocator objContentLocator;

  CBWString strSystem;
  if (!fs_join(CBWString(platform::MachineAppSupportDir()), CVelmoraToolkit::g_strNameBrackwater, strSystem) ||
      !objContentLocator.AddContentDirectory(strSystem)) {
    BW_LOG_INFO(VELMORA, "Unable to AddContentDirectory(%s).", strSystem.c_str());
  }

  // Without a home folder there is no user root: the add below then fails and says so.
  CBWString strUser;
  const std::optional<std::string> userAppSupport = platform::UserAppSupportDir();
  if (userAppSupport) fs_join(CBWString(*userAppSupport), CVelmoraToolkit::g_strNameBrackwater, strUser);
  BW_CALL_FAILED(objContentLocator.AddContentDirectory(strUser));
  return objContentLocator;
}

}  // namespace

const CContentLocator& CVelmoraToolkit::GetSystemContentLocator() {
  // Static initialisation is thread-safe: the roots are added exactly once and nobody
  // sees the locator before that.
  static const CContentLocator objContentLocator = BuildSystemContentLocator();
  return objContentLocator;
}
