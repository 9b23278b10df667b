#!/usr/bin/env bash
# Runs scripts/ctest_summary.py on the JUnit file of a real CTest run of a small project: gtest
# cases that pass, skip with and without a reason, fail, and a disabled helper case, plus a
# test that skips through its return code. Checks that the summary counts passed, failed and
# skipped cases apart, names each skipped case with its reason, adds up several runs in its
# closing line, names each failed case with what it said of its failure (cut, whatever it
# streamed), and fails on a missing file.
#
#   bash tests/scripts/ctest_summary_test.sh <path of ctest_summary.py>
set -euo pipefail

summary=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-ctest-summary-XXXXXX")
trap 'rm -rf "$work"' EXIT

cat >"$work/cases_test.cpp" <<'CPP'
#include <gtest/gtest.h>
TEST(Cases, Passes) {}
TEST(Cases, SkipsWithAReason) { GTEST_SKIP() << "no private mount namespace here:\nOperation not permitted"; }
TEST(Cases, SkipsSilently) { GTEST_SKIP(); }
TEST(Cases, Fails) { EXPECT_EQ(1, 2) << "a failure\n" << std::string(5000, 'x'); }
TEST(CasesHelper, DISABLED_HoldsALock) {}
CPP
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(summary_cases CXX)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_executable(cases_test cases_test.cpp)
target_link_libraries(cases_test PRIVATE GTest::gtest_main)
gtest_discover_tests(cases_test DISCOVERY_MODE PRE_TEST)
add_test(NAME Script.SkipsByItsExitCode COMMAND sh -c "echo 'checking'; echo 'no display here'; exit 77")
set_tests_properties(Script.SkipsByItsExitCode PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME Script.FailsSayingWhy COMMAND sh -c "echo 'step one'; echo 'a_tool: the update failed'; seq 20; exit 1")
CMAKE
cmake -S "$work" -B "$work/build" -G Ninja >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
ctest --test-dir "$work/build" --output-junit "$work/junit.xml" >"$work/ctest.log" 2>&1 || true

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_line() {
  grep -qxF -- "$1" <<<"$out" || fail "no line '$1' in:"$'\n'"$out"
}

out=$(python3 "$summary" "ASan+UBSan=$work/junit.xml" 2>&1) || fail "the summary failed: $out"
expect_line "  ASan+UBSan: Cases.SkipsWithAReason: no private mount namespace here: Operation not permitted"
expect_line "  ASan+UBSan: Cases.SkipsSilently: (no reason given)"
expect_line "  ASan+UBSan: Script.SkipsByItsExitCode: no display here"
expect_line "ASan+UBSan: 1 passed, 2 failed, 3 skipped"
expect_line "  ASan+UBSan: Cases.Fails"
grep -qE "^    .*cases_test.cpp:[0-9]+: Failure$" <<<"$out" || fail "the failure's place is not given: $out"
expect_line "    a failure"
expect_line "    a_tool: the update failed"
expect_line "    $(printf 'x%.0s' $(seq 400)) [...]"
[ "$(grep -n "== failed tests" <<<"$out" | cut -d: -f1)" -gt "$(grep -n "== skipped tests" <<<"$out" | cut -d: -f1)" ] ||
  fail "the failures are not after the skipped cases: $out"
[ "$(tail -n 1 <<<"$out")" = "ctest: 1 passed, 2 failed, 3 skipped" ] || fail "closing line: $out"
! grep -q "HoldsALock\|Cases.Passes" <<<"$out" || fail "a case that did not skip is listed: $out"

# Two runs: each named, the closing line adds them up.
out=$(python3 "$summary" "ASan+UBSan=$work/junit.xml" "ThreadSanitizer=$work/junit.xml" 2>&1) ||
  fail "the summary of two runs failed: $out"
expect_line "  ThreadSanitizer: Cases.SkipsSilently: (no reason given)"
[ "$(tail -n 1 <<<"$out")" = "ctest: 2 passed, 4 failed, 6 skipped" ] || fail "closing line of two runs: $out"

# A run whose results are missing is an error, not a count of nothing.
status=0
out=$(python3 "$summary" "ThreadSanitizer=$work/missing.xml" 2>&1) || status=$?
[ "$status" -ne 0 ] || fail "a missing file gave a summary: $out"
grep -q "cannot read the results of ThreadSanitizer" <<<"$out" || fail "a missing file: no clear message: $out"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "ctest_summary.py: all checks passed"
