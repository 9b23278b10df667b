#include "tests/support/child_limits.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace velmora_test {

namespace {

using platform::CChildProgram;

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
    const int nFlags = rStreams.OutputFileFlags() | O_CLOEXEC;
    if (!rStreams.strOutputFile.empty()) m_nOutput = open(rStreams.strOutputFile.c_str(), nFlags, 0644);
    if (rStreams.strErrorFile == rStreams.strOutputFile)
      m_nError = m_nOutput;
    else if (!rStreams.strErrorFile.empty())
      m_nOwnError = m_nError = open(rStreams.strErrorFile.c_str(), nFlags, 0644);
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

// In the forked child: becomes a user of its own for the thread limit. As root: the user
// given, with that id as its group and no supplementary group (root's would stay otherwise,
// and with them whatever they grant), set before the ids, which a user who is no longer
// root cannot change.
bool BecomeThreadUser(uid_t nUser) {
  if (geteuid() != 0) return unshare(CLONE_NEWUSER) == 0;
  return setgroups(0, nullptr) == 0 && setgid(nUser) == 0 && setuid(nUser) == 0;
}

// In the forked child: the limits; false when one cannot be applied.
bool ApplyLimits(const ChildLimits& rLimits) {
  if (rLimits.nOpenFiles) {
    rlimit objLimit{};
    if (getrlimit(RLIMIT_NOFILE, &objLimit) != 0) return false;
    objLimit.rlim_cur = static_cast<rlim_t>(*rLimits.nOpenFiles);
    if (setrlimit(RLIMIT_NOFILE, &objLimit) != 0) return false;
  }
  if (rLimits.nThreads) {
    // Root's threads are never limited: the child becomes a user of its own.
    const rlimit objLimit{static_cast<rlim_t>(*rLimits.nThreads), static_cast<rlim_t>(*rLimits.nThreads)};
    if (!BecomeThreadUser(rLimits.nThreadUser) || setrlimit(RLIMIT_NPROC, &objLimit) != 0) return false;
  }
  return true;
}

// A fork that makes only system calls until exec (the caller may have other threads). The
// child reports a failure before exec through a pipe that a good exec closes.
int ForkWithLimits(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                   const CChildProgram::Streams& rStreams, const ChildLimits& rLimits, int nInputRead, int& rPid) {
  const ChildStreams objStreams(rStreams, nInputRead);
  if (objStreams.OpenError() != 0) return objStreams.OpenError();
  const std::string strPath = ProgramPath(strProgram);
  std::vector<std::string> vecArgv;
  const std::vector<char*> vecArgp = platform::ArgumentPointers(strProgram, vecArgs, vecArgv);
  std::vector<std::string> vecEnvironment = platform::EnvironmentWith(rLimits.vecSettings);
  const std::vector<char*> vecEnvp = platform::EnvironmentPointers(vecEnvironment);
  int aReport[2] = {-1, -1};
  if (pipe2(aReport, O_CLOEXEC) != 0) return errno;
  const pid_t pid = fork();
  if (pid == 0) {
    sigset_t setEmpty;
    sigemptyset(&setEmpty);
    int nFailure = 0;
    if (!objStreams.TakeOver() || sigprocmask(SIG_SETMASK, &setEmpty, nullptr) != 0 || !ApplyLimits(rLimits) ||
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

std::unique_ptr<CChildProgram> StartChild(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                          const CChildProgram::Streams& rStreams, const ChildLimits& rLimits,
                                          int& nError) {
  if (!rLimits.nOpenFiles && !rLimits.nThreads)
    return CChildProgram::Start(strProgram, vecArgs, rStreams, CChildProgram::Setup{rLimits.vecSettings}, nError);
  return CChildProgram::StartMadeBy(
      rStreams,
      [&](int nInputRead, int& rnPid) {
        return ForkWithLimits(strProgram, vecArgs, rStreams, rLimits, nInputRead, rnPid);
      },
      nError);
}

}  // namespace velmora_test
