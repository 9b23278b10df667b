#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer,
# build in build/fuzz) and runs each of them for a while on a scratch copy of its seed
# corpus (fuzz/corpus/<target>/), several targets at once (VELMORA_JOBS, default one per
# core); the committed corpus is never changed. Fails on any finding (crash, leak, time-out,
# out-of-memory, sanitizer report); the input that caused it is kept in <build>/artifacts/.
#
#   bash scripts/fuzz.sh [--ci] [seconds] [target...]
#
# seconds: per target (default VELMORA_FUZZ_SECONDS, else 60; with --ci 15).
# target:  fuzz target names such as fuzz_chunks_xml (default: all).
#
# A target's own libFuzzer options (e.g. a larger -max_len for a format with big inputs) go
# into fuzz/corpus/<target>.options, one option a line ('#' starts a comment); they come
# after the common options below and so win over them.
#
# VELMORA_FUZZ_BUILD_DIR names another build; one already configured with VELMORA_FUZZ (the
# test build, build/asan) is used as it is, with the targets it has built.
set -euo pipefail
cd "$(dirname "$0")/.."

ci=0
seconds=""
targets=()
for arg in "$@"; do
  case "$arg" in
    --ci) ci=1 ;;
    '' | *[!0-9]*) targets+=("$arg") ;;
    *) seconds=$arg ;;
  esac
done
if [ -z "$seconds" ]; then
  if [ "$ci" = 1 ]; then seconds=${VELMORA_FUZZ_SECONDS:-15}; else seconds=${VELMORA_FUZZ_SECONDS:-60}; fi
fi

[ "${VELMORA_DEPS_CHECKED:-0}" = 1 ] || bash scripts/install-deps.sh
source scripts/build_env.sh

build_dir=${VELMORA_FUZZ_BUILD_DIR:-build/fuzz}
if ! grep -qs '^VELMORA_FUZZ:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_FUZZ=ON \
    -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
fi
if [ ${#targets[@]} -eq 0 ]; then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi
# Only the fuzz targets and what they link: the programs and the plug-in are not fuzzed.
cmake --build "$build_dir" -j "$velmora_jobs" --target "${targets[@]}"

work="$build_dir/corpus-work"
artifacts="$build_dir/artifacts"
mkdir -p "$work" "$artifacts"
# Leaks count as findings; a report stops the run with the input saved.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# fuzz_one <target>: runs one target; its result goes to <work>/<target>.result.
fuzz_one() {
  local target=$1
  local binary="$build_dir/fuzz/$target" scratch="$work/$target" log="$work/$target.log"
  local result="$work/$target.result" options=()
  if [ ! -x "$binary" ]; then
    echo "$target: FAILED (no such fuzz target)" >"$result"
    return
  fi
  if [ -f "fuzz/corpus/$target.options" ]; then
    mapfile -t options < <(sed -e 's/#.*//' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e '/^$/d' \
      "fuzz/corpus/$target.options")
  fi
  rm -rf "$scratch"
  mkdir -p "$scratch"
  cp fuzz/corpus/"$target"/* "$scratch"/
  # stdout is closed: conversions print their notices there and would flood the log.
  if "$binary" "$scratch" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
    -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/$target-" "${options[@]}" >"$log" 2>&1; then
    local runs
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "$target: ${runs:-?} runs" >"$result"
  else
    echo "$target: FAILED (log $log)" >"$result"
  fi
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $velmora_jobs at a time"
running=0
for target in "${targets[@]}"; do
  rm -f "$work/$target.result"
  if [ "$running" -ge "$velmora_jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=()
echo "== fuzz summary"
for target in "${targets[@]}"; do
  result=$(cat "$work/$target.result" 2>/dev/null || echo "$target: FAILED (no result)")
  echo "$result"
  if [[ "$result" == *FAILED* ]]; then
    failed+=("$target")
  fi
done
for target in "${failed[@]}"; do
  echo "!! $target found a problem:" >&2
  log="$work/$target.log"
  if [ -f "$log" ]; then
    grep -E -A40 'ERROR|FUZZ_CHECK|runtime error|Timeout|out-of-memory|leak' "$log" | head -n 80 >&2 ||
      tail -n 60 "$log" >&2
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzzing found problems in: ${failed[*]}" >&2
  exit 1
fi
