#!/usr/bin/env bash
# The multicast variant: quillet plays what rtp-sender sends, for a few
# seconds, both inside a private network namespace (loopback only, with the
# multicast range routed over it), then quillet is stopped with SIGINT.
set -uo pipefail
BUILD=${1:-build}
MEDIA=${2:-$BUILD/media}
PLAY_SECONDS=${ZENDRO_DEMO_SECONDS:-20}

if [ "${ZENDRO_DEMO_NETNS:-}" != 1 ]; then
  exec env ZENDRO_DEMO_NETNS=1 unshare -n "$0" "$@"
fi
ip link set lo up
ip route add 224.0.0.0/4 dev lo

OUT=$(mktemp -d /tmp/zendro-demo-multicast-XXXXXX)
VIDEO_OUT=${ZENDRO_DECODER_VIDEO:-}
[ -n "${ZENDRO_DEMO_SNAPSHOTS:-}" ] && VIDEO_OUT=png:$ZENDRO_DEMO_SNAPSHOTS/multicast
echo "== quillet 239.255.0.1 5000 239.255.0.2 5002 against rtp-sender (stopped with SIGINT after $PLAY_SECONDS s)"
ZENDRO_DECODER_DUMP=$OUT ZENDRO_STATUS_DIR=$OUT/status ZENDRO_OSD_KEYFILE=$OUT/no-display \
  ZENDRO_DECODER_VIDEO=$VIDEO_OUT \
  "$BUILD/quillet" 239.255.0.1 5000 239.255.0.2 5002 &
player=$!
"$BUILD/rtp-sender" --duration $((PLAY_SECONDS + 5)) --send-log "$OUT/send.log" "$MEDIA/pal.mpg" 239.255.0.1 5000 239.255.0.2 5002 &
sender=$!
sleep "$PLAY_SECONDS"
kill -INT "$player"
wait "$player"
echo "(quillet exit code $?)"
kill -INT "$sender"
wait "$sender"
echo "decoder summary:"
cat "$OUT/summary.txt"
scripts/send-to-show.py "$OUT/send.log" "$OUT/shown.log"
echo "status values:"
grep -r . "$OUT/status" 2>/dev/null | sed "s|$OUT/status/||"
rm -rf "$OUT"
