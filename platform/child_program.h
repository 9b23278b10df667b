// A program run as a child that the caller owns and ends, for programs that run beside the
// caller (a server that serves until its input closes) or once to the end (a builder whose
// output the caller reads). The program is looked for on PATH when its name has no slash.
// The child's standard input is a pipe the caller holds (or a file, or nothing), its output
// and errors go to files, and it gets no other descriptor of the caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class CChildProgram {
 public:
  struct Streams {
    bool bInputPipe = false;    // false: standard input reads strInputFile
    std::string strInputFile;   // empty: standard input reads nothing
    std::string strOutputFile;  // empty: the caller's standard output
    std::string strErrorFile;   // empty: the caller's standard error; may equal the output file
  };

  // The running child, or null with the system error in nError.
  static std::unique_ptr<CChildProgram> Start(const std::string& strProgram, const std::vector<std::string>& vecArgs,
                                              const Streams& rStreams, int& nError);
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

}  // namespace platform
