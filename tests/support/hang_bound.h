// The bounds that tests put on their waits, for a slow build or a busy machine. A test waits
// for an event (a message, a journal line, a child's exit, a petition's state); the bound on
// that wait only catches a hang, and a sanitizer build on a loaded machine must stay well
// inside it. A bound is written as it suits a quiet machine and goes through HangBound(),
// which multiplies it by the whole number in VELMORA_TEST_TIME_SCALE (1 when unset): the
// CMake option of that name puts it into every case's environment and scales the cases' CTest
// time-outs by it too; scripts/test.sh sets it for its sanitizer builds.
//
// Where a bound becomes a deadline, HangBound() is applied once: inside a support or fixture
// function that waits with a bound it is given (its callers pass the quiet-machine figure),
// else at the test's own wait. A setting of a program that a test shortens so that a case
// ends sooner (a reply time-out after which a child takes its parent for gone) goes through
// it as well: a slow peer must not pass for a gone one. A time that the test measures the
// program against (it waited at least its time-out) does not. Header only, so that the
// tests' own builds of the programs can use it. Any thread.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace velmora_test {

inline constexpr const char* kTimeScaleVar = "VELMORA_TEST_TIME_SCALE";

// The factor from VELMORA_TEST_TIME_SCALE: a whole number of at least 1, read once. Anything
// else is reported on standard error and the factor is 1 (a factor below 1 would shorten
// bounds that are set for a quiet machine already).
inline int TestTimeScale() {
  static const int nScale = [] {
    const char* szValue = std::getenv(kTimeScaleVar);
    if (szValue == nullptr || *szValue == '\0') return 1;
    char* pEnd = nullptr;
    errno = 0;
    const long nValue = std::strtol(szValue, &pEnd, 10);
    if (*pEnd != '\0' || errno != 0 || nValue < 1 || nValue > 1000) {
      std::fprintf(stderr, "%s=\"%s\" is not a whole number from 1 to 1000; the bounds of waits stay unscaled\n",
                   kTimeScaleVar, szValue);
      return 1;
    }
    return static_cast<int>(nValue);
  }();
  return nScale;
}

// The bound tdQuiet, set for a quiet machine, for this build and machine: tdQuiet times
// TestTimeScale(), in the same unit.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> HangBound(std::chrono::duration<Rep, Period> tdQuiet) {
  return tdQuiet * TestTimeScale();
}

}  // namespace velmora_test
