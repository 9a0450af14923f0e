#!/usr/bin/env bash
# Installs what is missing, builds and starts the main program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/install-deps.sh"
bash "$here/scripts/build.sh"
build=${BUILD_DIR:-$here/build}
prog="$build/Kovra/Kovra"
if [ ! -x "$prog" ]; then
  echo "The main program is not built yet; the libraries and tests are." >&2
  exit 1
fi
exec "$prog" "$@"
