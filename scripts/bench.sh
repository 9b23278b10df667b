#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks in release mode and runs each of them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${VELMORA_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(nproc)"
found=0
for b in "$build_dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b" "$@"
done
[ "$found" = 1 ] || echo "No benchmarks built."
