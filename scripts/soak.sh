#!/usr/bin/env bash
# Long run of both variants at once, in a private network namespace: zendro
# against encoder-sim and quillet against rtp-sender, both senders with 100 ms
# of jitter, rtp-sender also losing 0.5 % of its datagrams at random and
# sending every 40th after its successor, looping build/media/pal.mpg (a loop
# boundary every 20 s), the unicast clocks starting 10 minutes before the
# 33-bit wrap and the RTP timestamps 15 minutes before the 32-bit wrap, and a
# second zendro against a second encoder-sim looping the static dark scene of
# the content matrix (small pictures, several to a packet). Two senders' clocks
# drift against the box's, as an encoder's crystal does: the static scene's
# runs 100 ppm fast, rtp-sender's 100 ppm slow (0.36 s an hour either way).
# A second quillet plays a live encoder's transport stream in RTP: ffmpeg
# encoding a moving pattern and a tone in real time (4 Mbit/s, 12-picture
# GOPs with two B pictures), at its own pace, to a third group.
# Prints one line a minute per variant: held latency (average and largest),
# decoder drops, audio underflows, refused feeds, the player's resident memory
# and CPU share.
#
#   scripts/soak.sh BINARIES MEDIA [SECONDS]    (default 3600)
#
# BINARIES holds zendro, quillet, encoder-sim and rtp-sender (ffmpeg comes
# from the path); `make soak`
# builds them optimised and copies them away first, so that rebuilding
# during the run disturbs nothing. Ends with a verdict: no exit before the
# end, resident memory flat (within 1 MiB after the first minute), no audio
# underflow after the first minute, and the held latency flat: the mean of
# the last ten minutes within a frame (40 ms) of the mean of minutes 2 to 11
# (the drift uncorrected would move it by 0.3 s).
set -euo pipefail

if [ -z "${ZENDRO_SOAK_INSIDE:-}" ]; then
  exec env ZENDRO_SOAK_INSIDE=1 unshare -n "$0" "$@"
fi
ip link set lo up
ip route add 224.0.0.0/4 dev lo

BIN=$(cd "$1" && pwd)
MEDIA=$(cd "$2" && pwd)
SECONDS_TO_RUN=${3:-3600}
MINUTES=$((SECONDS_TO_RUN / 60))
OUT=$(mktemp -d /tmp/zendro-soak-XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$OUT"
}
trap cleanup EXIT

start_player() {  # name, then the player's command line
  local name=$1; shift
  mkdir -p "$OUT/$name"
  env ZENDRO_DECODER_DUMP="$OUT/$name" ZENDRO_DECODER_FIGURES_ONLY=1 ZENDRO_STATUS_DIR="$OUT/$name/status" \
      ZENDRO_OSD_KEYFILE="$OUT/no-display" ZENDRO_PARAMS="$OUT/no-params" \
      "$@" > "$OUT/$name/player.out" 2> "$OUT/$name/player.err" &
  PIDS+=($!)
}

"$BIN/encoder-sim" --port 0 --jitter 100 --seed 7 --near-wrap 600 "$MEDIA/pal.mpg" > "$OUT/sim.out" 2> "$OUT/sim.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -qs "listening on" "$OUT/sim.out" && break; sleep 0.1; done
PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$OUT/sim.out")
declare -A PLAYER
start_player unicast "$BIN/zendro" -v -P "$PORT" 127.0.0.1
PLAYER[unicast]=${PIDS[-1]}
"$BIN/encoder-sim" --port 0 --jitter 100 --seed 8 --clock-ppm 100 "$MEDIA/matrix/static-4M-default.mpg" \
    > "$OUT/static-sim.out" 2> "$OUT/static-sim.err" &
PIDS+=($!)
for _ in $(seq 100); do grep -qs "listening on" "$OUT/static-sim.out" && break; sleep 0.1; done
STATIC_PORT=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$OUT/static-sim.out")
start_player static "$BIN/zendro" -v -P "$STATIC_PORT" 127.0.0.1
PLAYER[static]=${PIDS[-1]}
start_player multicast "$BIN/quillet" -v 239.255.0.1 5000 239.255.0.2 5002
PLAYER[multicast]=${PIDS[-1]}
sleep 1
"$BIN/rtp-sender" --jitter 100 --seed 7 --loss-random 0.005 --reorder 40 --clock-ppm -100 \
    --timestamp-start $((4294967296 - 900 * 90000)) "$MEDIA/pal.mpg" 239.255.0.1 5000 239.255.0.2 5002 \
    > "$OUT/sender.out" 2> "$OUT/sender.err" &
PIDS+=($!)
start_player transport "$BIN/quillet" -v rtp://@239.255.0.3:5004
PLAYER[transport]=${PIDS[-1]}
sleep 1
ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i testsrc2=size=720x576:rate=25 \
    -re -f lavfi -i sine=frequency=440:sample_rate=48000 -c:v mpeg2video -b:v 4M -maxrate 4M -bufsize 1835k \
    -g 12 -bf 2 -c:a mp2 -b:a 192k -ac 2 -f rtp_mpegts "rtp://239.255.0.3:5004?ttl=0" \
    > "$OUT/encoder.out" 2> "$OUT/encoder.err" &
PIDS+=($!)
NAMES=(unicast static multicast transport)

TICKS=$(getconf CLK_TCK)
declare -A lastCpu firstRss lastRss worstRss exited underflowsLate heldEarly heldLate
cpuTicks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
rssKib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
for name in "${NAMES[@]}"; do
  lastCpu[$name]=0; worstRss[$name]=0; exited[$name]=""; underflowsLate[$name]=0; heldEarly[$name]=""; heldLate[$name]=""
done
# The held latency of the minutes compared: 2 to 11, and the last ten.
EARLY_FIRST=2
EARLY_LAST=11
LATE_FIRST=$((MINUTES > 10 ? MINUTES - 9 : 1))
meanOf() { echo "$1" | awk 'NF { s += $1; n++ } END { if (n) printf "%.1f", s / n; else print "?" }'; }

echo "soak: $MINUTES minute(s); each line: the decoder's figures of that minute, the player's memory and CPU share"
startTime=$(date +%s)
for minute in $(seq "$MINUTES"); do
  wait=$((startTime + minute * 60 + 3 - $(date +%s)))
  [ "$wait" -le 0 ] || sleep "$wait"
  for name in "${NAMES[@]}"; do
    pid=${PLAYER[$name]}
    if ! kill -0 "$pid" 2>/dev/null; then
      [ -n "${exited[$name]}" ] || exited[$name]="minute $minute"
      echo "$minute $name: the player has exited"
      continue
    fi
    line=$(tail -n 1 "$OUT/$name/periods.log" 2>/dev/null || true)
    held=$(echo "$line" | sed -n 's/.*held latency average \([0-9.]*\) ms largest \([0-9.]*\) ms.*/\1 \2/p')
    dropped=$(echo "$line" | sed -n 's/.* dropped \([0-9]*\),.*/\1/p')
    underflows=$(echo "$line" | sed -n 's/.*audio underflows \([0-9]*\),.*/\1/p')
    refused=$(echo "$line" | sed -n 's/.*feeds refused \([0-9]*\).*/\1/p')
    cpu=$(cpuTicks "$pid"); rss=$(rssKib "$pid")
    share=$(awk -v c="$cpu" -v l="${lastCpu[$name]}" -v t="$TICKS" 'BEGIN { printf "%.1f%%", 100 * (c - l) / t / 60 }')
    lastCpu[$name]=$cpu
    [ "$minute" -eq 1 ] && firstRss[$name]=$rss
    lastRss[$name]=$rss
    if [ "$minute" -gt 1 ]; then
      growth=$((rss - firstRss[$name]))
      [ "$growth" -gt "${worstRss[$name]}" ] && worstRss[$name]=$growth
      underflowsLate[$name]=$((underflowsLate[$name] + ${underflows:-0}))
    fi
    if [ -n "$held" ]; then
      [ "$minute" -ge "$EARLY_FIRST" ] && [ "$minute" -le "$EARLY_LAST" ] && heldEarly[$name]+="${held% *}"$'\n'
      [ "$minute" -ge "$LATE_FIRST" ] && heldLate[$name]+="${held% *}"$'\n'
    fi
    printf "%-4s %-9s held avg %7s ms max %7s ms, drops %3s, underflows %3s, refused %6s, RSS %6s KiB, CPU %6s\n" \
        "$minute" "$name" "${held% *}" "${held#* }" "${dropped:-?}" "${underflows:-?}" "${refused:-?}" "$rss" "$share"
  done
done

verdict=0
for name in "${NAMES[@]}"; do
  pid=${PLAYER[$name]}
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" && code=0 || code=$?
  heading=$(grep "latency heading for" "$OUT/$name/player.out" | tail -n 1 | sed -n 's/.*heading for \([0-9.]*\) frame.*/\1/p')
  early=$(meanOf "${heldEarly[$name]}"); late=$(meanOf "${heldLate[$name]}")
  moved=$(awk -v a="$early" -v b="$late" 'BEGIN { if (a == "?" || b == "?") print "?"; else printf "%+.1f", b - a }')
  echo "$name: exit ${code} at SIGINT${exited[$name]:+, exited early at ${exited[$name]}}; RSS after minute 1 grew by at most ${worstRss[$name]} KiB; audio underflows after minute 1: ${underflowsLate[$name]}; held latency minutes $EARLY_FIRST-$EARLY_LAST ${early} ms, last ten ${late} ms (${moved} ms); controller heading for ${heading:-?} frame(s)"
  # A run of a minute has no second minute to compare with.
  flat=$(awk -v m="$moved" -v n="$MINUTES" 'BEGIN { print (m == "?" ? n < 2 : m <= 40 && m >= -40) ? 1 : 0 }')
  { [ "$code" = 31 ] && [ "${worstRss[$name]}" -le 1024 ] && [ "${underflowsLate[$name]}" -eq 0 ] && [ "$flat" = 1 ]; } ||
      verdict=1
done
[ "$verdict" -eq 0 ] && echo "soak: held" || echo "soak: FAILED"
exit "$verdict"
