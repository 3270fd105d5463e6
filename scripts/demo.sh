#!/usr/bin/env bash
# The main job: what the player does today.
set -uo pipefail
BUILD=${1:-build}
echo "== zendro -h"
"$BUILD/zendro" -h
echo "(exit code $?)"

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
rm -rf "$OSD_DIR"
unset ZENDRO_OSD_KEYFILE

echo "== zendro against the encoder simulator (stopped with SIGINT after ${ZENDRO_DEMO_SECONDS:=20} s)"
MEDIA=${2:-$BUILD/media}
DEMO_DIR=$(mktemp -d /tmp/zendro-demo-XXXXXX)
export ZENDRO_OSD_KEYFILE="$DEMO_DIR/osd.ipc" ZENDRO_STATUS_DIR="$DEMO_DIR/status"
touch "$ZENDRO_OSD_KEYFILE"
"$BUILD/encoder-sim" --port 0 "$MEDIA/pal.mpg" > "$DEMO_DIR/sim.out" 2> "$DEMO_DIR/sim.log" &
SIM_PID=$!
for _ in $(seq 100); do grep -qs "listening on" "$DEMO_DIR/sim.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$DEMO_DIR/sim.out")
echo "encoder-sim serves $MEDIA/pal.mpg on 127.0.0.1:$PORT"
timeout --preserve-status -s INT "$ZENDRO_DEMO_SECONDS" "$BUILD/zendro" -P "$PORT" 127.0.0.1
echo "(exit code $?)"
kill -TERM "$SIM_PID"
wait "$SIM_PID"
cat "$DEMO_DIR/sim.log"
echo "status values:"
grep -r . "$ZENDRO_STATUS_DIR" 2>/dev/null | sed "s|$ZENDRO_STATUS_DIR/||"
rm -rf "$DEMO_DIR"

scripts/demo-multicast.sh "$BUILD" "$MEDIA"
