#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# As yourself: what a run under sudo builds would be root's.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  echo "Run scripts/test.sh as yourself, without sudo: it asks sudo for the packages it installs," \
    "and what it builds as root would be root's." >&2
  exit 1
fi
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
cd "$build"
export QT_QPA_PLATFORM=offscreen
# A private runtime folder keeps the tests' sockets and lock files apart from a running program.
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/kovra-test-rt.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
ctest --output-on-failure -j "$(nproc)" "$@"
