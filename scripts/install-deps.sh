#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
# Safe to run again; needs root (or sudo) and no input.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-iostreams-dev
  libzmq3-dev cppzmq-dev
  libexpat1-dev
  libcurl4-openssl-dev libssl-dev
  zlib1g-dev libbz2-dev
  libutfcpp-dev nlohmann-json3-dev
  clang libclang-rt-14-dev lld
  clang-format
  libsecret-1-dev libgtk-3-dev
  memcached gnome-keyring dbus
  python3 openssl rsync
  e2fsprogs
  libosmesa6-dev libpng-dev libx11-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  # -n: never stop at a password prompt; the script promises to need no input.
  if ! command -v sudo >/dev/null 2>&1 || ! sudo -n true 2>/dev/null; then
    echo "install-deps.sh: installing packages needs root rights: run it as root or with password-less sudo." >&2
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo -n)
fi
# Another package manager run (automatic updates on a fresh machine, often) may hold a lock:
# wait for it, up to five minutes, instead of failing at once. apt-get waits for dpkg's lock
# by itself (DPkg::Lock::Timeout), but `apt-get update` fails at once while the package
# lists' lock is held: the update is tried again until that lock is free, within the same
# bound. VELMORA_APT_LOCK_TIMEOUT sets another bound in seconds.
# apt-get runs in the C locale: its lock message below is recognised by its English text,
# which a translation would hide, making a held lock look like a failure.
lock_timeout=${VELMORA_APT_LOCK_TIMEOUT:-300}
lists_lock=/var/lib/apt/lists/lock
apt_get=("${sudo_cmd[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_timeout")
deadline=$((SECONDS + lock_timeout))
waiting=0
while true; do
  status=0
  update_log=$("${apt_get[@]}" update -q 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    break
  fi
  if ! grep -q "Could not get lock $lists_lock" <<<"$update_log"; then
    printf '%s\n' "$update_log" >&2
    echo "install-deps.sh: apt-get update failed (exit $status)." >&2
    exit "$status"
  fi
  if [ "$SECONDS" -ge "$deadline" ]; then
    printf '%s\n' "$update_log" >&2
    echo "install-deps.sh: the package lists' lock ($lists_lock) is still held after ${lock_timeout} s; giving up." >&2
    exit "$status"
  fi
  if [ "$waiting" -eq 0 ]; then
    holder=$(grep -o "held by process.*" <<<"$update_log" | head -n 1 || true)
    echo "install-deps.sh: waiting up to ${lock_timeout} s for the package lists' lock ($lists_lock${holder:+, $holder})..."
    waiting=1
  fi
  sleep 2
done
printf '%s\n' "$update_log"
echo "install-deps.sh: apt-get waits up to ${lock_timeout} s for dpkg's lock if another package manager run holds it."
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
