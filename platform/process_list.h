// The processes of this machine that run a given program file.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The ids of the running processes whose program is the file (compared after resolving
// links); empty when none runs or the system does not say.
std::vector<int> ProcessesRunning(const std::string& strProgramPath);

// The same, only among this process's own children (so that other runs of the program on
// the machine do not count).
std::vector<int> ChildProcessesRunning(const std::string& strProgramPath);

}  // namespace platform
