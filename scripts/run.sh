#!/usr/bin/env bash
# Installs what is missing, builds everything in release mode, then runs the main job:
# velmora_demo publishes the sample game product into a scratch warehouse served on
# loopback; the page host's code loads the plug-in, whose update page installs it through
# the real librarian service and whose game page plays it in the real game client; keys are
# pressed and PNG snapshots of the page saved into an output folder named at the end.
# Every other folder is in a scratch folder. VELMORA_JOBS lowers the number of parallel
# compiles (default: one per core). Arguments go to velmora_demo, e.g.
#   bash scripts/run.sh --out my_snapshots --timeout 60 --keep
#   bash scripts/run.sh --librarian-only [--source my_folder]   (the librarian's road, no page)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/build_env.sh

build_dir=${VELMORA_BUILD_DIR:-build/release}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=ON
cmake --build "$build_dir" -j "$velmora_jobs"
echo "Built into $build_dir"
echo
exec "$build_dir/bin/velmora_demo" "$@"
