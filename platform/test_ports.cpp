/*
 * Keeps two process-wide port overrides in atomics, where 0 stands for no override; the setters
 * filter what they store and the getters turn 0 into an empty optional.
 */
#include "platform/test_ports.h"

#include <atomic>

namespace platform {

namespace {

// 0: no test moved the port.
std::atomic<int> g_nLibrarianPort{0};
std::atomic<int> g_nFirstGamePort{0};

std::optional<int> PortOf(const std::atomic<int>& rPort) {
  const int nPort = rPort.load();
  if (nPort == 0) return std::nullopt;
  return nPort;
}

// Out-of-range values collapse to 0, so 70000 or -1 clears an earlier override.
int ValidPortOrNone(int nPort) { return nPort > 0 && nPort <= 65535 ? nPort : 0; }

}  // namespace

std::optional<int> LibrarianPortForTesting() { return PortOf(g_nLibrarianPort); }
void SetLibrarianPortForTesting(int nPort) { g_nLibrarianPort = ValidPortOrNone(nPort); }

std::optional<int> FirstGamePortForTesting() { return PortOf(g_nFirstGamePort); }
void SetFirstGamePortForTesting(int nPort) { g_nFirstGamePort = ValidPortOrNone(nPort); }

}  // namespace platform
