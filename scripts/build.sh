#!/usr/bin/env bash
# Configures and builds the suite into ${BUILD_DIR:-build}: everything, or only
# the targets named in KOVRA_TARGETS (separated by spaces).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
targets=()
if [ -n "${KOVRA_TARGETS:-}" ]; then
  read -r -a names <<< "$KOVRA_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
