// A stand-in for the librarian service, for the client's launch road. Each start appends
// "launched <pid>" to the file named by VELMORA_STUB_REPORT. With VELMORA_STUB_MODE=silent
// it then exits without serving; otherwise it serves the librarian's port (the test's own,
// which it takes over like the tests' builds of the programs) from the engine host until the
// host agrees to quit, or for at most 20 seconds.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/velmora_lib.h"
#include "tests/support/hang_bound.h"
#include "tests/support/librarian_engine_host.h"
#include "tests/support/librarian_port.h"
#include "tests/support/librarian_test_server.h"

namespace {

bool AppendReport(const char* szReport) {
  const int nFd = open(szReport, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (nFd < 0) return false;
  const std::string strLine = "launched " + std::to_string(getpid()) + "\n";
  const bool bWritten = write(nFd, strLine.data(), strLine.size()) == static_cast<ssize_t>(strLine.size());
  close(nFd);
  return bWritten;
}

}  // namespace

int main() {
  const char* szReport = std::getenv("VELMORA_STUB_REPORT");
  if (szReport == nullptr || !AppendReport(szReport)) return 2;
  const char* szMode = std::getenv("VELMORA_STUB_MODE");
  if (szMode != nullptr && std::strcmp(szMode, "silent") == 0) return 0;

  CVelmoraLib::Scope library;
  auto spHost = velmora_test::CLibrarianEngineHost::Create();
  velmora_test::CLibrarianTestServer server;
  if (!server.Start(velmora_test::LibrarianHandler(spHost), velmora_test::LibrarianEndpoint())) return 3;
  const auto tpEnd = std::chrono::steady_clock::now() + velmora_test::HangBound(std::chrono::seconds(20));
  while (!spHost->HasAgreedToQuit() && std::chrono::steady_clock::now() < tpEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.Stop();
  return 0;
}
