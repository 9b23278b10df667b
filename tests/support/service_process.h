// One run of a program the tests start as a child process (the librarian service), its
// standard output and error in a log file. Killed (SIGKILL) and reaped when the object
// goes, unless it ended before. One test thread uses an object.
//
// The child may be started under limits of its own (ChildLimits): open descriptors, and
// threads. A thread limit must count the child's threads alone, never the other processes
// of the user running the tests: the child then runs under a user of its own (as root: the
// user id given, which must be able to use the test's folders) or in a user namespace of
// its own (otherwise).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace velmora_test {

struct ChildLimits {
  std::optional<rlim_t> nOpenFiles;  // the soft limit of open descriptors
  std::optional<rlim_t> nThreads;    // the threads the child's user may run (RLIMIT_NPROC)
  uid_t nThreadUser = 0;             // as root: the user the thread-limited child runs as
};

class ServiceProcess {
 public:
  // Starts the program under the limits; Started() is false when one of them could not be
  // applied or the program could not be started.
  ServiceProcess(const char* szProgram, const std::filesystem::path& log, const ChildLimits& limits) : m_log(log) {
    std::string strProgram = szProgram;
    char* argv[] = {strProgram.data(), nullptr};
    const int nLog = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int aReport[2] = {-1, -1};  // the child writes a failure before exec; a good exec closes it
    if (nLog < 0 || pipe2(aReport, O_CLOEXEC) != 0) {
      if (nLog >= 0) close(nLog);
      return;
    }
    // Only system calls between fork and exec: the test process has other threads.
    m_pid = fork();
    if (m_pid == 0) {
      const char cFailed = 1;
      const int nNull = open("/dev/null", O_RDONLY);
      bool bOk = nNull >= 0 && dup2(nNull, 0) >= 0 && dup2(nLog, 1) >= 0 && dup2(nLog, 2) >= 0;
      if (bOk && limits.nOpenFiles) {
        rlimit objLimit{};
        getrlimit(RLIMIT_NOFILE, &objLimit);
        objLimit.rlim_cur = *limits.nOpenFiles;
        bOk = setrlimit(RLIMIT_NOFILE, &objLimit) == 0;
      }
      if (bOk && limits.nThreads) {
        // Root's threads are never limited: the child becomes a user of its own.
        if (geteuid() == 0)
          bOk = setgid(limits.nThreadUser) == 0 && setuid(limits.nThreadUser) == 0;
        else
          bOk = unshare(CLONE_NEWUSER) == 0;
        const rlimit objLimit{*limits.nThreads, *limits.nThreads};
        bOk = bOk && setrlimit(RLIMIT_NPROC, &objLimit) == 0;
      }
      if (bOk) execve(argv[0], argv, environ);
      (void)!write(aReport[1], &cFailed, 1);
      _exit(127);
    }
    close(nLog);
    close(aReport[1]);
    char cReport = 0;
    ssize_t nRead = -1;
    do {
      nRead = read(aReport[0], &cReport, 1);
    } while (nRead < 0 && errno == EINTR);
    close(aReport[0]);
    if (m_pid > 0 && nRead != 0) {
      int nStatus = 0;
      waitpid(m_pid, &nStatus, 0);
      m_pid = -1;
    }
  }

  ServiceProcess(const char* szProgram, const std::filesystem::path& log) : m_log(log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string strProgram = szProgram;
    char* argv[] = {strProgram.data(), nullptr};
    if (posix_spawn(&m_pid, szProgram, &actions, nullptr, argv, environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServiceProcess() { Kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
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
