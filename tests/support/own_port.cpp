#include "tests/support/own_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "platform/test_ports.h"
#include "tests/support/hang_bound.h"
#include "tests/support/helper_process.h"

namespace velmora_test {

namespace {

// Shared by every test process of the machine (not below TMPDIR, which a test may move).
constexpr const char* kClaimFolder = "/tmp/velmora-test-ports";
// Below Linux's ephemeral ports (32768 and up) and away from the game ports (21900-21999)
// and the librarian's fixed ports.
constexpr int kFirstPort = 24000;
constexpr int kPortCount = 4000;

sockaddr_in LoopbackAddress(int nPort) {
  sockaddr_in objAddress{};
  objAddress.sin_family = AF_INET;
  objAddress.sin_port = htons(static_cast<uint16_t>(nPort));
  objAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return objAddress;
}

// True when a socket could be bound to the port now (nothing holds it, not even a
// connection of the past in TIME_WAIT).
bool CanBind(int nPort) {
  const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return false;
  const sockaddr_in objAddress = LoopbackAddress(nPort);
  const bool bBound = bind(nSocket, reinterpret_cast<const sockaddr*>(&objAddress), sizeof(objAddress)) == 0;
  close(nSocket);
  return bBound;
}

// The game ports: the plug-in's own range.
constexpr int kFirstGamePort = 21900;
constexpr int kGamePortCount = 100;

void MakeClaimFolder() {
  // Other users' test processes share the folder too.
  const mode_t nOldMask = umask(0);
  mkdir(kClaimFolder, 01777);
  umask(nOldMask);
}

// Holds the lock file of the name for the rest of the process; false when another process
// (or another claim of this one) holds it.
bool LockClaim(const std::string& strName) {
  // Built in place: GCC 12 (-O2 and up) warns that moving a temporary string built with +
  // reads past the temporary's short-string buffer.
  std::string strLock(kClaimFolder);
  strLock.append("/").append(strName).append(".lock");
  const int nFd = open(strLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (nFd < 0) {
    std::fprintf(stderr, "cannot open the port claim %s: %s\n", strLock.c_str(), std::strerror(errno));
    return false;
  }
  if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
    close(nFd);
    return false;
  }
  return true;  // the descriptor stays open: the lock ends with the process
}

}  // namespace

int ClaimOwnPort() {
  MakeClaimFolder();
  // Start where other processes are unlikely to be, then take the first free port.
  const int nStart = static_cast<int>((static_cast<unsigned>(getpid()) * 2654435761u) % kPortCount);
  for (int i = 0; i < kPortCount; ++i) {
    const int nPort = kFirstPort + (nStart + i) % kPortCount;
    if (!LockClaim(std::to_string(nPort))) continue;
    if (CanBind(nPort)) return nPort;
    // Held by something that claims nothing (a program a test left behind): keep the lock,
    // so that nobody tries it again while this process lives, and go on.
  }
  return -1;
}

int UseOwnLibrarianPort() {
  if (const std::optional<int> nPort = platform::LibrarianPortForTesting()) return *nPort;
  const int nPort = ClaimOwnPort();
  if (nPort <= 0) return -1;
  platform::SetLibrarianPortForTesting(nPort);
  setenv(kLibrarianPortVar, std::to_string(nPort).c_str(), 1);
  return nPort;
}

int UseOwnGamePorts() {
  if (const std::optional<int> nPort = platform::FirstGamePortForTesting()) return *nPort;
  MakeClaimFolder();
  // The last blocks first: pages that claim nothing (the demo, the benchmarks, other builds'
  // tests) search from the first game port up.
  const auto tpEnd = std::chrono::steady_clock::now() + HangBound(std::chrono::seconds(120));
  for (;;) {
    for (int nFirst = kFirstGamePort + kGamePortCount - kGamePortBlock; nFirst >= kFirstGamePort;
         nFirst -= kGamePortBlock) {
      if (!LockClaim("game-" + std::to_string(nFirst))) continue;
      platform::SetFirstGamePortForTesting(nFirst);
      return nFirst;
    }
    if (std::chrono::steady_clock::now() > tpEnd) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace velmora_test
