// One run of a program the tests start as a child process (the librarian service), its
// standard output and error in a log file, with this process's environment (some variables
// set otherwise when asked). Killed (SIGKILL) and reaped when the object goes, unless it
// ended before. One test thread uses an object. Starting under limits and waiting for the
// port are child_limits.h's and serving_child.h's.
//
// The child may be started under limits of its own (ChildLimits): open descriptors, and
// threads. A thread limit must count the child's threads alone, never the other processes
// of the user running the tests: the child then runs under a user of its own (as root: the
// user id given, which must be able to use the test's folders) or in a user namespace of
// its own (otherwise).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_program.h"
#include "tests/support/child_limits.h"
#include "tests/support/hang_bound.h"
#include "tests/support/serving_child.h"
#include "tests/support/temp_dir.h"

namespace velmora_test {

class ServiceProcess {
 public:
  // Starts the program with the settings and limits; Started() is false when one of the
  // limits could not be applied or the program could not be started.
  ServiceProcess(const char* szProgram, const std::filesystem::path& log, const ChildLimits& limits) : m_log(log) {
    int nError = 0;
    m_spChild = StartChild(szProgram, {}, LogStreams(log), limits, nError);
  }
  ServiceProcess(const char* szProgram, const std::filesystem::path& log,
                 const std::vector<std::string>& vecSettings = {})
      : ServiceProcess(szProgram, log, ChildLimits{vecSettings, {}, {}, 0}) {}
  ~ServiceProcess() { Kill(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the program as a service on the loopback port and waits until it accepts
  // connections there (see velmora_test::StartServing); Started() is false, with
  // the reason in Error(), when it did not within the bound.
  static std::unique_ptr<ServiceProcess> Serving(const char* szProgram, const std::filesystem::path& log, int nPort,
                                                 const ChildLimits& setup = {},
                                                 std::chrono::milliseconds tdBound = std::chrono::seconds(60)) {
    std::unique_ptr<ServiceProcess> spService(new ServiceProcess(log));
    spService->m_spChild =
        StartServing(szProgram, {}, LogStreams(log), setup, nPort, HangBound(tdBound), spService->m_strError);
    return spService;
  }

  bool Started() const { return m_spChild != nullptr; }
  pid_t Pid() const { return m_spChild ? m_spChild->Pid() : -1; }
  const std::string& Error() const { return m_strError; }
  // The exit status once the program ended within the bound (a signal that ended it as
  // 128 + the signal's number); nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds tdBound) {
    return m_spChild ? m_spChild->WaitForExit(HangBound(tdBound)) : std::optional<int>(-1);
  }
  // Ends the program at once, wherever it is, and reaps it.
  void Kill() {
    if (m_spChild) m_spChild->Kill();
  }
  std::string Log() const { return ReadFile(m_log); }
  // The program's peak resident memory so far (VmHWM), in bytes; 0 when it cannot be read.
  size_t PeakMemory() const { return PeakResidentBytes(Pid()); }

 private:
  explicit ServiceProcess(std::filesystem::path log) : m_log(std::move(log)) {}
  static platform::CChildProgram::Streams LogStreams(const std::filesystem::path& log) {
    platform::CChildProgram::Streams objStreams;
    objStreams.strOutputFile = log.string();
    objStreams.strErrorFile = log.string();
    objStreams.bTruncateFiles = true;
    return objStreams;
  }

  std::filesystem::path m_log;
  std::unique_ptr<platform::CChildProgram> m_spChild;
  std::string m_strError;
};

}  // namespace velmora_test
