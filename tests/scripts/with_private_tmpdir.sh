#!/usr/bin/env bash
# Runs a command with TMPDIR pointing into a folder that only this user may enter (mode
# 0700), as a private TMPDIR below root's home is; the folder goes afterwards. The command's
# exit status is this script's.
#
#   bash tests/scripts/with_private_tmpdir.sh <command> [<argument>...]
set -uo pipefail

private=$(mktemp -d) || exit 1
trap 'rm -rf "$private"' EXIT
chmod 700 "$private"
mkdir "$private/tmp"
TMPDIR="$private/tmp" "$@"
