#!/usr/bin/env bash
# Every benchmark, each printing its own headed table: the receive benchmark
# (zendro against ffmpeg on the same streams from encoder-sim), the same for
# quillet over RTP (beside a build of an earlier commit, BENCH_BEFORE_COMMIT,
# in build-bench-before; in a private network namespace, so as root) and on a
# transport stream over UDP (beside ffmpeg, in a namespace too), the
# network-fault table over RTP (quillet of both builds beside GStreamer's
# receiver on the same rtp-sender faults, in a namespace too), the
# demultiplexing rate on an ffmpeg-made file (beside memcpy and ffmpeg), the
# same as a transport stream, the synthetic demultiplexing benchmark, the playback cost with the decoder's
# back-end, the latency over the content matrix and the start-up over HTTP,
# RTP and a transport stream over UDP (beside ffmpeg). Builds optimised, without sanitizers, into build-bench, with the
# stand-in decoder's picture and sound back-end left out (its libraries would
# add their pages to the player's resident memory). BENCH_ROUNDS and
# BENCH_SECONDS set the rounds and their length; extra arguments go to the
# Google Benchmark programs (for example --benchmark_filter=Demux).
# BENCH_BEFORE=FOLDER adds a column to the latency table: the zendro built
# in FOLDER (say, of an older commit) against the same streams and sender.
set -euo pipefail

BUILD=build-bench
MEDIA=build/media/bench
ROUNDS=${BENCH_ROUNDS:-5}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZENDRO_DECODER_AV=OFF -DZENDRO_TESTS=OFF -DZENDRO_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" >/dev/null
scripts/make-test-media.sh --bench "$MEDIA"

# The multicast receive as it was before its reorder stage, with the batch
# bound of 20 ms (640eeb7: before its batches).
BEFORE_COMMIT=${BENCH_BEFORE_COMMIT:-9c22a0b}
BEFORE=build-bench-before
if [ "$(cat "$BEFORE/commit" 2>/dev/null)" != "$BEFORE_COMMIT" ]; then
  rm -rf "$BEFORE"
  mkdir -p "$BEFORE/source"
  git archive "$BEFORE_COMMIT" | tar -x -C "$BEFORE/source"
  cmake -S "$BEFORE/source" -B "$BEFORE/build" -DCMAKE_BUILD_TYPE=Release -DZENDRO_DECODER_AV=OFF \
      -DZENDRO_TESTS=OFF >/dev/null
  cmake --build "$BEFORE/build" -j "${JOBS:-2}" --target zendro >/dev/null
  echo "$BEFORE_COMMIT" >"$BEFORE/commit"
fi

echo "== receive: zendro against ffmpeg -c copy -f null, the same stream from encoder-sim"
scripts/bench-receive.py "$BUILD" "$MEDIA"
echo
echo "== receive over RTP: quillet (and quillet at $BEFORE_COMMIT) against ffmpeg -c copy -f null from an SDP file"
unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec scripts/bench-receive.py --rtp "$@"' \
    sh "$BUILD" "$MEDIA" "$BEFORE/build"
echo
echo "== receive of a transport stream over UDP: quillet against ffmpeg -c copy -f null, the same datagrams"
unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec scripts/bench-receive.py --ts "$@"' \
    sh "$BUILD" "$MEDIA"
echo
echo "== network faults over RTP: quillet (and at $BEFORE_COMMIT) beside GStreamer's receiver, the same rtp-sender faults"
scripts/make-test-media.sh build/media >/dev/null
unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec scripts/bench-faults.py "$@"' \
    sh build/media/pal.mpg "$BUILD" "$BEFORE/build"
echo
echo "== demultiplexing an ffmpeg-made program stream: zendro's path, read + memcpy, ffmpeg -c copy"
"$BUILD/demux_file" "$MEDIA/big.mpg" "$ROUNDS"
echo
echo "== demultiplexing the same stream as a transport stream (ffmpeg -c copy -f mpegts)"
[ -s "$MEDIA/big.ts" ] || ffmpeg -nostdin -loglevel error -y -i "$MEDIA/big.mpg" -c copy -f mpegts "$MEDIA/big.ts"
"$BUILD/demux_file" "$MEDIA/big.ts" "$ROUNDS"
for bench in "$BUILD"/*_bench; do
  [ -x "$bench" ] || continue
  echo
  echo "== $bench (synthetic stream)"
  # Without the player's own lines on each pass.
  "$bench" "$@" | grep -v -e '^Stream is synced$' -e '^Audio format: '
done
echo
echo "== playback: CPU share and peak memory of the player with the decoder's back-end"
scripts/bench-playback.sh
echo
echo "== latency over the content matrix: floor, send-to-show, drops and audio underflows after 10 s"
scripts/make-test-media.sh --matrix build/media
scripts/bench-latency.py build/media "$BUILD" ${BENCH_BEFORE:+"$BENCH_BEFORE"}
echo
echo "== start-up: first picture after the start, zendro beside ffmpeg, joined at 7 places in the GOP"
scripts/make-test-media.sh --startup build/media && scripts/bench-startup.py build/media "$BUILD" ${BENCH_BEFORE:+"$BENCH_BEFORE"}
echo
echo "== start-up over RTP: first picture after joining, quillet beside ffmpeg from an SDP file, 7 places in the GOP"
unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec scripts/bench-startup.py --rtp "$@"' \
    sh build/media "$BUILD" ${BENCH_BEFORE:+"$BENCH_BEFORE"}
echo
echo "== start-up on a transport stream: first picture after joining, quillet beside the program stream and ffmpeg"
unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec scripts/bench-startup.py --ts "$@"' \
    sh build/media "$BUILD" ${BENCH_BEFORE:+"$BENCH_BEFORE"}
