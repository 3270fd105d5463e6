#!/usr/bin/env bash
# Makes the stream corpus with ffmpeg, deterministically, into the folder
# given (default build/media/corpus): short clips with the ordinary settings
# of the encoders the player meets. A clip that is already there is kept.
# One line per clip: name|video size|frame rate|seconds|video options|audio options|muxer.
set -euo pipefail

OUT=${1:-build/media/corpus}
mkdir -p "$OUT"

COMMON=(-nostdin -hide_banner -loglevel error -y -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact)
MPEG2="-c:v mpeg2video -b:v 4M -maxrate 4M -bufsize 1835k -pix_fmt yuv420p"

CLIPS="
bf0-32khz|720x576|25|4|$MPEG2 -g 12 -bf 0|-c:a mp2 -ar 32000 -ac 2 -b:a 192k|vob
bf1-44khz|720x576|25|4|$MPEG2 -g 12 -bf 1|-c:a mp2 -ar 44100 -ac 2 -b:a 128k|vob
bf3-mono-32k|720x576|25|4|$MPEG2 -g 12 -bf 3|-c:a mp2 -ar 48000 -ac 1 -b:a 32k|vob
closed-gop-384k|720x576|25|4|$MPEG2 -g 12 -bf 2 -flags +cgop -sc_threshold 1000000000|-c:a mp2 -ar 48000 -ac 2 -b:a 384k|vob
intra-only|720x576|25|4|-c:v mpeg2video -b:v 8M -maxrate 8M -bufsize 1835k -pix_fmt yuv420p -g 1 -bf 0|-c:a mp2 -ar 48000 -ac 1 -b:a 64k|vob
gop300|544x576|25|13|-c:v mpeg2video -b:v 2M -maxrate 2M -bufsize 1835k -pix_fmt yuv420p -g 300 -bf 2|-c:a mp2 -ar 48000 -ac 2 -b:a 96k|vob
small-b|720x576|25|5|-ss 1 -c:v mpeg2video -b:v 4M -maxrate 6M -bufsize 1835k -pix_fmt yuv420p -g 12 -bf 2|-c:a mp2 -ar 48000 -ac 2 -b:a 192k|vob
mpeg1-video|352x288|25|4|-c:v mpeg1video -b:v 1150k -maxrate 1150k -bufsize 320k -pix_fmt yuv420p -g 12 -bf 2|-c:a mp2 -ar 44100 -ac 2 -b:a 224k|vob
interlaced-tff|720x576|25|4|$MPEG2 -g 12 -bf 2 -flags +ildct+ilme -top 1 -vf setfield=tff|-c:a mp2 -ar 48000 -ac 2 -b:a 192k|vob
interlaced-bff-2997|720x480|30000/1001|4|$MPEG2 -g 15 -bf 2 -flags +ildct+ilme -top 0 -vf setfield=bff|-c:a mp2 -ar 48000 -ac 2 -b:a 192k|vob
size-544x576|544x576|25|4|$MPEG2 -g 12 -bf 2|-c:a mp2 -ar 48000 -ac 2 -b:a 160k|vob
size-704x576|704x576|25|4|$MPEG2 -g 12 -bf 2|-c:a mp2 -ar 48000 -ac 2 -b:a 256k|vob
film-23976|720x480|24000/1001|4|$MPEG2 -g 12 -bf 2|-c:a mp2 -ar 48000 -ac 2 -b:a 192k|vob
dvd-with-ac3|720x576|25|4|$MPEG2 -g 12 -bf 2|-c:a:0 mp2 -ar 48000 -ac 2 -b:a:0 192k -c:a:1 ac3 -b:a:1 192k|dvd
"

make_clip() {
  local name=$1 size=$2 rate=$3 seconds=$4 video=$5 audio=$6 muxer=$7
  local target="$OUT/$name.mpg"
  [ -s "$target" ] && return 0
  local source=testsrc2 maps=(-map 0:v -map 1:a)
  # ffmpeg's testsrc pattern codes to B pictures under 1 KiB: several pictures per packet
  # (from its first GOP on when the clip starts a second into the pattern).
  [ "$name" = small-b ] && source=testsrc
  [ "$muxer" = dvd ] && maps+=(-map 1:a)
  echo "media: $target"
  # shellcheck disable=SC2086
  ffmpeg "${COMMON[@]}" -f lavfi -i "$source=size=$size:rate=$rate" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000" -t "$seconds" "${maps[@]}" $video $audio \
    -f "$muxer" "$target.tmp"
  mv "$target.tmp" "$target"
}

while IFS='|' read -r name size rate seconds video audio muxer; do
  if [ -n "$name" ]; then
    make_clip "$name" "$size" "$rate" "$seconds" "$video" "$audio" "$muxer"
  fi
done <<< "$CLIPS"
