/*
 * Starts a program and tells by plain loopback connections when it serves. StartServing first
 * waits until the port is free, then starts the child and leaves the watching to
 * WaitUntilListening, whose answer decides between handing the child over, starting another and
 * giving up. One deadline, fixed on entry, covers the waiting and all the runs. PeakResidentBytes
 * stands apart and reads the kernel's figure for a process.
 */
#include "tests/support/serving_child.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace velmora_test {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

bool LoopbackPortListens(int nPort) {
  const int nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (nSocket < 0) return false;
  sockaddr_in objAddress{};
  objAddress.sin_family = AF_INET;
  objAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  objAddress.sin_port = htons(static_cast<uint16_t>(nPort));
  const bool bListens = connect(nSocket, reinterpret_cast<const sockaddr*>(&objAddress), sizeof(objAddress)) == 0;
  close(nSocket);
  return bListens;
}

Listening WaitUntilListening(platform::CChildProgram& rChild, int nPort, std::chrono::milliseconds tdBound) {
  const auto tpEnd = Clock::now() + tdBound;
  for (;;) {
    if (LoopbackPortListens(nPort)) return Listening::kListening;
    if (rChild.WaitForExit(std::chrono::milliseconds(0))) return Listening::kEnded;
    if (Clock::now() >= tpEnd) return Listening::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<platform::CChildProgram> StartServing(const std::string& strProgram,
                                                      const std::vector<std::string>& vecArgs,
                                                      const platform::CChildProgram::Streams& rStreams,
                                                      const ChildLimits& rLimits, int nPort,
                                                      std::chrono::milliseconds tdBound, std::string& strError) {
  const std::string strWhat = strProgram + " on port " + std::to_string(nPort);
  const auto tpEnd = Clock::now() + tdBound;
  std::optional<int> lastStatus;
  while (Clock::now() < tpEnd) {
    // A port still held would also answer the look after the start, and the other program would
    // pass for the child.
    if (LoopbackPortListens(nPort)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int nError = 0;
    std::unique_ptr<platform::CChildProgram> pChild = StartChild(strProgram, vecArgs, rStreams, rLimits, nError);
    if (!pChild) {
      strError = "cannot start " + strProgram + ": " + std::strerror(nError);
      return nullptr;
    }
    const auto tdLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - Clock::now());
    // The start may have used up the time: a negative rest becomes 0, which still gives the child
    // one look at the port.
    switch (WaitUntilListening(*pChild, nPort, std::max(tdLeft, std::chrono::milliseconds(0)))) {
      case Listening::kListening:
        return pChild;
      case Listening::kEnded:
        lastStatus = pChild->WaitForExit(std::chrono::milliseconds(0));
        // Goes on with the while loop, not the switch: the next round waits for the port again and
        // starts a new child if time is left.
        continue;
      case Listening::kTimedOut:
        pChild->Kill();
        if (!lastStatus) {
          strError = strWhat + " did not accept connections in time";
          return nullptr;
        }
        break;  // the last of runs that ended at their start
    }
  }
  // Reached only when the time is up; no status then means that no child was seen to end.
  strError = lastStatus ? strWhat + " ended at its start (status " + std::to_string(*lastStatus) +
                              "): is the port held by another program?"
                        : "port " + std::to_string(nPort) + " stayed held by another program";
  return nullptr;
}

size_t PeakResidentBytes(int nPid) {
  std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
  // A line such as "VmHWM: 2048 kB" gives 2048 * 1024 = 2097152: stoull skips the blanks and stops
  // at the unit.
  for (std::string strLine; std::getline(status, strLine);)
    if (strLine.rfind("VmHWM:", 0) == 0) return std::stoull(strLine.substr(6)) * 1024;  // in kB
  return 0;
}

}  // namespace velmora_test
