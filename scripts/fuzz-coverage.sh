#!/usr/bin/env bash
# Line coverage of the player's sources by the fuzz targets' inputs: builds
# the targets with clang's source-based coverage in place of the sanitizers
# (fuzz/CMakeLists.txt, ZENDRO_FUZZ_COVERAGE) into COVERAGE_DIR, runs each
# once over the corpus, seeds and regression inputs that make fuzz left in
# FUZZ_DIR, merges the profiles and prints llvm-cov's report of the given
# sources (every file of player/ when none is given).
#   scripts/fuzz-coverage.sh FUZZ_DIR COVERAGE_DIR [SOURCE...]
# e.g. scripts/fuzz-coverage.sh build-fuzz build-fuzz-coverage player/MulticastReceive.cpp
set -euo pipefail

FUZZ=${1:?usage: fuzz-coverage.sh FUZZ_DIR COVERAGE_DIR [SOURCE...]}
COVERAGE=${2:?usage: fuzz-coverage.sh FUZZ_DIR COVERAGE_DIR [SOURCE...]}
shift 2
TOP=$(cd "$(dirname "$0")/.." && pwd)
SOURCES=("$@")
[ ${#SOURCES[@]} -gt 0 ] || SOURCES=("$TOP"/player/*.cpp)
JOBS=${JOBS:-4}

cmake -S "$TOP/fuzz" -B "$COVERAGE" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZENDRO_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$COVERAGE" -j "$JOBS" >/dev/null

profiles=$COVERAGE/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
work=$(mktemp -d /tmp/zendro-fuzz-coverage-XXXXXX)
trap 'rm -rf "$work"' EXIT
objects=()
for binary in "$COVERAGE"/*_fuzz; do
  target=$(basename "$binary")
  inputs=()
  for kind in corpus seeds regressions; do
    [ -d "$FUZZ/$kind/$target" ] && inputs+=("$FUZZ/$kind/$target")
  done
  objects+=(-object "$binary")
  [ ${#inputs[@]} -gt 0 ] || continue
  mkdir -p "$work/$target"
  echo "coverage: $target over ${inputs[*]}"
  # -runs=0: each input once, nothing mutated; the targets' own files go to a folder removed at the end.
  TMPDIR=$work/$target LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" \
    "$binary" -runs=0 -close_fd_mask=3 -timeout=1200 -rss_limit_mb=4096 "${inputs[@]}" \
    >"$COVERAGE/$target.log" 2>&1
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$COVERAGE/fuzz.profdata"
llvm-cov report "${objects[@]:1}" -instr-profile="$COVERAGE/fuzz.profdata" "${SOURCES[@]}"
