#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
bash "$here/scripts/install-deps.sh"
# Run it as yourself: it asks sudo for the packages. Under sudo, the build goes
# back to whoever ran sudo at the end and its install prefix is theirs, so that
# their later runs (and `cmake --install`) can use it.
config=()
owner=""
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  owner="$SUDO_UID:${SUDO_GID:-$SUDO_UID}"
  home=$(getent passwd "$SUDO_UID" | cut -d: -f6 || true)
  if [ -n "$home" ]; then config+=(-DCMAKE_INSTALL_PREFIX="$home/.local"); fi
fi
# A private runtime folder keeps the tests' sockets and lock files apart from a running program.
export XDG_RUNTIME_DIR=$(mktemp -d /tmp/kovra-test-rt.XXXXXX)
chmod 700 "$XDG_RUNTIME_DIR"
trap 'rm -rf "$XDG_RUNTIME_DIR"; if [ -n "$owner" ] && [ -d "$build" ]; then chown -R "$owner" "$build"; fi' EXIT
bash "$here/scripts/build.sh" "${config[@]}"
cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j "$(nproc)" "$@"
