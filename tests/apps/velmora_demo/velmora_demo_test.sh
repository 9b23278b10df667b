#!/usr/bin/env bash
# The main job end to end, as scripts/run.sh runs it: velmora_demo installs the sample game
# through the update page and plays it on the game page, checking on the way that the ball
# moves, that each key press changes its colour and that the game client, the librarian
# service, the warehouse and the game's shared surfaces are gone at the end. Its snapshots
# must be whole PNG files, the frame after the key press unlike the one before, and the
# machine's content root must not be left behind.
#   velmora_demo_test.sh VELMORA_DEMO CHECK_SNAPSHOTS_PY
set -euo pipefail
demo=$1
checker=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The demo's bound on each wait, scaled as the tests' bounds are (tests/support/hang_bound.h).
"$demo" --timeout $((90 * ${VELMORA_TEST_TIME_SCALE:-1})) --out "$out/snapshots"
python3 "$checker" "$out/snapshots"
if [ -e "/var/lib/Brackwater Software" ]; then
  echo "error: the machine's content root was left behind" >&2
  exit 1
fi
