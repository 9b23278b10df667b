#include "tests/support/helper_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/app_support.h"
#include "platform/child_program.h"
#include "platform/test_ports.h"

namespace velmora_test {

namespace {

const bool g_bTestSettingsTakenOver = TakeOverTestSettings();

}  // namespace

bool TakeOverTestSettings() {
  const char* szFolder = std::getenv(kMachineFolderVar);
  if (szFolder != nullptr) platform::SetMachineAppSupportDirForTesting(szFolder);
  const char* szPort = std::getenv(kLibrarianPortVar);
  if (szPort != nullptr) platform::SetLibrarianPortForTesting(std::atoi(szPort));
  return true;
}

int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid) {
  const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
  std::string strBinary = szBinary != nullptr ? szBinary : "/proc/self/exe";
  std::string strFilter = std::string("--gtest_filter=") + szTest;
  std::string strAlso = "--gtest_also_run_disabled_tests";
  char* argv[] = {strBinary.data(), strFilter.data(), strAlso.data(), nullptr};
  std::vector<std::string> vecEnvironment =
      platform::EnvironmentWith({std::string(kMachineFolderVar) + "=" + platform::MachineAppSupportDir()});
  return posix_spawn(&rPid, strBinary.c_str(), pActions, nullptr, argv,
                     platform::EnvironmentPointers(vecEnvironment).data());
}

bool WaitForSuccess(pid_t pid) {
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace velmora_test
