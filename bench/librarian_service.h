// The release librarian service as the benchmarks run it: the program itself, started as a
// child on its own port (127.0.0.1:11112) with this process's environment (so HOME and
// XDG_DATA_HOME name its content roots), its standard error in a log file, and asked to quit
// (killed after 10 s) when the benchmark is done with it. Starting it and waiting for its
// port are the tests' support's (tests/support/serving_child.h), as for the tests' services.
//
// Benchmark thread only. The port is shared with the tests: run the benchmarks that use it
// under `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh does).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/protocol/librarian_user.h"
#include "platform/child_program.h"
#include "tests/support/serving_child.h"

namespace velmora_bench {

class LibrarianService {
 public:
  explicit LibrarianService(std::string strProgram) : m_strProgram(std::move(strProgram)) {}
  ~LibrarianService() { Stop(); }
  LibrarianService(const LibrarianService&) = delete;
  LibrarianService& operator=(const LibrarianService&) = delete;

  static bool Answers() {
    CLibrarianUserPtr spProbe =
        CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, std::chrono::seconds(1));
    return spProbe && spProbe->IsContentLibrarianRunning();
  }

  // Starts the service and waits until it takes its port; false with the reason otherwise.
  // A service that ends at its start (the port still held by a service that is ending) is
  // started again, for up to 20 s.
  bool Start(const std::filesystem::path& log, std::string& rStrError) {
    if (Answers()) {
      rStrError = "a librarian service already runs on port 11112; stop it first";
      return false;
    }
    platform::CChildProgram::Streams objStreams;
    objStreams.strOutputFile = "/dev/null";
    objStreams.strErrorFile = log.string();
    objStreams.bTruncateFiles = true;
    m_spChild = velmora_test::StartServing(m_strProgram, {}, objStreams, {}, CLibrarianBase::LibrarianPort(-1),
                                           std::chrono::seconds(20), rStrError);
    return m_spChild != nullptr;
  }

  // Points HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR of this process, and so of the services it
  // starts next, at a fresh home below home, whose content root trusts the CA in caFile (the
  // warehouse's chunk servers speak HTTPS).
  static void UseScratchHome(const std::filesystem::path& home, const std::filesystem::path& caFile) {
    const std::filesystem::path data = home / ".local/share";
    std::filesystem::create_directories(ContentRootIn(home));
    std::filesystem::copy_file(caFile, ContentRootIn(home) / "ca-cert.pem");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    std::filesystem::create_directories(home / "run");
  }
  // The content root the service takes in the scratch home.
  static std::filesystem::path ContentRootIn(const std::filesystem::path& home) {
    return home / ".local/share/Brackwater Software";
  }

  // The service program of another build to compare with (VELMORA_BENCH_BASELINE_LIBRARIAN,
  // e.g. of an earlier commit), or empty.
  static std::string BaselineProgram() {
    const char* sz = std::getenv("VELMORA_BENCH_BASELINE_LIBRARIAN");
    return sz != nullptr ? sz : "";
  }

  // The service's process ID; -1 when it is not running.
  int Pid() const { return m_spChild ? m_spChild->Pid() : -1; }

  // The most resident memory the service has had (VmHWM), in MiB; 0 when it cannot be read.
  double PeakMemoryMiB() const { return static_cast<double>(velmora_test::PeakResidentBytes(Pid())) / (1024 * 1024); }

  // Waits at most tdBound for the service to end by itself; true once it has.
  bool WaitForExit(std::chrono::milliseconds tdBound) {
    return !m_spChild || m_spChild->WaitForExit(tdBound).has_value();
  }

  // Asks the service to quit and waits for it; kills it after 10 s.
  void Stop() {
    if (!m_spChild) return;
    CLibrarianUserPtr spUser =
        CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, std::chrono::seconds(5));
    bool bWillQuit = false;
    if (spUser) spUser->RequestQuit(&bWillQuit);
    if (!m_spChild->WaitForExit(std::chrono::seconds(10))) m_spChild->Kill();
    m_spChild.reset();
  }

 private:
  std::string m_strProgram;
  std::unique_ptr<platform::CChildProgram> m_spChild;
};

}  // namespace velmora_bench
