// What every benchmark takes from its environment: the sizes it may be given, the folder its
// scratch files go to, and a network reached without the user's proxy (its servers are on
// loopback, as the floor's are).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora_bench {

// The variable's value as a count, or uDefault where it is unset or not a positive number.
inline size_t CountFromEnv(const char* szName, size_t uDefault) {
  const char* szValue = std::getenv(szName);
  const long nValue = szValue != nullptr ? std::strtol(szValue, nullptr, 10) : 0;
  return nValue > 0 ? static_cast<size_t>(nValue) : uDefault;
}

// "<strName>-<pid>" in VELMORA_BENCH_DIR, else in the system's temporary folder, made.
inline std::filesystem::path MakeScratchFolder(const std::string& strName) {
  const char* szBase = std::getenv("VELMORA_BENCH_DIR");
  const std::filesystem::path dir =
      std::filesystem::path(szBase != nullptr ? szBase : std::filesystem::temp_directory_path().string()) /
      (strName + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Removes a scratch file or folder, errors ignored, unless VELMORA_BENCH_KEEP is set (to
// look at what a run left: its logs, its trees).
inline void RemoveUnlessKept(const std::filesystem::path& path) {
  if (std::getenv("VELMORA_BENCH_KEEP") != nullptr) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// This process and the services it starts reach the loopback servers directly.
inline void UnsetProxyVariables() {
  for (const char* sz :
       {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    unsetenv(sz);
}

}  // namespace velmora_bench
