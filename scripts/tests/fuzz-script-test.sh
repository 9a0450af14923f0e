#!/usr/bin/env bash
# scripts/fuzz.sh against a small tree that declares its targets through the
# project's own kovra_add_fuzz: with Clang here, a harness that does not
# compile and a configure that fails each fail the run and say why, and a
# harness that builds is run under libFuzzer; without Clang the run is skipped.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kovra-fuzz-script.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A tree with scripts/fuzz.sh, the build helpers and the given CMakeLists body.
make_tree() {
  local tree=$1 body=$2
  mkdir -p "$tree/scripts" "$tree/cmake" "$tree/tools"
  cp "$here/scripts/fuzz.sh" "$tree/scripts/"
  cp "$here/cmake/KovraHelpers.cmake" "$tree/cmake/"
  cp -r "$here/tools/fuzz" "$tree/tools/"
  cat >"$tree/good.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
CPP
  cat >"$tree/broken.cpp" <<'CPP'
#include <cstddef>
#include <cstdint>
static_assert(sizeof(int) == 0, "this harness does not compile");
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
CPP
  cat >"$tree/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(FuzzScriptCheck C CXX)
set(CMAKE_CXX_STANDARD 20)
list(APPEND CMAKE_MODULE_PATH \${CMAKE_SOURCE_DIR}/cmake)
find_package(Threads REQUIRED)
include(KovraHelpers)
$body
CMAKE
}

# Runs the tree's fuzz.sh; sets status and output.
run_fuzz() {
  local tree=$1
  shift
  output=$(env "$@" FUZZ_SECONDS=1 JOBS=2 bash "$tree/scripts/fuzz.sh" 2>&1)
  status=$?
}

# Without Clang: skipped, and a success.
nobin="$work/no-clang-bin"
mkdir -p "$nobin"
for f in /usr/bin/* /bin/*; do
  name=${f##*/}
  case "$name" in clang*) continue ;; esac
  [ -e "$nobin/$name" ] || ln -s "$f" "$nobin/$name"
done
make_tree "$work/noclang" 'kovra_add_fuzz(NAME broken SOURCES broken.cpp)'
run_fuzz "$work/noclang" PATH="$nobin"
[ "$status" -eq 0 ] || fail "without clang the run fails ($status): $output"
grep -q "skipped" <<<"$output" || fail "without clang the run does not say it is skipped: $output"

if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "clang is not installed: only the run without it was tried"
  [ "$failures" -eq 0 ] || exit 1
  exit 77
fi

# A harness that builds: run under libFuzzer, a success.
make_tree "$work/good" 'kovra_add_fuzz(NAME good SOURCES good.cpp)'
run_fuzz "$work/good"
[ "$status" -eq 0 ] || fail "a harness that builds fails the run ($status): $output"
grep -q "fuzz_good for 1s" <<<"$output" || fail "the harness that builds was not run: $output"

# One harness that does not compile beside one that does: the run fails with
# the compiler's reason.
make_tree "$work/broken" 'kovra_add_fuzz(NAME good SOURCES good.cpp)
kovra_add_fuzz(NAME broken SOURCES broken.cpp)'
run_fuzz "$work/broken"
[ "$status" -ne 0 ] || fail "a harness that does not compile passes: $output"
grep -q "FAILED" <<<"$output" || fail "the failed build does not say it failed: $output"
grep -q "this harness does not compile" <<<"$output" || fail "the compiler's reason is not shown: $output"
grep -q "skipped" <<<"$output" && fail "a failed build is reported as skipped: $output"

# A configure that fails: the run fails with cmake's reason.
make_tree "$work/noconfigure" 'message(FATAL_ERROR "the fuzz tree cannot be configured")'
run_fuzz "$work/noconfigure"
[ "$status" -ne 0 ] || fail "a configure that fails passes: $output"
grep -q "the fuzz tree cannot be configured" <<<"$output" || fail "cmake's reason is not shown: $output"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "fuzz.sh: every case behaved"
