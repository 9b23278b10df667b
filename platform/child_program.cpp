/*
 * Starts a child process with chosen standard streams and environment, then waits for it, ends it
 * and collects its status. The Start overloads lead to StartMadeBy, which makes the input pipe,
 * has a callback create the child and wraps the result in an object that owns the process and the
 * pipe's write end. Stop, Kill and the destructor all collect through WaitForExit, which keeps the
 * status in m_exitStatus because a child can be collected only once. The environment and argument
 * helpers return pointers into strings that the caller must keep alive.
 */
#include "platform/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// A child that exits with 3 gives 3; one ended by SIGKILL (9) gives 137.
int ExitStatusOf(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

// posix_spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
 public:
  // Both results are kept so that the destructor releases only what was set up, even when one of
  // the two calls fails.
  SpawnSetup() {
    m_nActions = posix_spawn_file_actions_init(&m_actions);
    m_nAttr = posix_spawnattr_init(&m_attr);
  }
  ~SpawnSetup() {
    if (m_nActions == 0) posix_spawn_file_actions_destroy(&m_actions);
    if (m_nAttr == 0) posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  int Init() const { return m_nActions != 0 ? m_nActions : m_nAttr; }
  posix_spawn_file_actions_t* Actions() { return &m_actions; }
  posix_spawnattr_t* Attr() { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions;
  posix_spawnattr_t m_attr;
  int m_nActions;
  int m_nAttr;
};

// The file actions run in the child in the order they are added. Closing from descriptor 3 up must
// stay last, since it would otherwise close nInputRead before it is copied to standard input. rPid
// is set only on success.
int Spawn(const std::string& strProgram, const std::vector<std::string>& vecArgs,
          const CChildProgram::Streams& rStreams, const CChildProgram::Setup& rSetup, int nInputRead, int& rPid) {
  SpawnSetup setup;
  if (setup.Init() != 0) return setup.Init();
  int nError = 0;
  if (nInputRead >= 0) {
    nError = posix_spawn_file_actions_adddup2(setup.Actions(), nInputRead, STDIN_FILENO);
  } else {
    const char* szInput = rStreams.strInputFile.empty() ? "/dev/null" : rStreams.strInputFile.c_str();
    nError = posix_spawn_file_actions_addopen(setup.Actions(), STDIN_FILENO, szInput, O_RDONLY, 0);
  }
  if (nError == 0 && !rStreams.strOutputFile.empty())
    nError = posix_spawn_file_actions_addopen(setup.Actions(), STDOUT_FILENO, rStreams.strOutputFile.c_str(),
                                              rStreams.OutputFileFlags(), 0644);
  if (nError == 0 && !rStreams.strErrorFile.empty()) {
    // One file for both streams is opened once and shared. Two separate opens would each keep
    // their own offset, and without O_APPEND output and errors would overwrite each other.
    nError = rStreams.strErrorFile == rStreams.strOutputFile
                 ? posix_spawn_file_actions_adddup2(setup.Actions(), STDOUT_FILENO, STDERR_FILENO)
                 : posix_spawn_file_actions_addopen(setup.Actions(), STDERR_FILENO, rStreams.strErrorFile.c_str(),
                                                    rStreams.OutputFileFlags(), 0644);
  }
  // Only the standard streams pass to the child.
  if (nError == 0) nError = posix_spawn_file_actions_addclosefrom_np(setup.Actions(), 3);
  if (nError != 0) return nError;

  // The child would otherwise inherit this thread's blocked signals, and a blocked SIGTERM would
  // leave Stop waiting until SIGKILL.
  sigset_t setEmpty;
  sigemptyset(&setEmpty);
  posix_spawnattr_setsigmask(setup.Attr(), &setEmpty);
  posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGMASK);

  // vecArgv and vecEnvironment own the texts that the pointer arrays refer to, so both must live
  // until posix_spawnp returns.
  std::vector<std::string> vecArgv;
  const std::vector<char*> vecArgp = ArgumentPointers(strProgram, vecArgs, vecArgv);
  std::vector<std::string> vecEnvironment = EnvironmentWith(rSetup.vecSettings);
  pid_t pid = -1;
  nError = posix_spawnp(&pid, strProgram.c_str(), setup.Actions(), setup.Attr(), vecArgp.data(),
                        EnvironmentPointers(vecEnvironment).data());
  if (nError == 0) rPid = pid;
  return nError;
}

}  // namespace

int CChildProgram::Streams::OutputFileFlags() const {
  return O_WRONLY | O_CREAT | (bTruncateFiles ? O_TRUNC : O_APPEND);
}

std::unique_ptr<CChildProgram> CChildProgram::Start(const std::string& strProgram,
                                                    const std::vector<std::string>& vecArgs, const Streams& rStreams,
                                                    int& nError) {
  return Start(strProgram, vecArgs, rStreams, Setup(), nError);
}

std::unique_ptr<CChildProgram> CChildProgram::Start(const std::string& strProgram,
                                                    const std::vector<std::string>& vecArgs, const Streams& rStreams,
                                                    const Setup& rSetup, int& nError) {
  // The lambda captures by reference, which holds because StartMadeBy calls it before returning.
  return StartMadeBy(
      rStreams,
      [&](int nInputRead, int& rnPid) { return Spawn(strProgram, vecArgs, rStreams, rSetup, nInputRead, rnPid); },
      nError);
}

std::unique_ptr<CChildProgram> CChildProgram::StartMadeBy(const Streams& rStreams, const MakeChild& fnMake,
                                                          int& nError) {
  int aPipe[2] = {-1, -1};
  // Close-on-exec keeps the write end out of other programs started meanwhile. A copy held there
  // would keep this child from seeing the end of its input after CloseInput.
  if (rStreams.bInputPipe && pipe2(aPipe, O_CLOEXEC) != 0) {
    nError = errno;
    return nullptr;
  }
  int nPid = -1;
  nError = fnMake(aPipe[0], nPid);
  // Only the child should hold the read end; with a copy open here, writing to a child that has
  // ended would not fail.
  if (aPipe[0] >= 0) close(aPipe[0]);
  if (nError != 0) {
    if (aPipe[1] >= 0) close(aPipe[1]);
    return nullptr;
  }
  // The object takes over the write end, or -1 when no pipe was asked for.
  return std::unique_ptr<CChildProgram>(new CChildProgram(nPid, aPipe[1]));
}

// Returns at once for a child already collected; one that ignores both its closed input and
// SIGTERM holds the caller for about ten seconds before SIGKILL.
CChildProgram::~CChildProgram() { Stop(std::chrono::seconds(5)); }

void CChildProgram::CloseInput() {
  if (m_nInput >= 0) close(m_nInput);
  // Makes a second call harmless: the number may by then belong to another open file.
  m_nInput = -1;
}

// Polls every 10 ms. The child is checked before the clock, so a bound of 0 still collects one
// that has already ended, and later calls return the kept status.
std::optional<int> CChildProgram::WaitForExit(std::chrono::milliseconds tdBound) {
  const auto tpEnd = Clock::now() + tdBound;
  while (!m_exitStatus) {
    int nStatus = 0;
    const pid_t pid = waitpid(m_nPid, &nStatus, WNOHANG);
    if (pid == m_nPid) {
      m_exitStatus = ExitStatusOf(nStatus);
    } else if (pid < 0 && errno != EINTR) {
      m_exitStatus = -1;  // not ours to collect any more
    } else if (Clock::now() >= tpEnd) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return m_exitStatus;
}

int CChildProgram::Stop(std::chrono::milliseconds tdBound) {
  CloseInput();
  if (std::optional<int> status = WaitForExit(tdBound)) return *status;
  // Reached only while the child is uncollected, so its process ID cannot have passed to another
  // process.
  kill(m_nPid, SIGTERM);
  if (std::optional<int> status = WaitForExit(tdBound)) return *status;
  kill(m_nPid, SIGKILL);
  return WaitForExit(std::chrono::hours(1)).value_or(-1);
}

int CChildProgram::Kill() {
  // Once the child is collected its ID may be reused, and the signal could hit a stranger.
  if (!m_exitStatus) kill(m_nPid, SIGKILL);
  return WaitForExit(std::chrono::hours(1)).value_or(-1);
}

int RunProgram(const std::string& strProgram, const std::vector<std::string>& vecArgs,
               const CChildProgram::Streams& rStreams, int& nError) {
  CChildProgram::Streams objStreams = rStreams;
  // Nobody would close the pipe during the wait below, so a child reading to the end of its input
  // would never finish.
  objStreams.bInputPipe = false;
  std::unique_ptr<CChildProgram> pChild = CChildProgram::Start(strProgram, vecArgs, objStreams, nError);
  if (!pChild) return nError == ENOENT || nError == EACCES ? 127 : -1;
  return pChild->WaitForExit(std::chrono::hours(24)).value_or(-1);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& vecSettings) {
  std::vector<std::string> vecEnvironment;
  for (char** pp = environ; *pp != nullptr; ++pp) {
    const std::string strVariable = *pp;
    const size_t nEquals = strVariable.find('=');
    // The name keeps its '=', so a setting "PATH=/bin" replaces "PATH=..." but not "PATHEXT=...".
    // An entry without '=' gets an empty name and is passed on unchanged.
    const std::string strName = strVariable.substr(0, nEquals == std::string::npos ? 0 : nEquals + 1);
    bool bReplaced = false;
    for (const std::string& strSetting : vecSettings)
      bReplaced = bReplaced || (!strName.empty() && strSetting.rfind(strName, 0) == 0);
    if (!bReplaced) vecEnvironment.push_back(strVariable);
  }
  vecEnvironment.insert(vecEnvironment.end(), vecSettings.begin(), vecSettings.end());
  return vecEnvironment;
}

// The pointers lead into the strings' own buffers: changing a string or growing the vector
// afterwards can leave them dangling.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& vecEnvironment) {
  std::vector<char*> vecPointers;
  for (std::string& strVariable : vecEnvironment) vecPointers.push_back(strVariable.data());
  vecPointers.push_back(nullptr);
  return vecPointers;
}

// rVecArgv is appended to, so it must come in empty for the program's name to be the first
// argument.
std::vector<char*> ArgumentPointers(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                    std::vector<std::string>& rVecArgv) {
  rVecArgv.push_back(strProgram);
  rVecArgv.insert(rVecArgv.end(), vecArgs.begin(), vecArgs.end());
  return EnvironmentPointers(rVecArgv);
}

}  // namespace platform
