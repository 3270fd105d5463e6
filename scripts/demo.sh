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
