#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in release mode and runs each of them, or
# only those named first (e.g. `bash scripts/bench.sh game_frames_bench game_keys_bench`);
# the remaining arguments go to every benchmark run. install_bench compares with another build's
# service in the same rounds when VELMORA_BENCH_BASELINE_LIBRARIAN names its program (its goals
# against that base side are then held too).
set -euo pipefail
cd "$(dirname "$0")/.."

names=()
while [ $# -gt 0 ] && [[ "$1" != -* ]]; do
  names+=("$1")
  shift
done

bash scripts/install-deps.sh
source scripts/build_env.sh

# The release build of scripts/run.sh, which has the benchmarks too.
build_dir=${VELMORA_BENCH_BUILD_DIR:-${VELMORA_BUILD_DIR:-build/release}}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$velmora_jobs"
found=0
failed=()
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  if [ ${#names[@]} -gt 0 ] && ! printf '%s\n' "${names[@]}" | grep -qx "$name"; then continue; fi
  found=1
  echo "== $name"
  # The game road, install, save and waiting-update benchmarks run the librarian service on its
  # fixed port: they take turns for it with the tests that use it. A benchmark that misses a
  # goal (or fails a check) exits non-zero: the others still run, and the command fails at
  # the end.
  status=0
  case "$name" in
    game_*_bench | install_bench | save_bench | waiting_update_bench) flock /tmp/velmora_port_11112.lock "$b" "$@" || status=$? ;;
    *) "$b" "$@" || status=$? ;;
  esac
  [ "$status" = 0 ] || failed+=("$name (status $status)")
done
[ "$found" = 1 ] || echo "No benchmarks built."
if [ ${#failed[@]} -gt 0 ]; then
  echo "Missed a goal or failed: ${failed[*]}"
  exit 1
fi
