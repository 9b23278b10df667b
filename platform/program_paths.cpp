#include "platform/program_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/app_support.h"

namespace platform {

std::optional<std::string> ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path().string();
}

std::string MachineToolkitDir() {
  const char* szOverride = std::getenv("VELMORA_MACHINE_TOOLKIT_DIR");
  if (szOverride != nullptr && szOverride[0] == '/') return szOverride;
  return "/usr/lib/velmora";
}

std::optional<std::string> UserToolkitDir() {
  const std::optional<std::string> home = HomeDir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".local" / "lib" / "velmora").string();
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace platform
