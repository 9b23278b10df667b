#include "platform/app_support.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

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
  const char* szOverride = std::getenv("VELMORA_MACHINE_APP_SUPPORT");
  if (szOverride != nullptr && szOverride[0] == '/') return std::string(szOverride);
  return "/var/lib";
}

}  // namespace platform
