#!/usr/bin/env bash
# Usage: check-no-test-hooks.sh <program folder>
#
# Nothing in the program folder lets its environment act for the user: no
# program or library reads the variables with which test runs answer message
# boxes or press the updater's buttons, and none defines the answering
# function that test runs preload.
set -euo pipefail
dir=$(cd "$1" && pwd)
status=0
mapfile -t objs < <(find "$dir" -type f \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) | sort)
for obj in "${objs[@]}"; do
  head -c 4 "$obj" | grep -q 'ELF' || continue
  for var in KOVRA_MESSAGEBOX_LOG KOVRA_MESSAGEBOX_ANSWER KOVRA_UPDATER_AUTO KOVRA_UPDATER_CANCEL_AT; do
    if grep -qaF "$var" "$obj"; then
      echo "${obj#$dir/} reads $var" >&2
      status=1
    fi
  done
  if nm -D --defined-only "$obj" 2>/dev/null | awk '{print $NF}' | grep -qx kovra_answer_message_box; then
    echo "${obj#$dir/} answers message boxes for the user" >&2
    status=1
  fi
done
[ ${#objs[@]} -gt 0 ] || { echo "no programs in $dir" >&2; exit 1; }
exit $status
