#!/usr/bin/env bash
# Builds the benchmarks optimised, without sanitizers, into build-release and
# runs each of them. Extra arguments go to every benchmark (for example
# --benchmark_filter=Demux).
set -euo pipefail

BUILD=build-release
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZENDRO_BENCH=ON -DZENDRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}"
for bench in "$BUILD"/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $bench"
  "$bench" "$@"
done
echo "== playback: CPU share and peak memory of the player"
scripts/bench-playback.sh
