/*
 * Starts a helper program with two pipes as its standard input and output, writes it
 * NUL-terminated texts, reads the reply to its end and turns that into a result. The order of
 * steps matters: the parent drops its copies of the child's pipe ends right after the spawn,
 * closes the request pipe before it reads, and collects the child before it judges the reply. Once
 * the child runs, every way out waits for it, so no zombie stays behind. The only state kept
 * between calls is the testing path, guarded by a mutex.
 */
#include "platform/credential_prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/program_paths.h"
#include "platform/wake_event.h"

extern char** environ;

namespace platform {

namespace {

constexpr const char* kPromptProgramName = "velmora_proxy_prompt";

std::mutex g_mutexProgram;
std::string g_strProgramForTesting;

// Sole owner of one descriptor, -1 meaning none. Copying is deleted because two owners would close
// the same number twice, the second time perhaps hitting a file opened since.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return m_fd; }
  void Reset(int fd) {
    Close();
    m_fd = fd;
  }
  void Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

std::string SystemError(const char* szWhat, int nError) { return std::string(szWhat) + ": " + std::strerror(nError); }

// A pipe may take only part of the data, so the loop goes on from nDone; an interrupted write is
// simply repeated.
bool WriteAll(int fd, const std::string& strData) {
  size_t nDone = 0;
  while (nDone < strData.size()) {
    const ssize_t nWritten = write(fd, strData.data() + nDone, strData.size() - nDone);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    nDone += static_cast<size_t>(nWritten);
  }
  return true;
}

enum class ReadResult { kRead, kFailed, kCancelled };

// Reads the descriptor to its end, unless the cancel event (may be null) comes first.
ReadResult ReadAll(int fd, const CWakeEvent* pCancel, std::string& strData) {
  // poll skips a negative descriptor and leaves its revents at 0, so without a cancel event the
  // second entry never fires.
  pollfd aWait[2] = {{fd, POLLIN, 0}, {pCancel != nullptr ? pCancel->Fd() : -1, POLLIN, 0}};
  char buffer[4096];
  for (;;) {
    if (poll(aWait, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kFailed;
    }
    // Tested before the data, so a cancel wins when both are ready.
    if ((aWait[1].revents & POLLIN) != 0) return ReadResult::kCancelled;
    // Any event counts, not just POLLIN: when the writer closes an empty pipe, poll may report
    // only POLLHUP, and the read then returns 0 for the end.
    if (aWait[0].revents == 0) continue;
    const ssize_t nRead = read(fd, buffer, sizeof(buffer));
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) return ReadResult::kFailed;
    if (nRead == 0) return ReadResult::kRead;
    strData.append(buffer, static_cast<size_t>(nRead));
  }
}

// Only a NUL completes a field, so bytes after the last one are dropped: "a\0\0b" gives "a" and an
// empty field, and a reply without a NUL gives none.
std::vector<std::string> SplitFields(const std::string& strData) {
  std::vector<std::string> vecFields;
  size_t nStart = 0;
  for (size_t nEnd = strData.find('\0'); nEnd != std::string::npos; nEnd = strData.find('\0', nStart)) {
    vecFields.push_back(strData.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return vecFields;
}

int WaitForChild(pid_t pid) {
  int nStatus = 0;
  while (waitpid(pid, &nStatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return nStatus;
}

// Ends a prompt nobody waits for any more. The program keeps nothing that a clean end would
// save (the caller stores what it answers), so it is killed; collected at once.
void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  WaitForChild(pid);
}

}  // namespace

std::string FindPromptProgram() {
  {
    // The path is copied into the return value before the lock is released, so a concurrent change
    // cannot disturb it.
    std::lock_guard<std::mutex> lock(g_mutexProgram);
    if (!g_strProgramForTesting.empty()) return g_strProgramForTesting;
  }
  std::vector<std::string> vecFolders;
  if (std::optional<std::string> exeDir = ExecutableDir()) vecFolders.push_back(*exeDir);
  vecFolders.push_back(MachineToolkitDir());
  if (std::optional<std::string> userDir = UserToolkitDir()) vecFolders.push_back(*userDir);
  for (const std::string& strFolder : vecFolders) {
    const std::filesystem::path candidate = std::filesystem::path(strFolder) / kPromptProgramName;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

void SetPromptProgramForTesting(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(g_mutexProgram);
  g_strProgramForTesting = strPath;
}

PromptResult PromptForCredentials(const CredentialPromptTexts& texts, CredentialPromptAnswer& rAnswer,
                                  std::string& strError, const CWakeEvent* pCancel) {
  const std::string strProgram = FindPromptProgram();
  if (strProgram.empty()) {
    // The messages are built in strError itself: GCC 12 (-O2 and up) warns that moving a
    // temporary string built with + into it reads past the temporary's short-string buffer.
    strError.assign("no ").append(kPromptProgramName).append(" program found");
    return PromptResult::kFailed;
  }

  int fdsIn[2];
  int fdsOut[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would hold back the end of file its reader waits for.
  if (pipe2(fdsIn, O_CLOEXEC) != 0) {
    strError = SystemError("pipe2", errno);
    return PromptResult::kFailed;
  }
  Descriptor inRead(fdsIn[0]);
  Descriptor inWrite(fdsIn[1]);
  if (pipe2(fdsOut, O_CLOEXEC) != 0) {
    strError = SystemError("pipe2", errno);
    return PromptResult::kFailed;
  }
  Descriptor outRead(fdsOut[0]);
  Descriptor outWrite(fdsOut[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.Get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
  // Runs after both dup2 actions, so the child keeps only descriptors 0 to 2, even where others
  // were opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string strArg0 = strProgram;
  char* argv[] = {strArg0.data(), nullptr};
  pid_t pid = -1;
  const int nSpawn = posix_spawn(&pid, strProgram.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  inRead.Close();
  // While the parent held this write end, ReadAll would never see the end of the reply.
  outWrite.Close();
  // posix_spawn returns its error number instead of setting errno.
  if (nSpawn != 0) {
    strError = SystemError(strProgram.c_str(), nSpawn);
    return PromptResult::kFailed;
  }

  std::string strRequest;
  for (const std::string* pField :
       {&texts.strHeader, &texts.strMessage, &texts.strDefaultButton, &texts.strAlternateButton, &texts.strCheckBox,
        &texts.strUsernameTitle, &texts.strPasswordTitle, &texts.strUsername}) {
    strRequest.append(pField->c_str());  // a field ends at its first NUL
    strRequest.push_back('\0');
  }
  // A program that exits without reading must not kill us with SIGPIPE.
  sigset_t setPipe;
  sigemptyset(&setPipe);
  sigaddset(&setPipe, SIGPIPE);
  sigset_t setOld;
  pthread_sigmask(SIG_BLOCK, &setPipe, &setOld);
  const bool bWritten = WriteAll(inWrite.Get(), strRequest);
  timespec noWait = {0, 0};
  // The blocked signal from a failed write stays pending; it is taken here, without waiting, since
  // restoring the old mask would otherwise deliver it.
  while (sigtimedwait(&setPipe, nullptr, &noWait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &setOld, nullptr);
  inWrite.Close();

  std::string strReply;
  const ReadResult eRead = ReadAll(outRead.Get(), pCancel, strReply);
  outRead.Close();
  if (eRead == ReadResult::kCancelled) {
    EndChild(pid);
    return PromptResult::kCancelled;
  }
  const bool bRead = eRead == ReadResult::kRead;
  // The reply has ended or failed by now, so this waits only for the program's exit.
  const int nStatus = WaitForChild(pid);

  const std::vector<std::string> vecFields = SplitFields(strReply);
  if (!bRead || vecFields.empty()) {
    strError.assign(kPromptProgramName)
        .append(" gave no answer (")
        .append(bWritten ? "" : "texts not taken, ")
        .append("exit status ")
        .append(std::to_string(WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1))
        .append(")");
    return PromptResult::kFailed;
  }
  if (vecFields[0] == "CANCEL") return PromptResult::kCancelled;
  // A full login is exactly four fields: "LOGIN\0" "1\0" "ann\0" "pw\0" splits into LOGIN, 1, ann,
  // pw. An empty password still counts as a field.
  if (vecFields[0] != "LOGIN" || vecFields.size() != 4) {
    strError.assign(kPromptProgramName).append(" gave an unreadable answer");
    return PromptResult::kFailed;
  }
  rAnswer.bRemember = vecFields[1] == "1";
  rAnswer.strUsername = vecFields[2];
  rAnswer.strPassword = vecFields[3];
  return PromptResult::kLogIn;
}

}  // namespace platform
