#include "platform/process_list.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

std::vector<int> ProcessesRunning(const std::string& strProgramPath) {
  std::vector<int> vecPids;
  std::error_code ec;
  const fs::path program = fs::canonical(strProgramPath, ec);
  if (ec) return vecPids;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string strName = entry.path().filename().string();
    if (strName.empty() || strName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ecLink;
    if (fs::read_symlink(entry.path() / "exe", ecLink) == program) vecPids.push_back(std::stoi(strName));
  }
  return vecPids;
}

}  // namespace platform
