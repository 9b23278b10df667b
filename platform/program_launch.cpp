#include "platform/program_launch.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/console.h"
#include "platform/thread_start.h"

extern char** environ;

namespace platform {

namespace {

// Errors with which the system failed to make the child at all; any other error comes
// from the child's exec, after which the child has exited with 127 and been collected.
bool IsCreationError(int nError) { return nError == EAGAIN || nError == ENOMEM || nError == ENOSYS; }

class SpawnActions {
 public:
  SpawnActions() { m_nInit = posix_spawn_file_actions_init(&m_actions); }
  ~SpawnActions() {
    if (m_nInit == 0) posix_spawn_file_actions_destroy(&m_actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int Init() const { return m_nInit; }
  posix_spawn_file_actions_t* Get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
  int m_nInit;
};

}  // namespace

LaunchResult LaunchDetached(const std::string& strPath, const std::vector<std::string>& vecArgs, int& nError) {
  nError = 0;
  SpawnActions actions;
  if (actions.Init() != 0) {
    nError = actions.Init();
    return LaunchResult::kFailed;
  }
  // Only the standard streams pass to the child: descriptors the caller opened without
  // close-on-exec (sockets, lock files) must not outlive it in another program.
  nError = posix_spawn_file_actions_addclosefrom_np(actions.Get(), 3);
  if (nError != 0) return LaunchResult::kFailed;

  std::vector<std::string> vecArgv;
  vecArgv.reserve(vecArgs.size() + 1);
  vecArgv.push_back(strPath);
  vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
  std::vector<char*> vecArgp;
  for (std::string& str : vecArgv) vecArgp.push_back(str.data());
  vecArgp.push_back(nullptr);

  // The child starts with no signal blocked, whatever the calling thread had blocked.
  posix_spawnattr_t attr;
  nError = posix_spawnattr_init(&attr);
  if (nError != 0) return LaunchResult::kFailed;
  sigset_t setEmpty;
  sigemptyset(&setEmpty);
  posix_spawnattr_setsigmask(&attr, &setEmpty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  nError = posix_spawn(&pid, strPath.c_str(), actions.Get(), &attr, vecArgp.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (nError != 0) return IsCreationError(nError) ? LaunchResult::kFailed : LaunchResult::kExecFailed;

  std::thread threadReaper;
  std::string strError;
  if (StartThread(
          threadReaper,
          [pid] {
            int nStatus = 0;
            while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
            }
          },
          strError)) {
    threadReaper.detach();
  } else {
    // The child runs all the same; it stays a zombie until this process ends.
    ConsoleLog("Cannot start a thread to collect child " + std::to_string(pid) + ": " + strError);
  }
  return LaunchResult::kStarted;
}

}  // namespace platform
