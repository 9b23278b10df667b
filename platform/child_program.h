// A program run as a child that the caller owns and ends, for programs that run beside the
// caller (a server that serves until its input closes, a service on a loopback port) or once
// to the end (a builder whose output the caller reads). The program is looked for on PATH
// when its name has no slash. The child's standard input is a pipe the caller holds (or a
// file, or nothing), its output and errors go to files, and it gets no other descriptor of
// the caller. It runs with the caller's environment, some variables set otherwise when
// asked, and may run under limits of its own (Setup). One thread uses an object at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class CChildProgram {
 public:
  struct Streams {
    bool bInputPipe = false;      // false: standard input reads strInputFile
    std::string strInputFile;     // empty: standard input reads nothing
    std::string strOutputFile;    // empty: the caller's standard output
    std::string strErrorFile;     // empty: the caller's standard error; may equal the output file
    bool bTruncateFiles = false;  // false: the files are added to
  };

  // What the child runs with besides its streams.
  struct Setup {
    // "NAME=value": in place of the caller's variables of those names, or added.
    std::vector<std::string> vecSettings;
    std::optional<uint64_t> nOpenFiles;  // the soft limit of open descriptors
    // The threads the child's user may run (RLIMIT_NPROC). The limit counts every thread of
    // the user, never the child's alone, so the child becomes a user of its own: as root the
    // user nThreadUser (who must be able to use the child's folders), otherwise the same user
    // in a user namespace of its own.
    std::optional<uint64_t> nThreads;
    uid_t nThreadUser = 0;
  };

  // Whether a child came to accept connections on its port (WaitUntilListening).
  enum class Listening { kListening, kEnded, kTimedOut };

  // The running child, or null with the system error in nError (a limit that could not be
  // applied is such an error too).
  static std::unique_ptr<CChildProgram> Start(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                              const Streams& rStreams, int& nError);
  static std::unique_ptr<CChildProgram> Start(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                              const Streams& rStreams, const Setup& rSetup, int& nError);
  // A service: waits until nothing accepts connections on the loopback port (a program that
  // held it is ending), starts the program and waits until it accepts connections there. A
  // child that ends first (it could not take the port) is started again. The child, or null
  // with the reason in strError once the bound has passed.
  static std::unique_ptr<CChildProgram> StartServing(const std::string& strProgram,
                                                     const std::vector<std::string>& vecArgs, const Streams& rStreams,
                                                     const Setup& rSetup, int nPort, std::chrono::milliseconds tdBound,
                                                     std::string& strError);
  // Ends the child as Stop(5 s) would.
  ~CChildProgram();
  CChildProgram(const CChildProgram&) = delete;
  CChildProgram& operator=(const CChildProgram&) = delete;

  int Pid() const { return m_nPid; }
  // Closes the child's input pipe (a program that serves until its input ends then stops).
  void CloseInput();
  // The exit status once the child has ended within the bound (a signal that ended it as
  // 128 + the signal's number), else nothing.
  std::optional<int> WaitForExit(std::chrono::milliseconds tdBound);
  // Closes its input, waits up to the bound, then sends SIGTERM and waits as long again,
  // then SIGKILL; the exit status.
  int Stop(std::chrono::milliseconds tdBound);
  // Ends the child at once (SIGKILL), wherever it is, and collects it; the exit status.
  int Kill();
  // Waits until a program accepts connections on the loopback port, or the child ends, or
  // the bound passes; looks every 10 ms.
  Listening WaitUntilListening(int nPort, std::chrono::milliseconds tdBound);

 private:
  CChildProgram(int nPid, int nInput) : m_nPid(nPid), m_nInput(nInput) {}
  int m_nPid;
  int m_nInput;
  std::optional<int> m_exitStatus;
};

// Runs the program to its end (with no input); its exit status, 127 when it could not run,
// or -1 with the system error in nError when no child could be made.
int RunProgram(const std::string& strProgram, const std::vector<std::string>& vecArgs,
               const CChildProgram::Streams& rStreams, int& nError);

// True when a program accepts connections on the loopback port (127.0.0.1). A plain
// connection tells, where binding a probe socket would hold the port for a moment after it
// closes and could take it from a program that is starting.
bool LoopbackPortListens(int nPort);

// This process's environment with the "NAME=value" settings in place of the variables of
// those names (or added), as a child gets it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& vecSettings);
// The pointers to the texts, ending in a null pointer, as exec and posix_spawn take them.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& vecEnvironment);

}  // namespace platform
