#include "tests/support/helper_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/app_support.h"
#include "platform/child_program.h"
#include "platform/test_ports.h"

namespace velmora_test {

namespace {

const bool g_bTestSettingsTakenOver = TakeOverTestSettings();

// Writes the text to a file of /proc with one system call, as a forked child may.
bool WriteProcFile(const char* szPath, const char* szText) {
  const int fd = open(szPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t nLength = static_cast<ssize_t>(std::strlen(szText));
  const bool bWritten = write(fd, szText, static_cast<size_t>(nLength)) == nLength;
  const int nError = errno;
  close(fd);
  errno = nError;
  return bWritten;
}

// The command line and environment of a run of the helper test szTest, alive as long as the
// object: the binary CTest names (VELMORA_TEST_BINARY), else this process's own, with only
// that test selected and the machine-wide folder handed down.
class HelperCommand {
 public:
  HelperCommand(const char* szTest, std::vector<std::string> vecSettings) {
    const char* szBinary = std::getenv("VELMORA_TEST_BINARY");
    m_vecArguments = {szBinary != nullptr ? szBinary : "/proc/self/exe", std::string("--gtest_filter=") + szTest,
                      "--gtest_also_run_disabled_tests"};
    for (std::string& strArgument : m_vecArguments) m_vecArgv.push_back(strArgument.data());
    m_vecArgv.push_back(nullptr);
    // Built in its place: GCC 12 (-O2 and up) warns that moving a temporary string built
    // with + into the vector reads past the temporary's short-string buffer.
    vecSettings.emplace_back(kMachineFolderVar).append("=").append(platform::MachineAppSupportDir());
    m_vecEnvironment = platform::EnvironmentWith(vecSettings);
    m_vecEnvp = platform::EnvironmentPointers(m_vecEnvironment);
  }
  HelperCommand(const HelperCommand&) = delete;
  HelperCommand& operator=(const HelperCommand&) = delete;
  char* const* Argv() { return m_vecArgv.data(); }
  char* const* Envp() { return m_vecEnvp.data(); }

 private:
  std::vector<std::string> m_vecArguments;
  std::vector<char*> m_vecArgv;
  std::vector<std::string> m_vecEnvironment;
  std::vector<char*> m_vecEnvp;
};

}  // namespace

bool TakeOverTestSettings() {
  const char* szFolder = std::getenv(kMachineFolderVar);
  if (szFolder != nullptr) platform::SetMachineAppSupportDirForTesting(szFolder);
  const char* szPort = std::getenv(kLibrarianPortVar);
  if (szPort != nullptr) platform::SetLibrarianPortForTesting(std::atoi(szPort));
  return true;
}

int SpawnHelperTest(const char* szTest, const posix_spawn_file_actions_t* pActions, pid_t& rPid) {
  HelperCommand command(szTest, {});
  return posix_spawn(&rPid, command.Argv()[0], pActions, nullptr, command.Argv(), command.Envp());
}

int SpawnHelperTestWithMountRights(const char* szTest, const std::vector<std::string>& vecSettings, pid_t& rPid,
                                   std::string& rstrNoNamespace) {
  HelperCommand command(szTest, vecSettings);
  // In the user namespace the helper is root, mapped to this process's user and group.
  char szUidMap[32];
  char szGidMap[32];
  std::snprintf(szUidMap, sizeof szUidMap, "0 %u 1", static_cast<unsigned>(geteuid()));
  std::snprintf(szGidMap, sizeof szGidMap, "0 %u 1", static_cast<unsigned>(getegid()));
  // The child reports through the pipe why it made no namespace; an exec closes it unused.
  int aReport[2] = {-1, -1};
  if (pipe2(aReport, O_CLOEXEC) != 0) return errno;
  rPid = fork();
  if (rPid == 0) {
    // Only system calls from here to exec: this process may have other threads.
    int aErrors[2] = {0, 0};  // of the plain mount namespace, of the user namespace
    if (unshare(CLONE_NEWNS) != 0) {
      aErrors[0] = errno;
      const bool bUserNamespace = unshare(CLONE_NEWUSER) == 0 && WriteProcFile("/proc/self/setgroups", "deny") &&
                                  WriteProcFile("/proc/self/uid_map", szUidMap) &&
                                  WriteProcFile("/proc/self/gid_map", szGidMap);
      if (!bUserNamespace) {
        aErrors[1] = errno;
        (void)!write(aReport[1], aErrors, sizeof aErrors);
        _exit(127);
      }
    }
    execve(command.Argv()[0], command.Argv(), command.Envp());
    _exit(127);
  }
  const int nForkError = rPid < 0 ? errno : 0;
  close(aReport[1]);
  int aErrors[2] = {0, 0};
  ssize_t nRead = -1;
  do {
    nRead = read(aReport[0], aErrors, sizeof aErrors);
  } while (nRead < 0 && errno == EINTR);
  close(aReport[0]);
  if (nForkError != 0) return nForkError;
  if (nRead != static_cast<ssize_t>(sizeof aErrors)) return 0;
  WaitForSuccess(rPid);
  rPid = -1;
  rstrNoNamespace = std::string("no mount namespace for this user (") + std::strerror(aErrors[0]) +
                    ") and no user namespace either (" + std::strerror(aErrors[1]) + ")";
  return aErrors[1] != 0 ? aErrors[1] : EPERM;
}

bool WaitForSuccess(pid_t pid) {
  int nStatus = 0;
  if (waitpid(pid, &nStatus, 0) != pid) return false;
  return WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
}

}  // namespace velmora_test
