#include "platform/program_paths.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/app_support.h"

namespace platform {

std::optional<std::string> ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path().string();
}

namespace {

std::mutex& MachineToolkitOverrideMutex() {
  static std::mutex s_mutex;
  return s_mutex;
}

// Guarded by MachineToolkitOverrideMutex().
std::string& MachineToolkitOverride() {
  static std::string s_strFolder;
  return s_strFolder;
}

}  // namespace

std::string MachineToolkitDir() {
  std::lock_guard<std::mutex> lock(MachineToolkitOverrideMutex());
  if (!MachineToolkitOverride().empty()) return MachineToolkitOverride();
  return "/usr/lib/velmora";
}

void SetMachineToolkitDirForTesting(const std::string& strFolder) {
  std::lock_guard<std::mutex> lock(MachineToolkitOverrideMutex());
  MachineToolkitOverride() = strFolder;
}

std::optional<std::string> UserToolkitDir() {
  const std::optional<std::string> home = HomeDir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".local" / "lib" / "velmora").string();
}

int CurrentProcessId() { return static_cast<int>(getpid()); }

}  // namespace platform
