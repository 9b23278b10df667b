#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer,
# build in build/fuzz) and runs each of them for a while on a scratch copy of its seed
# corpus (fuzz/corpus/<target>/); the committed corpus is never changed. Fails on any
# finding (crash, leak, time-out, out-of-memory, sanitizer report); the input that caused
# it is kept in build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh [--ci] [seconds] [target...]
#
# seconds: per target (default VELMORA_FUZZ_SECONDS, else 60; with --ci 15, which keeps the
#          bounded run of every target within about five minutes).
# target:  fuzz target names such as fuzz_chunks_xml (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
seconds=""
targets=()
for arg in "$@"; do
  case "$arg" in
    --ci) ci=1 ;;
    ''|*[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if [ -z "$seconds" ]; then
  if [ "$ci" = 1 ]; then seconds=${VELMORA_FUZZ_SECONDS:-15}; else seconds=${VELMORA_FUZZ_SECONDS:-60}; fi
fi

bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

build_dir=${VELMORA_FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi
# Only the fuzz targets and what they link: the programs and the plug-in are not fuzzed.
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

work="$build_dir/corpus-work"
artifacts="$build_dir/artifacts"
mkdir -p "$work" "$artifacts"
# Leaks count as findings; a report stops the run with the input saved.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
summary=()
for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/$target"
  if [ ! -x "$binary" ]; then
    echo "No fuzz target $target" >&2
    failed+=("$target")
    continue
  fi
  scratch="$work/$target"
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp fuzz/corpus/"$target"/* "$scratch"/
  log="$work/$target.log"
  # A target's own libFuzzer flags (such as a larger -max_len), one line in fuzz/corpus/<target>.options.
  options=()
  if [ -f "fuzz/corpus/$target.options" ]; then read -r -a options <"fuzz/corpus/$target.options"; fi
  echo "== $target (${seconds}s)"
  # stdout is closed: conversions print their notices there and would flood the log.
  if "$binary" "$scratch" "${options[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    summary+=("$target: ${runs:-?} runs")
  else
    echo "!! $target found a problem:" >&2
    grep -E -A40 'ERROR|FUZZ_CHECK|runtime error|Timeout|out-of-memory|leak' "$log" | head -n 80 >&2 || tail -n 60 "$log" >&2
    failed+=("$target")
    summary+=("$target: FAILED (log $log)")
  fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
