#!/usr/bin/env bash
# Runs the out-of-room tests as a user who is not root and checks that each case ran and
# passed, none skipped: without root a helper takes a user namespace to mount its small file
# system. As root the cases run as the user nobody, from a copy of the test binary and the
# tests' warehouse script in a folder that user can reach (the build below a private folder,
# a clone in /root or in `mktemp -d`, is not); as another user they run as that user.
#
#   bash tests/scripts/out_of_room_unprivileged_test.sh <out_of_room_test binary> <test_warehouse.py>
set -euo pipefail

binary=$1
warehouse_script=$2
filter='OutOfRoomTest.*-OutOfRoomTest.DISABLED_*'
# As many as the binary holds: a case added later is held to the same rule.
cases=$("$binary" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ')

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-out-of-room-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$binary" "$work/out_of_room_test"
cp "$warehouse_script" "$work/test_warehouse.py"
chmod 755 "$work/out_of_room_test"
chmod 644 "$work/test_warehouse.py"
mkdir "$work/tmp"

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody "$work/tmp"
  as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups --)
fi
echo "running the out-of-room tests as $(if [ ${#as_user[@]} -gt 0 ]; then echo nobody; else id -un; fi)"

status=0
out=$(env TMPDIR="$work/tmp" VELMORA_TEST_BINARY="$work/out_of_room_test" \
  VELMORA_TEST_WAREHOUSE_SCRIPT="$work/test_warehouse.py" \
  "${as_user[@]}" "$work/out_of_room_test" --gtest_filter="$filter" 2>&1 </dev/null) ||
  status=$?
printf '%s\n' "$out"

if [ "$status" -ne 0 ]; then
  echo "FAILED: the out-of-room tests failed (exit $status)" >&2
  exit 1
fi
if grep -q '^\[  SKIPPED \]' <<<"$out"; then
  echo "FAILED: out-of-room tests skipped as a user who is not root: nothing tested a full disk" >&2
  exit 1
fi
if ! grep -q "^\[  PASSED  \] $cases tests\.$" <<<"$out"; then
  echo "FAILED: not all $cases out-of-room tests ran and passed" >&2
  exit 1
fi
echo "the out-of-room tests ran and passed as a user who is not root"
