// A wait for a condition that nothing announces: the condition is asked again every few
// milliseconds until it holds or the bound has passed. The bound only catches a hang
// (hang_bound.h): it goes through HangBound() here, so callers pass the quiet-machine figure.
// Header only; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "tests/support/hang_bound.h"

namespace velmora_test {

// Asks fnDone until it answers true or tdBound (scaled) has passed, pausing tdPause between
// two questions; whether it answered true. fnDone is asked at least once, and once more at
// the bound, so a condition met at the last moment still counts.
inline bool PollUntil(std::chrono::milliseconds tdBound, const std::function<bool()>& fnDone,
                      std::chrono::milliseconds tdPause = std::chrono::milliseconds(20)) {
  const auto tpEnd = std::chrono::steady_clock::now() + HangBound(tdBound);
  while (!fnDone()) {
    if (std::chrono::steady_clock::now() >= tpEnd) return fnDone();
    std::this_thread::sleep_for(tdPause);
  }
  return true;
}

}  // namespace velmora_test
