#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer for a bounded time, when Clang is here.
#   FUZZ_SECONDS  seconds per target (default 60); a target whose inputs cost
#                 much more than the others' gets a multiple of it (its BUDGET
#                 in kovra_add_fuzz)
#   FUZZ_BUILD    build folder for the Clang build (default build-fuzz)
# Without clang or clang++ it says so and succeeds: the seeded replay drivers of
# the ordinary build (run by ctest) still cover the seed corpora. With Clang
# here, a configure or build that fails fails the run, with its reason: a
# harness that no longer builds must not pass as "skipped".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-$here/build-fuzz}
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz.sh: clang++ not found; libFuzzer runs skipped"
  exit 0
fi
if [ ! -f "$build/build.ninja" ]; then
  log="${TMPDIR:-/tmp}/kovra-fuzz-configure.log"
  if ! cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKOVRA_LIBFUZZER=ON \
      -DKOVRA_BUILD_TESTS=OFF -DKOVRA_BUILD_BENCH=OFF >"$log" 2>&1; then
    echo "fuzz.sh: FAILED: the Clang configure failed:"
    tail -n 30 "$log"
    rm -rf "$build"
    exit 1
  fi
fi
shopt -s nullglob
targets=()
for f in "$build"/fuzz/fuzz_*.corpus; do
  targets+=("$(basename "$f" .corpus)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: FAILED: the Clang build declares no fuzz targets"
  exit 1
fi
if ! cmake --build "$build" -j "${JOBS:-4}" --target "${targets[@]}"; then
  echo "fuzz.sh: FAILED: the fuzz targets do not build with Clang (the compiler's messages are above)"
  exit 1
fi
# ASan keeps freed memory out of use for a while to catch late uses; its
# default 256 MB makes the targets that open files or start threads at every
# input take fresh pages for each buffer, several times slower. 32 MB still
# holds everything an input frees.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=32}
status=0
for t in "${targets[@]}"; do
  seeds=$(sed -n 1p "$build/fuzz/$t.corpus")
  budget=$(sed -n 2p "$build/fuzz/$t.corpus")
  limit=$((seconds * ${budget:-1}))
  work="$build/fuzz/work/$t"
  mkdir -p "$work"
  echo "fuzz.sh: $t for ${limit}s"
  # New inputs go to the work folder; the committed seeds are only read.
  if ! "$build/fuzz/$t" -max_total_time="$limit" -max_len=4096 -timeout=10 \
       -artifact_prefix="$build/fuzz/$t-" "$work" ${seeds:+"$seeds"} >"$build/fuzz/$t.log" 2>&1; then
    echo "fuzz.sh: $t failed; see $build/fuzz/$t.log and its crash file"
    tail -n 30 "$build/fuzz/$t.log"
    status=1
  fi
done
exit $status
