#include "tests/support/helper_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/app_support.h"

extern char** environ;

namespace velmora_test {

namespace {

const bool g_bMachineFolderTakenOver = TakeOverMachineFolder();

}  // namespace

bool TakeOverMachineFolder() {
  const char* szFolder = std::getenv(kMachineFolderVar);
  if (szFolder != nullptr) platform::SetMachineAppSupportDirForTesting(szFolder);
  return true;
}

int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid) {
  const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
  std::string strBinary = szBinary != nullptr ? szBinary : "/proc/self/exe";
  std::string strFilter = std::string("--gtest_filter=") + szTest;
  std::string strAlso = "--gtest_also_run_disabled_tests";
  char* argv[] = {strBinary.data(), strFilter.data(), strAlso.data(), nullptr};
  const std::string strPrefix = std::string(kMachineFolderVar) + "=";
  std::vector<std::string> vecEnv;
  for (char** pp = environ; *pp != nullptr; ++pp) {
    if (std::strncmp(*pp, strPrefix.c_str(), strPrefix.size()) != 0) vecEnv.emplace_back(*pp);
  }
  vecEnv.push_back(strPrefix + platform::MachineAppSupportDir());
  std::vector<char*> vecEnvp;
  for (std::string& str : vecEnv) vecEnvp.push_back(str.data());
  vecEnvp.push_back(nullptr);
  return posix_spawn(&rPid, strBinary.c_str(), pActions, nullptr, argv, vecEnvp.data());
}

bool WaitForSuccess(pid_t pid) {
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace velmora_test
