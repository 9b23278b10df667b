#include "tests/support/helper_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/app_support.h"
#include "platform/test_ports.h"

extern char** environ;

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

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& vecSettings) {
  std::vector<std::string> vecEnvironment;
  for (char** pp = environ; *pp != nullptr; ++pp) {
    const std::string strVariable = *pp;
    const size_t nEquals = strVariable.find('=');
    const std::string strName = strVariable.substr(0, nEquals == std::string::npos ? 0 : nEquals + 1);
    bool bReplaced = false;
    for (const std::string& strSetting : vecSettings)
      bReplaced = bReplaced || (!strName.empty() && strSetting.rfind(strName, 0) == 0);
    if (!bReplaced) vecEnvironment.push_back(strVariable);
  }
  vecEnvironment.insert(vecEnvironment.end(), vecSettings.begin(), vecSettings.end());
  return vecEnvironment;
}

std::vector<char*> EnvironmentPointers(std::vector<std::string>& vecEnvironment) {
  std::vector<char*> vecPointers;
  for (std::string& strVariable : vecEnvironment) vecPointers.push_back(strVariable.data());
  vecPointers.push_back(nullptr);
  return vecPointers;
}

int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid) {
  const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
  std::string strBinary = szBinary != nullptr ? szBinary : "/proc/self/exe";
  std::string strFilter = std::string("--gtest_filter=") + szTest;
  std::string strAlso = "--gtest_also_run_disabled_tests";
  char* argv[] = {strBinary.data(), strFilter.data(), strAlso.data(), nullptr};
  std::vector<std::string> vecEnvironment =
      EnvironmentWith({std::string(kMachineFolderVar) + "=" + platform::MachineAppSupportDir()});
  return posix_spawn(&rPid, strBinary.c_str(), pActions, nullptr, argv, EnvironmentPointers(vecEnvironment).data());
}

bool WaitForSuccess(pid_t pid) {
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace velmora_test
