// A program run as a child that the caller owns and ends, for programs that run beside the
// caller (a server that serves until its input closes) or once to the end (a builder whose
// output the caller reads). The program is looked for on PATH when its name has no slash.
// The child's standard input is a pipe the caller holds (or a file, or nothing), its output
// and errors go to files, and it gets no other descriptor of the caller. It runs with the
// caller's environment, some variables set otherwise when asked (Setup). One thread uses an
// object at a time.
#pragma once

#include <chrono>
#include <functional>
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

    // The open flags of the output and error files.
    int OutputFileFlags() const;
  };

  // What the child runs with besides its streams.
  struct Setup {
    // "NAME=value": in place of the caller's variables of those names, or added.
    std::vector<std::string> vecSettings;
  };

  // The running child, or null with the system error in nError.
  static std::unique_ptr<CChildProgram> Start(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                              const Streams& rStreams, int& nError);
  static std::unique_ptr<CChildProgram> Start(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                              const Streams& rStreams, const Setup& rSetup, int& nError);
  // Makes the child, with nInputRead as its standard input when the streams ask for a pipe
  // (else -1); 0 with its process ID in rnPid, or a system error.
  using MakeChild = std::function<int(int nInputRead, int& rnPid)>;
  // Starts a child that fnMake makes another way (a fork of the caller's own, for what
  // posix_spawn cannot set up), with the input pipe the streams ask for: the object waits
  // for it, ends and collects it as one that Start made.
  static std::unique_ptr<CChildProgram> StartMadeBy(const Streams& rStreams, const MakeChild& fnMake, int& nError);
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

// This process's environment with the "NAME=value" settings in place of the variables of
// those names (or added), as a child gets it.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& vecSettings);
// The pointers to the texts, ending in a null pointer, as exec and posix_spawn take them.
std::vector<char*> EnvironmentPointers(std::vector<std::string>& vecEnvironment);
// The same for a program's name followed by its arguments, kept in rVecArgv for as long as
// the pointers are used.
std::vector<char*> ArgumentPointers(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                    std::vector<std::string>& rVecArgv);

}  // namespace platform
