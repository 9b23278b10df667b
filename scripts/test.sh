#!/usr/bin/env bash
# Installs what is missing, checks the format of the tracked sources, configures and builds
# with AddressSanitizer and UndefinedBehaviorSanitizer (any compiler warning fails the
# build), builds the benchmarks in a release build, runs every test through CTest (the main
# job among them: VelmoraDemo.TheWholeRoadLeavesValidSnapshots), runs the threaded tests
# under ThreadSanitizer, then runs each fuzz target briefly (scripts/fuzz.sh --ci).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The sources must be formatted with the repository's .clang-format.
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror; then
  echo "error: the files above differ from the repository's .clang-format; run clang-format -i on them." >&2
  exit 1
fi

# Relative paths in ccache's keys let a fresh clone reuse an earlier clone's objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=${VELMORA_TEST_BUILD_DIR:-build/asan}
jobs=$(nproc)
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF
cmake --build "$build_dir" -j "$jobs"

# The benchmarks build in a release build of their own, so that they keep building; they
# are run by scripts/bench.sh. Warnings are not errors there: GCC's optimiser reports false
# positives inside the standard library at -O3.
bench_dir=${VELMORA_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$bench_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=OFF \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$bench_dir" -j "$jobs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 300 | tee "$build_dir/ctest.log"

# The engine, warehouse client and petition thread tests, the game client, the game-client
# gateway and the pocket-server tests once more under ThreadSanitizer, in a build of their
# own (build/tsan) that makes only those test binaries (and the programs they start); any
# report of a race or a lock-order fault fails them (libzmq's own frames excused:
# tests/support/tsan_suppressions.txt). Each case is bounded by the time-out below.
tsan_dir=${VELMORA_TSAN_BUILD_DIR:-build/tsan}
tsan_tests=(content_librarian_test content_warehouse_client_test librarian_petition_request_thread_test
  game_client_test game_client_start_test game_client_gateway_test
  pocket_server_messages_test pocket_server_process_test)
cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON -DVELMORA_WERROR=ON \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target "${tsan_tests[@]}"
# Each case in a process of its own, as CTest runs them (some settings are process-wide).
tsan_options=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan_suppressions.txt}
for t in "${tsan_tests[@]}"; do
  echo "== $t (ThreadSanitizer)"
  for c in $("$tsan_dir/tests/$t" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}'); do
    if ! VELMORA_TEST_BINARY="$tsan_dir/tests/$t" TSAN_OPTIONS=$tsan_options \
        timeout 300 "$tsan_dir/tests/$t" --gtest_brief=1 --gtest_filter="$c" >"$tsan_dir/tsan-case.log" 2>&1; then
      cat "$tsan_dir/tsan-case.log" >&2
      echo "error: $c failed under ThreadSanitizer" >&2
      exit 1
    fi
  done
done

# Then every fuzz target for a short, bounded time on its seed corpus (clang build in
# build/fuzz); any finding fails the run.
bash scripts/fuzz.sh --ci

# CTest's summary is far above the fuzzers' output by now: repeat it as the closing line.
total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$build_dir/ctest.log" | tail -n 1)
echo "ctest: ${total:-0} passed, 0 failed"
