#!/usr/bin/env bash
# Makes the test streams with ffmpeg, deterministically, into the folder given
# (default build/media). A stream that is already there is kept.
#
#   scripts/make-test-media.sh [FOLDER]           the test streams and the corpus
#   scripts/make-test-media.sh --bench [FOLDER]   the benchmark's streams (default build/media/bench)
set -euo pipefail

BENCH=no
if [ "${1:-}" = --bench ]; then
  BENCH=yes
  shift
fi
OUT=${1:-build/media}
[ "$BENCH" = no ] || OUT=${1:-build/media/bench}
SECONDS_LONG=${ZENDRO_MEDIA_SECONDS:-20}
mkdir -p "$OUT"

COMMON=(-hide_banner -loglevel error -y -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact)
VIDEO=(-c:v mpeg2video -pix_fmt yuv420p)
TEST_SHAPE=(-b:v 4M -maxrate 4M -bufsize 1835k -g 12 -bf 2)
AUDIO=(-c:a mp2 -b:a 192k -ar 48000 -ac 2)
# Appended to the picture source; the benchmark's streams add noise, so that
# the encoder spends its whole rate on pictures rather than on stuffing.
SOURCE_FILTER=""

# NAME SIZE RATE AUDIO(yes|no), then the video's rate and GOP options and any
# muxer options (default TEST_SHAPE).
make_stream() {
  local name=$1 size=$2 rate=$3 audio=$4
  shift 4
  local target="$OUT/$name.mpg"
  [ -s "$target" ] && return 0
  local inputs=(-f lavfi -i "testsrc2=size=$size:rate=$rate$SOURCE_FILTER")
  local codecs=("${VIDEO[@]}")
  if [ $# -gt 0 ]; then codecs+=("$@"); else codecs+=("${TEST_SHAPE[@]}"); fi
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

# Constant bit rate at 2, 4, 8 and 15 Mbit/s for the receive benchmark, and a
# 100 s stream of about 100 MB with another GOP shape for the demultiplexing
# rate. The mux rate is half again the video's: the muxer's own choice leaves
# its schedule short of the largest pictures at 2 and 15 Mbit/s.
if [ "$BENCH" = yes ]; then
  SOURCE_FILTER=",noise=alls=12:allf=t"
  for mbit in 2 4 8 15; do
    make_stream "cbr$mbit" 720x576 25 yes -b:v "${mbit}M" -minrate "${mbit}M" -maxrate "${mbit}M" -bufsize 1835k \
        -g 12 -bf 2 -muxrate "$((mbit * 1500))k"
  done
  SECONDS_LONG=100
  make_stream big 720x576 25 yes -b:v 8M -maxrate 9M -bufsize 1835k -g 15 -bf 3
  exit 0
fi

# The RTP peer streams: 65 s (a minute's run without a loop), with seeded
# noise for sound, so that every audio frame differs from every other and a
# frame fed to the decoder names its own time in the source. peer-small: B
# pictures under 1 KiB, several per packet; peer-static: a still scene, most
# pictures without a timestamp of their own.
make_peer_stream() {
  local name=$1 source=$2
  shift 2
  local target="$OUT/$name.mpg"
  [ -s "$target" ] && return 0
  echo "media: $target"
  ffmpeg "${COMMON[@]}" -f lavfi -i "$source" \
    -f lavfi -i "anoisesrc=color=white:amplitude=0.3:seed=1:sample_rate=48000" -t 65 \
    "${VIDEO[@]}" "$@" -maxrate 6M -bufsize 1835k -g 12 -bf 2 "${AUDIO[@]}" -f vob "$target.tmp"
  mv "$target.tmp" "$target"
}

make_stream pal 720x576 25 yes
make_peer_stream peer-moving "testsrc2=size=720x576:rate=25" -b:v 4M
make_peer_stream peer-small "testsrc=size=720x576:rate=25" -b:v 4M
make_peer_stream peer-static "color=c=0x202020:size=720x576:rate=25" -b:v 3M
make_stream lowres 352x288 25 yes
make_stream ntsc 720x480 30000/1001 yes
make_stream videoonly 720x576 25 no
scripts/make-corpus.sh "$OUT/corpus"
