#!/usr/bin/env bash
# Installs what is missing, builds everything in release mode, then shows the system at work:
# velmora_demo publishes the sample product (examples/sample_product) into a scratch
# warehouse, serves it on loopback, and installs and plays it through the real librarian
# service, with every folder in a scratch folder. Arguments go to velmora_demo, e.g.
#   bash scripts/run.sh --source my_folder          (publish and install your own folder)
#   bash scripts/run.sh --host H --port P --product NAME --release V --playable NAME
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${VELMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$(nproc)"
echo "Built into $build_dir"
echo
exec "$build_dir/bin/velmora_demo" "$@"
