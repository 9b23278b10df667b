#!/usr/bin/env bash
# Installs what is missing and builds everything in release mode.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(nproc)"
echo "Built into $build_dir"
