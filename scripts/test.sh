#!/usr/bin/env bash
# Installs what is missing, checks the format of the tracked sources, builds the programs,
# the tests and the benchmarks as users build them, with GCC at -O2 (build/gcc; any compiler
# warning fails the build), then builds once with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (build/asan; any compiler warning fails the build): the
# programs, every test, the benchmarks (run by scripts/bench.sh in a release build of its
# own) and the libFuzzer targets. Runs every test through CTest (the
# main job among them: VelmoraDemo.TheWholeRoadLeavesValidSnapshots), then the threaded
# tests once more under ThreadSanitizer (build/tsan, only their binaries), then each fuzz
# target briefly (scripts/fuzz.sh --ci), and prints how long each phase took and, last, the
# passed, failed and skipped cases of both CTest runs, each skipped case with its reason.
# VELMORA_JOBS lowers the number of parallel jobs (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

# Phase times: each phase's wall-clock time and the CPU time of the processes it ran (on a
# machine with N free cores a phase takes about CPU/N), printed at the end, also on failure.
phase_names=()
phase_walls=()
phase_cpus=()
phase_name=""
phase_times_file=$(mktemp)
phase() {
  local now cpu
  now=$SECONDS
  # The second line of `times` (run in this shell, not in a subshell): user and system time
  # of the finished child processes.
  times >"$phase_times_file"
  cpu=$(awk 'NR == 2 {
    for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); total += p[1] * 60 + p[2] }
    printf "%d", total }' "$phase_times_file")
  if [ -n "$phase_name" ]; then
    phase_names+=("$phase_name")
    phase_walls+=($((now - phase_start)))
    phase_cpus+=($((cpu - phase_cpu_start)))
  fi
  phase_name=$1
  phase_start=$now
  phase_cpu_start=$cpu
}
format_seconds() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
print_phase_times() {
  local status=$?
  phase ""
  echo
  echo "== time per phase (wall clock; CPU time of its processes)"
  local i total=0 total_cpu=0
  for i in "${!phase_names[@]}"; do
    printf '%-44s %8s   cpu %8s\n' "${phase_names[$i]}" "$(format_seconds "${phase_walls[$i]}")" \
      "$(format_seconds "${phase_cpus[$i]}")"
    total=$((total + phase_walls[i]))
    total_cpu=$((total_cpu + phase_cpus[i]))
  done
  printf '%-44s %8s   cpu %8s   (%s jobs)\n' "total" "$(format_seconds $total)" "$(format_seconds $total_cpu)" \
    "$velmora_jobs"
  [ "$status" -eq 0 ] || echo "(stopped by a failure, exit status $status)"
  rm -f "$phase_times_file"
  # A log is read from its end: after a failed CTest run its failed cases, each with what
  # it said of its failure, close it as the summary closes a passing one.
  if [ "$status" -ne 0 ] && [ "${#ctest_runs[@]}" -gt 0 ]; then
    echo
    python3 scripts/ctest_summary.py "${ctest_runs[@]}" || true
  fi
}
# The JUnit files of the CTest runs made so far ("NAME=FILE"), for the summary.
ctest_runs=()
trap print_phase_times EXIT

phase "set-up (packages)"
bash scripts/install-deps.sh
source scripts/build_env.sh
jobs=$velmora_jobs

# The three builds, each overridable for a run beside another.
gcc_dir=${VELMORA_GCC_BUILD_DIR:-build/gcc}
build_dir=${VELMORA_TEST_BUILD_DIR:-build/asan}
tsan_dir=${VELMORA_TSAN_BUILD_DIR:-build/tsan}

# The three builds take about 7 GB (most of it the ASan+UBSan one), and ccache adds its new
# objects until it evicts old ones at 5 GB: a disk without 8 GB for them stops the command
# here, saying what it needs, not a compiler mid-way.
need_kib=$((8 * 1024 * 1024))
for built in "$gcc_dir" "$build_dir" "$tsan_dir"; do
  [ -d "$built" ] && need_kib=$((need_kib - $(du -sk "$built" | cut -f1)))
done
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ "$need_kib" -gt "$free_kib" ]; then
  echo "error: the builds need about $((need_kib / 1024 / 1024 + 1)) GB more disk, and $PWD has $((free_kib / 1024)) MB free." >&2
  exit 1
fi
# Most tests wait on their children, sockets and time-outs: with one test per core the cores
# stay half idle (measured on 2 cores: about 1.3 of them busy), so CTest runs two per core.
test_jobs=$((jobs * 2))
# Tests wait for events; the bound on each wait only catches a hang, and is written for a
# quiet machine. The sanitizer builds run several times slower, and the test command must pass
# on a busy 2-core machine too, so each build multiplies every bound of its tests, and each
# case's CTest time-out, by a factor (CMake option VELMORA_TEST_TIME_SCALE, which the cases
# read from their environment; tests/support/hang_bound.h). ASan+UBSan: 3, as on 2 cores
# shared with two busy loops the game page and game client cases took 2 to 3 times as long as
# on free cores. ThreadSanitizer: 4, as its threaded cases run slower again; not more, because
# a hung case then costs 20 minutes (its CTest time-out) of the 90 that CI allows.
asan_time_scale=3
tsan_time_scale=4

phase "format"
# The sources must be formatted with the repository's .clang-format.
if ! git ls-files -z '*.cpp' '*.h' | xargs -0 -P "$jobs" -n 40 clang-format --dry-run -Werror; then
  echo "error: the files above differ from the repository's .clang-format; run clang-format -i on them." >&2
  exit 1
fi

# The build users make: GCC at -O2 (the default build type, RelWithDebInfo). GCC's optimiser
# and parser warn of what clang never reports (-Warray-bounds, -Wdangling-else among them), so
# this build, and no sanitizer build, keeps the users' build free of warnings. Nothing of it
# is run, so it leaves out the debug information, which changes no warning and only costs
# time, and the precompiled header: GCC maps its whole 118 MB into every source, which made
# the light sources twice as slow as without it (measured on 2 cores: the platform library
# took 117 s of CPU time with it, 63 s without). It compiles each library in batches of 16
# sources (VELMORA_UNITY): the libraries and programs took 5 CPU minutes instead of 16. The
# ASan+UBSan build still compiles each source alone, so a source missing an include fails.
phase "build: GCC -O2, warnings as errors (programs, tests, benchmarks)"
CC=gcc CXX=g++ cmake -S . -B "$gcc_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
  -DVELMORA_PCH=OFF -DVELMORA_UNITY=ON -DVELMORA_WERROR=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON >/dev/null
cmake --build "$gcc_dir" -j "$jobs"

# One build serves the tests, the benchmarks and the fuzz targets: clang with ASan and UBSan,
# the code instrumented for libFuzzer (VELMORA_FUZZ), which only the fuzz targets link.
phase "build: ASan+UBSan (tests, benchmarks, fuzz)"
velmora_clang_build_dir "$build_dir"
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_FUZZ=ON \
  -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON \
  -DVELMORA_TEST_TIME_SCALE="$asan_time_scale" >/dev/null
cmake --build "$build_dir" -j "$jobs"

phase "ctest (ASan+UBSan; the main job among them)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Each run's results also go to a JUnit file, which the closing summary reads: CTest counts a
# skipped case as passed, and names it without its reason.
main_results=$(realpath -m "$build_dir/ctest.xml")
ctest_status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$test_jobs" --timeout $((300 * asan_time_scale)) \
  --output-junit "$main_results" 2>&1 |
  tee "$build_dir/ctest.log" || ctest_status=$?
ctest_runs+=("ASan+UBSan=$main_results")
# The slowest cases: where the time of the run goes. sed, not head, takes the first lines: it
# reads all of its input, where head would end the pipe early and fail it with SIGPIPE.
echo "== the 20 slowest tests"
awk '/ Test +#[0-9]+: / && $NF == "sec" {
  for (i = 1; i < NF; i++) if ($i ~ /^#[0-9]+:$/) name = $(i + 1)
  printf "%9.2f s  %s\n", $(NF - 1), name }' "$build_dir/ctest.log" | sort -rn | sed -n '1,20p'
[ "$ctest_status" -eq 0 ] || exit "$ctest_status"

# The engine, warehouse client, petition thread and diff operation tests, the plan tests (install and play,
# repair/save/archives, out of room), the game client, the game-client gateway and the
# pocket-server tests (velmora_add_test(... TSAN) in tests/CMakeLists.txt)
# once more under ThreadSanitizer, in a build of their own that makes only those test
# binaries and the programs they start; each case in a process of its own, as CTest runs
# them. Any report of a race or a lock-order fault fails them (libzmq's own frames excused:
# tests/support/tsan_suppressions.txt).
phase "build: ThreadSanitizer (its test binaries)"
velmora_clang_build_dir "$tsan_dir"
CC=clang CXX=clang++ cmake -S . -B "$tsan_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_TSAN=ON \
  -DVELMORA_WERROR=ON -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_TEST_TIME_SCALE="$tsan_time_scale" >/dev/null
cmake --build "$tsan_dir" -j "$jobs" --target velmora_tsan_tests

phase "ctest (ThreadSanitizer)"
tsan_results=$(realpath -m "$tsan_dir/ctest.xml")
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/support/tsan_suppressions.txt} \
  ctest --test-dir "$tsan_dir" -L '^tsan$' --output-on-failure -j "$test_jobs" --timeout $((300 * tsan_time_scale)) \
  --output-junit "$tsan_results" >"$tsan_dir/ctest.log" 2>&1 ||
  {
    ctest_runs+=("ThreadSanitizer=$tsan_results")
    cat "$tsan_dir/ctest.log" >&2
    echo "error: tests failed under ThreadSanitizer" >&2
    exit 1
  }
tail -n 3 "$tsan_dir/ctest.log"

# Then every fuzz target for a short, bounded time on its seed corpus, several at once, with
# the targets of the build above; any finding fails the run.
phase "fuzz (each target 15 s)"
VELMORA_FUZZ_BUILD_DIR=$build_dir VELMORA_DEPS_CHECKED=1 bash scripts/fuzz.sh --ci

# CTest's summaries are far above by now: the closing lines count the passed, failed and
# skipped cases of both runs apart, and name each skipped case with its reason.
trap - EXIT
print_phase_times
echo
ctest_runs+=("ThreadSanitizer=$tsan_results")
python3 scripts/ctest_summary.py "${ctest_runs[@]}"
