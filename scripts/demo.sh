#!/usr/bin/env bash
# The main job: both variants play a generated stream into the stand-in
# decoder, the unicast one against the encoder simulator on loopback, the
# multicast one against the RTP sender inside a private network namespace.
set -uo pipefail
BUILD=${1:-build}
MEDIA=${2:-$BUILD/media}
export ZENDRO_DEMO_SECONDS=${ZENDRO_DEMO_SECONDS:-15}
# Pictures: a window (and sound) when there is a display, PNG snapshots in
# the build folder otherwise.
SNAPSHOTS="$BUILD/demo-snapshots"
if [ -z "${DISPLAY:-}" ] && [ -z "${ZENDRO_DECODER_VIDEO:-}" ]; then
  rm -rf "$SNAPSHOTS"
  mkdir -p "$SNAPSHOTS"
  export ZENDRO_DEMO_SNAPSHOTS="$SNAPSHOTS"
fi

echo "== zendro -h"
"$BUILD/zendro" -h
echo "(exit code $?)"

echo
echo "== display round trip: osd-display owns a private queue, osd-send posts to it"
OSD_DIR=$(mktemp -d /tmp/zendro-demo-osd-XXXXXX)
export ZENDRO_OSD_KEYFILE="$OSD_DIR/osd.ipc"
"$BUILD/osd-display" > "$OSD_DIR/display.log" 2>&1 &
DISPLAY_PID=$!
for _ in $(seq 50); do grep -qs "osd-display: queue" "$OSD_DIR/display.log" && break; sleep 0.1; done
"$BUILD/osd-send" pal
"$BUILD/osd-send" print 40 500 "time: 12:00:00"
"$BUILD/osd-send" clear 0
sleep 0.3
kill -TERM "$DISPLAY_PID"
wait "$DISPLAY_PID"
cat "$OSD_DIR/display.log"

echo
echo "== zendro -v -r 5000 against the encoder simulator (SIGINT after $ZENDRO_DEMO_SECONDS s)"
DEMO_DIR=$(mktemp -d /tmp/zendro-demo-XXXXXX)
export ZENDRO_STATUS_DIR="$DEMO_DIR/status" ZENDRO_DECODER_DUMP="$DEMO_DIR"
export ZENDRO_PARAMS="$PWD/platform/libcommon/params.sample"
"$BUILD/osd-display" > "$DEMO_DIR/display.log" 2>&1 &
DISPLAY_PID=$!
"$BUILD/encoder-sim" --port 0 --send-log "$DEMO_DIR/send.log" "$MEDIA/pal.mpg" > "$DEMO_DIR/sim.out" 2> "$DEMO_DIR/sim.log" &
SIM_PID=$!
for _ in $(seq 100); do grep -qs "listening on" "$DEMO_DIR/sim.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$DEMO_DIR/sim.out")
echo "encoder-sim serves $MEDIA/pal.mpg on 127.0.0.1:$PORT"
VIDEO_OUT=${ZENDRO_DECODER_VIDEO:-}
[ -n "${ZENDRO_DEMO_SNAPSHOTS:-}" ] && VIDEO_OUT=png:$ZENDRO_DEMO_SNAPSHOTS/unicast
ZENDRO_DECODER_VIDEO=$VIDEO_OUT "$BUILD/zendro" -v -r 5000 -P "$PORT" 127.0.0.1 &
PLAYER_PID=$!
sleep "$ZENDRO_DEMO_SECONDS"
kill -INT "$PLAYER_PID"
wait "$PLAYER_PID"
echo "(zendro exit code $?)"
kill -TERM "$SIM_PID" "$DISPLAY_PID"
wait "$SIM_PID" "$DISPLAY_PID"
echo "encoder-sim: $(cat "$DEMO_DIR/sim.log")"
echo "display events:"
cat "$DEMO_DIR/display.log"
echo "status values:"
grep -r . "$ZENDRO_STATUS_DIR" 2>/dev/null | sed "s|$ZENDRO_STATUS_DIR/||"
echo "decoder summary:"
cat "$DEMO_DIR/summary.txt"
scripts/send-to-show.py "$DEMO_DIR/send.log" "$DEMO_DIR/shown.log"
unset ZENDRO_DECODER_DUMP ZENDRO_STATUS_DIR
rm -rf "$OSD_DIR" "$DEMO_DIR"

echo
scripts/demo-multicast.sh "$BUILD" "$MEDIA"

if [ -n "${ZENDRO_DEMO_SNAPSHOTS:-}" ]; then
  echo
  echo "== snapshots of what the decoder showed (no display here):"
  ls "$ZENDRO_DEMO_SNAPSHOTS"/*/*.png
fi
