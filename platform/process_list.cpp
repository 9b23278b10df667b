/*
 * Finds processes by scanning the numeric folders of /proc and comparing the target of each exe
 * link with the canonical path of the program. Both public functions share Running, which for the
 * children-only form also reads the parent from the stat file. What cannot be read is left out,
 * not reported.
 */
#include "platform/process_list.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace platform {

namespace {

// The parent's id from /proc/<pid>/stat, whose second field (the name in brackets) may hold
// spaces and brackets itself: the fields after the last ')' are the state and the parent.
int ParentOf(const fs::path& procDir) {
  std::ifstream in(procDir / "stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string strStat = ss.str();
  const size_t nClose = strStat.rfind(')');
  if (nClose == std::string::npos) return -1;
  // For "42 (a) b) S 7 ..." this leaves " S 7 ...", so the state is S and the parent is 7.
  std::istringstream fields(strStat.substr(nClose + 1));
  std::string strState;
  int nParent = -1;
  fields >> strState >> nParent;
  // -1 equals no process id, so an entry that vanished or cannot be parsed never counts as a
  // child.
  return fields ? nParent : -1;
}

std::vector<int> Running(const std::string& strProgramPath, bool bChildrenOnly) {
  std::vector<int> vecPids;
  std::error_code ec;
  const fs::path program = fs::canonical(strProgramPath, ec);
  if (ec) return vecPids;
  const int nSelf = static_cast<int>(getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ec)) {
    const std::string strName = entry.path().filename().string();
    // Only all-digit names are processes; this also keeps std::stoi below from throwing on names
    // such as "self".
    if (strName.empty() || strName.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ecLink;
    // When the link cannot be read, the result is an empty path, which never equals the canonical
    // one, so that process is skipped.
    if (fs::read_symlink(entry.path() / "exe", ecLink) != program) continue;
    if (bChildrenOnly && ParentOf(entry.path()) != nSelf) continue;
    vecPids.push_back(std::stoi(strName));
  }
  return vecPids;
}

}  // namespace

std::vector<int> ProcessesRunning(const std::string& strProgramPath) { return Running(strProgramPath, false); }

std::vector<int> ChildProcessesRunning(const std::string& strProgramPath) { return Running(strProgramPath, true); }

}  // namespace platform
