#!/usr/bin/env bash
# Runs scripts/install-deps.sh against stand-in sudo, id, dpkg-query and apt-get (first on
# PATH, each recording how it was called) and checks that the script never waits for a
# password, fails clearly without root rights, and waits for the package manager's locks:
# dpkg's (through apt-get's own time-out) and the package lists' (held by another run).
#
#   bash tests/scripts/install_deps_test.sh <path of install-deps.sh>
set -euo pipefail

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install-deps-XXXXXX")
trap 'rm -rf "$work"' EXIT
bin=$work/bin
log=$work/calls.log
mkdir -p "$bin"

cat >"$bin/id" <<'STUB'
#!/usr/bin/env bash
echo "${FAKE_UID:-1000}"
STUB
cat >"$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
exit 1
STUB
# apt-get: "update" fails as the real one does while the package lists' lock is held, for
# as many calls as the file $LISTS_LOCKED_CALLS says (none when it is missing), and says so
# in the language of its locale, as the real one does (German for any locale but C).
cat >"$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$CALL_LOG"
if [[ " $* " == *" update "* ]] && [ -s "${LISTS_LOCKED_CALLS:-/nonexistent}" ]; then
  left=$(cat "$LISTS_LOCKED_CALLS")
  if [ "$left" -gt 0 ]; then
    echo $((left - 1)) >"$LISTS_LOCKED_CALLS"
    case "${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}" in
      C | C.* | POSIX)
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
        echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
        ;;
      *)
        echo "E: Sperre /var/lib/apt/lists/lock konnte nicht erlangt werden. Sie wird von Prozess 4242 (apt-get) gehalten." >&2
        echo "E: Verzeichnis /var/lib/apt/lists/ kann nicht gesperrt werden." >&2
        ;;
    esac
    exit 100
  fi
fi
STUB
cat >"$bin/sudo" <<'STUB'
#!/usr/bin/env bash
echo "sudo $*" >>"$CALL_LOG"
if [ "${1:-}" != "-n" ]; then
  echo "password prompt" >>"$CALL_LOG"
  exit 99
fi
shift
if [ "${SUDO_OK:-0}" != 1 ]; then
  echo "sudo: a password is required" >&2
  exit 1
fi
exec "$@"
STUB
chmod +x "$bin"/*

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# run <uid> <sudo works: 0/1> [<lists lock held for this many update calls> [<lock bound>]]:
# runs the script, with the settings of locale_env too; sets status, and out (its output).
locale_env=()
run() {
  : >"$log"
  echo "${3:-0}" >"$work/lists_locked"
  set +e
  out=$(env "${locale_env[@]}" PATH="$bin:$PATH" CALL_LOG="$log" FAKE_UID="$1" SUDO_OK="$2" LISTS_LOCKED_CALLS="$work/lists_locked" \
    ${4:+VELMORA_APT_LOCK_TIMEOUT=$4} bash "$script" 2>&1 </dev/null)
  status=$?
  set -e
}

# Without root rights and without password-less sudo: a clear failure, no prompt, nothing run.
run 1000 0
[ "$status" -ne 0 ] || fail "no root rights: the script succeeded"
grep -q "needs root rights" <<<"$out" || fail "no root rights: no clear message: $out"
! grep -q "password prompt" "$log" || fail "no root rights: sudo was asked without -n"
! grep -q "^apt-get" "$log" || fail "no root rights: apt-get ran"

# With password-less sudo: every call goes through sudo -n and waits for the lock.
run 1000 1
[ "$status" -eq 0 ] || fail "sudo: the script failed: $out"
! grep -q "password prompt" "$log" || fail "sudo: asked without -n"
[ "$(grep -c '^apt-get ' "$log")" -eq 2 ] || fail "sudo: apt-get not run twice: $(cat "$log")"
[ "$(grep -c '^apt-get .*-o DPkg::Lock::Timeout=300 ' "$log")" -eq 2 ] ||
  fail "sudo: apt-get does not wait for the lock: $(cat "$log")"

# As root: apt-get directly, also waiting for the lock.
run 0 0
[ "$status" -eq 0 ] || fail "root: the script failed: $out"
! grep -q "^sudo" "$log" || fail "root: sudo was used"
grep -q '^apt-get -o DPkg::Lock::Timeout=300 install -y -q --no-install-recommends ' "$log" ||
  fail "root: install does not wait for the lock: $(cat "$log")"

# The package lists' lock held by another run for two updates: the script says what it waits
# for, tries again, and installs once the lock is free.
run 0 0 2
[ "$status" -eq 0 ] || fail "lists lock: the script failed: $out"
grep -q "waiting up to 300 s for the package lists' lock (/var/lib/apt/lists/lock" <<<"$out" ||
  fail "lists lock: does not say what it waits for: $out"
[ "$(grep -c '^apt-get .* update ' "$log")" -eq 3 ] || fail "lists lock: update not tried three times: $(cat "$log")"
grep -q '^apt-get .* install ' "$log" || fail "lists lock: nothing installed after the wait: $(cat "$log")"

# The same in a German locale: apt's message is still recognised, so the script waits.
locale_env=(LC_ALL= LANG=de_DE.UTF-8 LC_MESSAGES=de_DE.UTF-8)
run 0 0 2
locale_env=()
[ "$status" -eq 0 ] || fail "lists lock, German locale: the script failed: $out"
grep -q "waiting up to 300 s for the package lists' lock (/var/lib/apt/lists/lock, held by process 4242" <<<"$out" ||
  fail "lists lock, German locale: does not say what it waits for: $out"
grep -q '^apt-get .* install ' "$log" || fail "lists lock, German locale: nothing installed: $(cat "$log")"

# Still held when the bound runs out: a clear failure, and nothing installed.
run 0 0 1000 3
[ "$status" -ne 0 ] || fail "lists lock held: the script succeeded"
grep -q "lock (/var/lib/apt/lists/lock) is still held after 3 s" <<<"$out" ||
  fail "lists lock held: no clear message: $out"
grep -q '^apt-get -o DPkg::Lock::Timeout=3 update' "$log" || fail "lists lock held: dpkg's lock bound differs: $(cat "$log")"
! grep -q '^apt-get .* install ' "$log" || fail "lists lock held: installed anyway"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "install-deps.sh: all checks passed"
