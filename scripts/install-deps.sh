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
  clang libclang-rt-14-dev
  clang-format
  libsecret-1-dev libgtk-3-dev
  memcached gnome-keyring dbus
  python3 openssl rsync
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
# Another package manager run (automatic updates on a fresh machine, often) holds the lock:
# wait for it up to five minutes instead of failing at once.
apt_options=(-o DPkg::Lock::Timeout=300)
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update -q
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y -q \
  --no-install-recommends "${missing[@]}"
