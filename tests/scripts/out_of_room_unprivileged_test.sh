#!/usr/bin/env bash
# Runs the out-of-room tests as a user who is not root and checks that each case ran and
# passed, none skipped: without root a helper takes a user namespace to mount its small file
# system. As root the cases run as the user nobody, from a copy of the test binary and the
# tests' warehouse script in a folder that user can reach (the build below a private folder,
# a clone in /root or in `mktemp -d`, is not); as another user they run as that user.
#
# The copy goes below $TMPDIR when that user can reach it there, else below /tmp or
# /var/tmp (a private TMPDIR, such as one below root's home, is not reachable). Where no such
# folder serves, the run is skipped with the reason as its last line and exit status 77
# (the CTest's SKIP_RETURN_CODE).
#
#   bash tests/scripts/out_of_room_unprivileged_test.sh <out_of_room_test binary> <test_warehouse.py>
set -euo pipefail

binary=$1
warehouse_script=$2
filter='OutOfRoomTest.*-OutOfRoomTest.DISABLED_*'
# As many as the binary holds: a case added later is held to the same rule.
cases=$("$binary" --gtest_list_tests --gtest_filter="$filter" | grep -c '^  ')

skip() {
  echo "SKIPPED: $1"
  exit 77
}

as_user=()
user=$(id -un)
if [ "$(id -u)" -eq 0 ]; then
  id -u nobody >/dev/null 2>&1 || skip "the tests run as root and there is no user nobody to run them as"
  user=nobody
  as_user=(setpriv --reuid="$(id -u nobody)" --regid="$(id -g nobody)" --clear-groups --)
fi

# Copies the binary and the script into a new folder below $1 and prints the folder when the
# user can run the binary from there and write to its tmp folder; else removes it again.
prepare_work_folder() {
  local candidate
  candidate=$(mktemp -d "$1/velmora-out-of-room-XXXXXX" 2>/dev/null) || return 1
  chmod 755 "$candidate"
  cp "$binary" "$candidate/out_of_room_test"
  cp "$warehouse_script" "$candidate/test_warehouse.py"
  chmod 755 "$candidate/out_of_room_test"
  chmod 644 "$candidate/test_warehouse.py"
  mkdir "$candidate/tmp"
  if [ ${#as_user[@]} -gt 0 ]; then chown nobody "$candidate/tmp"; fi
  # Every folder above must be searchable by the user, and exec allowed there.
  if "${as_user[@]}" test -r "$candidate/test_warehouse.py" -a -w "$candidate/tmp" &&
    "${as_user[@]}" "$candidate/out_of_room_test" --gtest_list_tests --gtest_filter="$filter" >/dev/null 2>&1 </dev/null; then
    echo "$candidate"
    return 0
  fi
  rm -rf "$candidate"
  return 1
}

work=
tried=()
for base in ${TMPDIR:+"$TMPDIR"} /tmp /var/tmp; do
  [ -d "$base" ] || continue
  tried+=("$base")
  if work=$(prepare_work_folder "$base"); then break; fi
  work=
done
if [ -z "$work" ]; then
  skip "no temporary folder where $user can run the out-of-room tests (tried: ${tried[*]})"
fi
trap 'rm -rf "$work"' EXIT
echo "running the out-of-room tests as $user from $work"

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
