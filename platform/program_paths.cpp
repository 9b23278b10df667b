/*
 * Works out the folders programs are found in. ExecutableDir tries the test override first, then
 * the loaded module that holds this code, then /proc/self/exe. The two overrides are independent,
 * each behind its own mutex.
 */
#include "platform/program_paths.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/app_support.h"

namespace platform {

namespace {

std::mutex g_mutexOverride;
std::optional<std::string> g_overrideDir;  // guarded by g_mutexOverride

// The folder of the loaded module (not the main program) that holds this function.
std::optional<std::string> OwnModuleDir() {
  Dl_info info{};
  link_map* pLinkMap = nullptr;
  // This function's own address tells the loader which module to look up, so it must stay compiled
  // into the library whose folder is wanted.
  if (dladdr1(reinterpret_cast<void*>(&OwnModuleDir), &info, reinterpret_cast<void**>(&pLinkMap), RTLD_DL_LINKMAP) ==
          0 ||
      pLinkMap == nullptr || pLinkMap->l_name == nullptr || pLinkMap->l_name[0] == '\0')
    return std::nullopt;  // the main program: its link map entry has no name
  std::error_code ec;
  // Resolves links, so a module loaded through a symbolic link yields the folder of the real file.
  const std::filesystem::path module = std::filesystem::canonical(pLinkMap->l_name, ec);
  if (ec) return std::nullopt;
  return module.parent_path().string();
}

}  // namespace

void SetExecutableDirForTesting(std::optional<std::string> dir) {
  std::lock_guard<std::mutex> lock(g_mutexOverride);
  g_overrideDir = std::move(dir);
}

std::optional<std::string> ExecutableDir() {
  {
    std::lock_guard<std::mutex> lock(g_mutexOverride);
    // The copy is returned under the lock, so a concurrent setter cannot change it midway.
    if (g_overrideDir) return g_overrideDir;
  }
  if (std::optional<std::string> moduleDir = OwnModuleDir()) return moduleDir;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return std::nullopt;
  return exe.parent_path().string();
}

namespace {

// A static inside a function is made on first use, so this also works when called while other
// globals are still being initialized.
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
  // Empty means no override. The accessor hands out a reference to shared text, so the lock must
  // cover both the test and the copy.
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
