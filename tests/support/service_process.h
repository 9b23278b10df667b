// One run of a program the tests start as a child process (the librarian service), its
// standard output and error in a log file, with this process's environment (some variables
// set otherwise when asked).
// Killed (SIGKILL) and reaped when the object goes, unless it ended before. One test thread
// uses an object.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/helper_process.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class ServiceProcess {
 public:
  // vecSettings: "NAME=value" settings that the child's environment has in place of this
  // process's variables of those names.
  ServiceProcess(const char* szProgram, const std::filesystem::path& log,
                 const std::vector<std::string>& vecSettings = {})
      : m_log(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string strProgram = szProgram;
    char* argv[] = {strProgram.data(), nullptr};
    std::vector<std::string> vecEnvironment = EnvironmentWith(vecSettings);
    if (posix_spawn(&m_pid, szProgram, &actions, nullptr, argv, EnvironmentPointers(vecEnvironment).data()) != 0)
      m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() { Kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  // The exit status once the program ended within the bound; nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds tdBound) {
    const auto end = std::chrono::steady_clock::now() + tdBound;
    while (!m_nStatus) {
      int nStatus = 0;
      const pid_t pid = waitpid(m_pid, &nStatus, WNOHANG);
      if (pid == m_pid) {
        m_nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 1000 + WTERMSIG(nStatus);
      } else if (std::chrono::steady_clock::now() > end) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return m_nStatus;
  }
  // Ends the program at once, wherever it is, and reaps it.
  void Kill() {
    if (m_pid > 0 && !m_nStatus) {
      kill(m_pid, SIGKILL);
      int nStatus = 0;
      waitpid(m_pid, &nStatus, 0);
      m_nStatus = 1000 + SIGKILL;
    }
  }
  std::string Log() const { return ReadFile(m_log); }

 private:
  std::filesystem::path m_log;
  pid_t m_pid = -1;
  std::optional<int> m_nStatus;
};

}  // namespace velmora_test
