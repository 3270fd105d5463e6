#!/usr/bin/env bash
# Makes the test streams with ffmpeg, deterministically, into the folder given
# (default build/media). A stream that is already there is kept.
set -euo pipefail

OUT=${1:-build/media}
SECONDS_LONG=${ZENDRO_MEDIA_SECONDS:-20}
mkdir -p "$OUT"

COMMON=(-hide_banner -loglevel error -y -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact)
VIDEO=(-c:v mpeg2video -b:v 4M -maxrate 4M -bufsize 1835k -g 12 -bf 2 -pix_fmt yuv420p)
AUDIO=(-c:a mp2 -b:a 192k -ar 48000 -ac 2)

make_stream() {
  local name=$1 size=$2 rate=$3 audio=$4
  local target="$OUT/$name.mpg"
  [ -s "$target" ] && return 0
  local inputs=(-f lavfi -i "testsrc2=size=$size:rate=$rate")
  local codecs=("${VIDEO[@]}")
  if [ "$audio" = yes ]; then
    inputs+=(-f lavfi -i "sine=frequency=440:sample_rate=48000")
    codecs+=("${AUDIO[@]}")
  else
    codecs+=(-an)
  fi
  echo "media: $target"
  ffmpeg "${COMMON[@]}" "${inputs[@]}" -t "$SECONDS_LONG" "${codecs[@]}" -f vob "$target.tmp"
  mv "$target.tmp" "$target"
}

make_stream pal 720x576 25 yes
make_stream lowres 352x288 25 yes
make_stream ntsc 720x480 30000/1001 yes
make_stream videoonly 720x576 25 no
scripts/make-corpus.sh "$OUT/corpus"
