#include "tests/support/helper_process.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace velmora_test {

int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid) {
  const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
  std::string strBinary = szBinary != nullptr ? szBinary : "/proc/self/exe";
  std::string strFilter = std::string("--gtest_filter=") + szTest;
  std::string strAlso = "--gtest_also_run_disabled_tests";
  char* argv[] = {strBinary.data(), strFilter.data(), strAlso.data(), nullptr};
  return posix_spawn(&rPid, strBinary.c_str(), pActions, nullptr, argv, environ);
}

bool WaitForSuccess(pid_t pid) {
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace velmora_test
