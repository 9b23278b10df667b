// The librarian service's port as the tests meet it: the port this process uses (its own
// once the test called UseOwnLibrarianPort, see own_port.h), whether a service answers there,
// and ending whatever serves it so the next test finds the port free.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "core/protocol/librarian_user.h"
#include "tests/support/hang_bound.h"
#include "tests/support/own_port.h"

namespace velmora_test {

// The port the librarian serves on for this process, and its address.
inline int LibrarianPort() { return CLibrarianBase::LibrarianPort(-1); }
inline std::string LibrarianEndpoint() { return "tcp://127.0.0.1:" + std::to_string(LibrarianPort()); }

// True when nothing answers on the librarian's port.
inline bool LibrarianPortIsFree() {
  CLibrarianUserPtr spProbe =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(std::chrono::seconds(1)));
  return spProbe && !spProbe->IsContentLibrarianRunning();
}

// Asks the service on the port to quit; true when it agreed.
inline bool AskLibrarianToQuit() {
  CLibrarianUserPtr spUser =
      CLibrarianUser::Create(-1, CLibrarianUser::TIMEOUT_BEHAVIOR_FAIL, HangBound(std::chrono::seconds(10)));
  bool bWillQuit = false;
  return spUser && spUser->RequestQuit(&bWillQuit) && bWillQuit;
}

// Asks whatever serves the port to quit until the port is free (a held petition is dropped
// after the petition time-out); true once it is free within the bound.
inline bool EndLibrarianService(std::chrono::seconds tdBound = std::chrono::seconds(40)) {
  const auto tpEnd = std::chrono::steady_clock::now() + HangBound(tdBound);
  while (std::chrono::steady_clock::now() < tpEnd) {
    if (LibrarianPortIsFree()) return true;
    AskLibrarianToQuit();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace velmora_test
