#!/usr/bin/env bash
# Plays build/media/pal.mpg (4 Mbit/s) in real time from the encoder simulator
# into the stand-in decoder for BENCH_SECONDS (default 30) with an optimised
# build, and reports the player's CPU share of one core and its peak resident
# memory, as /usr/bin/time measures them, once with the decoder's picture and
# sound back-end off and once decoding everything (PNG snapshots, WAV sound),
# with the back-end thread's CPU shown apart. SIM_OPTIONS go to the simulator,
# e.g. "--burst-hold 40" for an encoder that sends each frame's data at once.
set -euo pipefail

BUILD=${BUILD:-build-release}
MEDIA=${MEDIA:-build/media}
SECONDS_TO_PLAY=${BENCH_SECONDS:-30}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZENDRO_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target zendro encoder-sim >/dev/null
scripts/make-test-media.sh "$MEDIA" >/dev/null

OUT=$(mktemp -d /tmp/zendro-bench-XXXXXX)
trap 'rm -rf "$OUT"' EXIT
export ZENDRO_STATUS_DIR="$OUT/status" ZENDRO_OSD_KEYFILE="$OUT/no-display" ZENDRO_DECODER_DUMP="$OUT"

# One real-time play; the arguments are NAME=value settings of the decoder's
# back-end.
play() {
  "$BUILD/encoder-sim" --port 0 ${SIM_OPTIONS:-} "$MEDIA/pal.mpg" > "$OUT/sim.out" 2> "$OUT/sim.log" &
  SIM_PID=$!
  for _ in $(seq 100); do grep -qs "listening on" "$OUT/sim.out" && break; sleep 0.1; done
  PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$OUT/sim.out")

  env "$@" /usr/bin/time -v -o "$OUT/time.txt" "$BUILD/zendro" -P "$PORT" 127.0.0.1 > "$OUT/player.out" 2>&1 &
  TIME_PID=$!
  sleep "$SECONDS_TO_PLAY"
  pkill -INT -P "$TIME_PID" zendro || true
  wait "$TIME_PID" || true
  kill -TERM "$SIM_PID"
  wait "$SIM_PID" || true

  user=$(sed -n 's/^\tUser time (seconds): //p' "$OUT/time.txt")
  sys=$(sed -n 's/^\tSystem time (seconds): //p' "$OUT/time.txt")
  wall=$(sed -n 's/^\tElapsed (wall clock) time (h:mm:ss or m:ss): //p' "$OUT/time.txt")
  rss=$(sed -n 's/^\tMaximum resident set size (kbytes): //p' "$OUT/time.txt")
  backEnd=$(sed -n 's/^back-end CPU: \([0-9.]*\) s$/\1/p' "$OUT/summary.txt")
  seconds=$(echo "$wall" | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
  echo "played ${seconds} s of pal.mpg (4 Mbit/s) in real time${SIM_OPTIONS:+ (encoder-sim $SIM_OPTIONS)}, decoder back-end: $*"
  awk -v u="$user" -v s="$sys" -v b="${backEnd:-0}" -v w="$seconds" 'BEGIN {
    printf "CPU: %.2f s user + %.2f s system = %.2f%% of one core\n", u, s, 100 * (u + s) / w
    printf "  the player'"'"'s own threads: %.2f%% of one core; the decoder back-end'"'"'s thread: %.2f%%\n", 100 * (u + s - b) / w, 100 * b / w }'
  echo "peak resident memory: $rss KiB ($((rss / 1024)) MiB)"
  echo "decoder summary:"
  cat "$OUT/summary.txt"
}

play ZENDRO_DECODER_VIDEO=none ZENDRO_DECODER_AUDIO=none
echo
play ZENDRO_DECODER_VIDEO=png:"$OUT/snapshots" ZENDRO_DECODER_AUDIO=wav:"$OUT/sound.wav"
