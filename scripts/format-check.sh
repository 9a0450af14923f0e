#!/usr/bin/env bash
# Reports every tracked C++ source whose layout differs from .clang-format
# (real replies and frames in fixtures/ are not ours to lay out). Status 1 when
# one does. Needs clang-format (Debian: apt-get install clang-format).
# CLANG_FORMAT names another binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format-check: $clang_format not found (apt-get install clang-format)" >&2
  exit 2
fi
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' ':!:fixtures/')
if [ ${#files[@]} -eq 0 ]; then
  echo "format-check: no C++ sources tracked" >&2
  exit 2
fi
# --dry-run -Werror: an error (and a failing status) for each place that would
# change. The files are listed; KOVRA_FORMAT_VERBOSE=1 shows every place.
out=$(printf '%s\0' "${files[@]}" | xargs -0 -n 100 "$clang_format" --dry-run -Werror --style=file 2>&1) && status=0 || status=1
if [ $status -ne 0 ]; then
  if [ "${KOVRA_FORMAT_VERBOSE:-0}" = 1 ]; then
    printf '%s\n' "$out"
  else
    printf '%s\n' "$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*/\1/p' | sort -u
  fi
  echo "format-check: the files above differ from .clang-format (clang-format -i <file> lays one out)" >&2
fi
exit $status
