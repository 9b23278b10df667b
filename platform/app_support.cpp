/*
 * Works out where application data lives and makes the maker's folder there on request. Each path
 * starts from a root, taken from the environment, the password database or a fixed machine folder,
 * and a root that is not absolute is passed over. EnsureMakerFolder builds on MakerFolderPath,
 * which picks the root by domain. Paths are worked out anew at each call; the one shared state is
 * the machine override, read and written under its mutex.
 */
#include "platform/app_support.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

std::mutex& MachineOverrideMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

std::string& MachineOverride() {
  static std::string s_strFolder;
  return s_strFolder;
}

// The error_code overload does not throw: a missing or unreachable path is simply false. A link to
// a folder counts as a folder.
bool IsFolder(const std::string& strPath) {
  std::error_code ec;
  return std::filesystem::is_directory(strPath, ec);
}

}  // namespace

std::optional<std::string> HomeDir() {
  const char* szHome = std::getenv("HOME");
  if (szHome != nullptr && szHome[0] == '/') return std::string(szHome);
  const passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return std::string(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::string> UserAppSupportDir() {
  // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
  const char* szData = std::getenv("XDG_DATA_HOME");
  if (szData != nullptr && szData[0] == '/') return std::string(szData);
  std::optional<std::string> home = HomeDir();
  if (!home) return std::nullopt;
  return *home + "/.local/share";
}

std::string MachineAppSupportDir() {
  std::lock_guard<std::mutex> lock(MachineOverrideMutex());
  const std::string& strOverride = MachineOverride();
  if (!strOverride.empty() && strOverride[0] == '/') return strOverride;
  return "/var/lib";
}

void SetMachineAppSupportDirForTesting(const std::string& strFolder) {
  std::lock_guard<std::mutex> lock(MachineOverrideMutex());
  MachineOverride() = strFolder;
}

std::optional<std::string> MakerFolderPath(EAppSupportDomain eDomain) {
  const std::optional<std::string> strRoot =
      eDomain == EAppSupportDomain::kMachine ? MachineAppSupportDir() : UserAppSupportDir();
  if (!strRoot) return std::nullopt;
  return (std::filesystem::path(*strRoot) / kMakerFolderName).string();
}

EMakerFolder EnsureMakerFolder(EAppSupportDomain eDomain, std::string& strFolder, std::string& strCause) {
  strFolder.clear();
  strCause.clear();
  const std::optional<std::string> strPath = MakerFolderPath(eDomain);
  if (!strPath) return EMakerFolder::kNoAppSupportFolder;
  // create_directories below makes missing parents too, so without this test a missing machine
  // folder would be created along with the maker's.
  if (eDomain == EAppSupportDomain::kMachine && !IsFolder(MachineAppSupportDir()))
    return EMakerFolder::kNoAppSupportFolder;
  strFolder = *strPath;
  if (IsFolder(strFolder)) return EMakerFolder::kReady;
  std::error_code ec;
  std::filesystem::create_directories(strFolder, ec);
  // The folder's presence decides, not ec: another process may have made it since the first look.
  if (IsFolder(strFolder)) return EMakerFolder::kReady;
  strCause = ec ? ec.message() : "not a folder";
  return EMakerFolder::kCannotCreate;
}

}  // namespace platform
