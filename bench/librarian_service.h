// The release librarian service as the benchmarks run it: the program itself, started as a
// child on its own port (127.0.0.1:11112) with this process's environment (so HOME and
// XDG_DATA_HOME name its content roots), its standard error in a log file, and asked to quit
// (killed after 10 s) when the benchmark is done with it.
//
// Benchmark thread only. The port is shared with the tests: run the benchmarks that use it
// under `flock /tmp/velmora_port_11112.lock` (scripts/bench.sh does).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/protocol/librarian_user.h"

extern char** environ;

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

  // Starts the service and waits until its port is taken; false with the reason otherwise.
  // A service that ends at its start (the port still held by a process that is ending) is
  // started again, for up to 5 s.
  bool Start(const std::filesystem::path& log, std::string& rStrError) {
    if (Answers()) {
      rStrError = "a librarian service already runs on port 11112; stop it first";
      return false;
    }
    for (int nTry = 0; nTry < 25; ++nTry) {
      if (nTry > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      switch (StartOnce(log, rStrError)) {
        case Outcome::kAnswers:
          return true;
        case Outcome::kEndedAtStart:
          continue;
        case Outcome::kFailed:
          return false;
      }
    }
    return false;
  }

  // Asks the service to quit and waits for it; kills it after 10 s.
  void Stop() {
    if (m_pid <= 0) return;
    CLibrarianUserPtr spUser =
        CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, std::chrono::seconds(5));
    bool bWillQuit = false;
    if (spUser) spUser->RequestQuit(&bWillQuit);
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tpEnd) {
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

 private:
  enum class Outcome { kAnswers, kEndedAtStart, kFailed };

  Outcome StartOnce(const std::filesystem::path& log, std::string& rStrError) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string strLog = log.string();
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string strProgram = m_strProgram;
    char* argv[] = {strProgram.data(), nullptr};
    const int nError = posix_spawn(&m_pid, strProgram.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nError != 0) {
      m_pid = -1;
      rStrError = "cannot start the librarian service";
      return Outcome::kFailed;
    }
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < tpEnd) {
      if (Answers()) return Outcome::kAnswers;
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        rStrError = "the librarian service ended at its start (is port 11112 taken?)";
        return Outcome::kEndedAtStart;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rStrError = "the librarian service did not answer within 20 s";
    return Outcome::kFailed;
  }

  std::string m_strProgram;
  pid_t m_pid = -1;
};

}  // namespace velmora_bench
