#include "platform/child_program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

int ExitStatusOf(int nStatus) {
  if (WIFEXITED(nStatus)) return WEXITSTATUS(nStatus);
  if (WIFSIGNALED(nStatus)) return 128 + WTERMSIG(nStatus);
  return -1;
}

// posix_spawn's file actions and attributes, released however the start ends.
class SpawnSetup {
 public:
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

int FileFlags(const CChildProgram::Streams& rStreams) {
  return O_WRONLY | O_CREAT | (rStreams.bTruncateFiles ? O_TRUNC : O_APPEND);
}

std::vector<char*> ArgumentPointers(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                    std::vector<std::string>& rVecArgv) {
  rVecArgv.push_back(strProgram);
  rVecArgv.insert(rVecArgv.end(), vecArgs.begin(), vecArgs.end());
  return EnvironmentPointers(rVecArgv);
}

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
                                              FileFlags(rStreams), 0644);
  if (nError == 0 && !rStreams.strErrorFile.empty()) {
    nError = rStreams.strErrorFile == rStreams.strOutputFile
                 ? posix_spawn_file_actions_adddup2(setup.Actions(), STDOUT_FILENO, STDERR_FILENO)
                 : posix_spawn_file_actions_addopen(setup.Actions(), STDERR_FILENO, rStreams.strErrorFile.c_str(),
                                                    FileFlags(rStreams), 0644);
  }
  // Only the standard streams pass to the child.
  if (nError == 0) nError = posix_spawn_file_actions_addclosefrom_np(setup.Actions(), 3);
  if (nError != 0) return nError;

  sigset_t setEmpty;
  sigemptyset(&setEmpty);
  posix_spawnattr_setsigmask(setup.Attr(), &setEmpty);
  posix_spawnattr_setflags(setup.Attr(), POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> vecArgv;
  const std::vector<char*> vecArgp = ArgumentPointers(strProgram, vecArgs, vecArgv);
  std::vector<std::string> vecEnvironment = EnvironmentWith(rSetup.vecSettings);
  pid_t pid = -1;
  nError = posix_spawnp(&pid, strProgram.c_str(), setup.Actions(), setup.Attr(), vecArgp.data(),
                        EnvironmentPointers(vecEnvironment).data());
  if (nError == 0) rPid = pid;
  return nError;
}

// The program's path as exec takes it: a name without a slash is looked for on PATH (before
// a fork, since the child may only make system calls).
std::string ProgramPath(const std::string& strProgram) {
  if (strProgram.find('/') != std::string::npos) return strProgram;
  const char* szPath = std::getenv("PATH");
  const std::string strPath = szPath != nullptr ? szPath : "/usr/local/bin:/usr/bin:/bin";
  for (size_t nStart = 0; nStart <= strPath.size();) {
    const size_t nEnd = std::min(strPath.find(':', nStart), strPath.size());
    const std::string strDir = nEnd > nStart ? strPath.substr(nStart, nEnd - nStart) : ".";
    const std::string strCandidate = strDir + "/" + strProgram;
    if (access(strCandidate.c_str(), X_OK) == 0) return strCandidate;
    nStart = nEnd + 1;
  }
  return strProgram;
}

// The descriptors a forked child takes as its standard streams; closed when this goes.
class ChildStreams {
 public:
  ChildStreams(const CChildProgram::Streams& rStreams, int nInputRead) : m_nInput(nInputRead) {
    if (m_nInput < 0) m_nInput = m_nOwnInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!rStreams.strOutputFile.empty())
      m_nOutput = open(rStreams.strOutputFile.c_str(), FileFlags(rStreams) | O_CLOEXEC, 0644);
    if (rStreams.strErrorFile == rStreams.strOutputFile)
      m_nError = m_nOutput;
    else if (!rStreams.strErrorFile.empty())
      m_nOwnError = m_nError = open(rStreams.strErrorFile.c_str(), FileFlags(rStreams) | O_CLOEXEC, 0644);
    m_nOpenError = (m_nInput < 0 || (!rStreams.strOutputFile.empty() && m_nOutput < 0) ||
                    (!rStreams.strErrorFile.empty() && m_nError < 0))
                       ? errno
                       : 0;
  }
  ~ChildStreams() {
    for (int nFd : {m_nOwnInput, m_nOutput, m_nOwnError})
      if (nFd >= 0) close(nFd);
  }
  ChildStreams(const ChildStreams&) = delete;
  ChildStreams& operator=(const ChildStreams&) = delete;
  int OpenError() const { return m_nOpenError; }
  // In the child: the descriptors become its standard streams.
  bool TakeOver() const {
    return dup2(m_nInput, STDIN_FILENO) >= 0 && (m_nOutput < 0 || dup2(m_nOutput, STDOUT_FILENO) >= 0) &&
           (m_nError < 0 || dup2(m_nError, STDERR_FILENO) >= 0);
  }

 private:
  int m_nInput;
  int m_nOwnInput = -1;
  int m_nOutput = -1;
  int m_nError = -1;
  int m_nOwnError = -1;
  int m_nOpenError = 0;
};

// In the forked child: the limits of the setup; false when one cannot be applied.
bool ApplyLimits(const CChildProgram::Setup& rSetup) {
  if (rSetup.nOpenFiles) {
    rlimit objLimit{};
    if (getrlimit(RLIMIT_NOFILE, &objLimit) != 0) return false;
    objLimit.rlim_cur = static_cast<rlim_t>(*rSetup.nOpenFiles);
    if (setrlimit(RLIMIT_NOFILE, &objLimit) != 0) return false;
  }
  if (rSetup.nThreads) {
    // Root's threads are never limited: the child becomes a user of its own.
    const bool bOwnUser = geteuid() == 0 ? setgid(rSetup.nThreadUser) == 0 && setuid(rSetup.nThreadUser) == 0
                                         : unshare(CLONE_NEWUSER) == 0;
    const rlimit objLimit{static_cast<rlim_t>(*rSetup.nThreads), static_cast<rlim_t>(*rSetup.nThreads)};
    if (!bOwnUser || setrlimit(RLIMIT_NPROC, &objLimit) != 0) return false;
  }
  return true;
}

// A child under limits: posix_spawn cannot set them, so a fork that makes only system calls
// until exec (the caller may have other threads). The child reports a failure before exec
// through a pipe that a good exec closes.
int ForkWithLimits(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                   const CChildProgram::Streams& rStreams, const CChildProgram::Setup& rSetup, int nInputRead,
                   int& rPid) {
  const ChildStreams objStreams(rStreams, nInputRead);
  if (objStreams.OpenError() != 0) return objStreams.OpenError();
  const std::string strPath = ProgramPath(strProgram);
  std::vector<std::string> vecArgv;
  const std::vector<char*> vecArgp = ArgumentPointers(strProgram, vecArgs, vecArgv);
  std::vector<std::string> vecEnvironment = EnvironmentWith(rSetup.vecSettings);
  const std::vector<char*> vecEnvp = EnvironmentPointers(vecEnvironment);
  int aReport[2] = {-1, -1};
  if (pipe2(aReport, O_CLOEXEC) != 0) return errno;
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t setEmpty;
    sigemptyset(&setEmpty);
    int nFailure = 0;
    if (!objStreams.TakeOver() || sigprocmask(SIG_SETMASK, &setEmpty, nullptr) != 0 || !ApplyLimits(rSetup) ||
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      nFailure = errno != 0 ? errno : EPERM;
    } else {
      execve(strPath.c_str(), vecArgp.data(), vecEnvp.data());
      nFailure = errno;
    }
    (void)!write(aReport[1], &nFailure, sizeof(nFailure));
    _exit(127);
  }
  const int nForkError = pid < 0 ? errno : 0;
  close(aReport[1]);
  int nFailure = 0;
  ssize_t nRead = -1;
  do {
    nRead = pid > 0 ? read(aReport[0], &nFailure, sizeof(nFailure)) : 0;
  } while (nRead < 0 && errno == EINTR);
  close(aReport[0]);
  if (pid < 0) return nForkError;
  if (nRead != 0) {
    waitpid(pid, nullptr, 0);
    return nFailure != 0 ? nFailure : EIO;
  }
  rPid = pid;
  return 0;
}

}  // namespace

std::unique_ptr<CChildProgram> CChildProgram::Start(const std::string& strProgram,
                                                    const std::vector<std::string>& vecArgs, const Streams& rStreams,
                                                    int& nError) {
  return Start(strProgram, vecArgs, rStreams, Setup(), nError);
}

std::unique_ptr<CChildProgram> CChildProgram::Start(const std::string& strProgram,
                                                    const std::vector<std::string>& vecArgs, const Streams& rStreams,
                                                    const Setup& rSetup, int& nError) {
  int aPipe[2] = {-1, -1};
  if (rStreams.bInputPipe && pipe2(aPipe, O_CLOEXEC) != 0) {
    nError = errno;
    return nullptr;
  }
  int nPid = -1;
  const bool bLimited = rSetup.nOpenFiles.has_value() || rSetup.nThreads.has_value();
  nError = bLimited ? ForkWithLimits(strProgram, vecArgs, rStreams, rSetup, aPipe[0], nPid)
                    : Spawn(strProgram, vecArgs, rStreams, rSetup, aPipe[0], nPid);
  if (aPipe[0] >= 0) close(aPipe[0]);
  if (nError != 0) {
    if (aPipe[1] >= 0) close(aPipe[1]);
    return nullptr;
  }
  return std::unique_ptr<CChildProgram>(new CChildProgram(nPid, aPipe[1]));
}

CChildProgram::~CChildProgram() { Stop(std::chrono::seconds(5)); }

void CChildProgram::CloseInput() {
  if (m_nInput >= 0) close(m_nInput);
  m_nInput = -1;
}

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
  kill(m_nPid, SIGTERM);
  if (std::optional<int> status = WaitForExit(tdBound)) return *status;
  kill(m_nPid, SIGKILL);
  return WaitForExit(std::chrono::hours(1)).value_or(-1);
}

int CChildProgram::Kill() {
  if (!m_exitStatus) kill(m_nPid, SIGKILL);
  return WaitForExit(std::chrono::hours(1)).value_or(-1);
}

CChildProgram::Listening CChildProgram::WaitUntilListening(int nPort, std::chrono::milliseconds tdBound) {
  const auto tpEnd = Clock::now() + tdBound;
  for (;;) {
    if (LoopbackPortListens(nPort)) return Listening::kListening;
    if (WaitForExit(std::chrono::milliseconds(0))) return Listening::kEnded;
    if (Clock::now() >= tpEnd) return Listening::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<CChildProgram> CChildProgram::StartServing(const std::string& strProgram,
                                                           const std::vector<std::string>& vecArgs,
                                                           const Streams& rStreams, const Setup& rSetup, int nPort,
                                                           std::chrono::milliseconds tdBound, std::string& strError) {
  const std::string strWhat = strProgram + " on port " + std::to_string(nPort);
  const auto tpEnd = Clock::now() + tdBound;
  std::optional<int> lastStatus;
  while (Clock::now() < tpEnd) {
    if (LoopbackPortListens(nPort)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int nError = 0;
    std::unique_ptr<CChildProgram> pChild = Start(strProgram, vecArgs, rStreams, rSetup, nError);
    if (!pChild) {
      strError = "cannot start " + strProgram + ": " + std::strerror(nError);
      return nullptr;
    }
    const auto tdLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - Clock::now());
    switch (pChild->WaitUntilListening(nPort, std::max(tdLeft, std::chrono::milliseconds(0)))) {
      case Listening::kListening:
        return pChild;
      case Listening::kEnded:
        lastStatus = pChild->WaitForExit(std::chrono::milliseconds(0));
        continue;
      case Listening::kTimedOut:
        pChild->Kill();
        if (!lastStatus) {
          strError = strWhat + " did not accept connections in time";
          return nullptr;
        }
        break;  // the last of runs that ended at their start
    }
  }
  strError = lastStatus ? strWhat + " ended at its start (status " + std::to_string(*lastStatus) +
                              "): is the port held by another program?"
                        : "port " + std::to_string(nPort) + " stayed held by another program";
  return nullptr;
}

int RunProgram(const std::string& strProgram, const std::vector<std::string>& vecArgs,
               const CChildProgram::Streams& rStreams, int& nError) {
  CChildProgram::Streams objStreams = rStreams;
  objStreams.bInputPipe = false;
  std::unique_ptr<CChildProgram> pChild = CChildProgram::Start(strProgram, vecArgs, objStreams, nError);
  if (!pChild) return nError == ENOENT || nError == EACCES ? 127 : -1;
  return pChild->WaitForExit(std::chrono::hours(24)).value_or(-1);
}

bool LoopbackPortListens(int nPort) {
  const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return false;
  sockaddr_in objAddress{};
  objAddress.sin_family = AF_INET;
  objAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  objAddress.sin_port = htons(static_cast<uint16_t>(nPort));
  const bool bListens = connect(nSocket, reinterpret_cast<const sockaddr*>(&objAddress), sizeof(objAddress)) == 0;
  close(nSocket);
  return bListens;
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

}  // namespace platform
