#!/usr/bin/env bash
# Makes the test streams with ffmpeg, deterministically, into the folder given
# (default build/media). A stream that is already there is kept.
#
#   scripts/make-test-media.sh [FOLDER]           the test streams and the corpus
#   scripts/make-test-media.sh --bench [FOLDER]   the benchmark's streams (default build/media/bench)
#   scripts/make-test-media.sh --matrix [FOLDER]  only the content matrix (FOLDER/matrix, below)
#   scripts/make-test-media.sh --startup [FOLDER] only the start-up streams (FOLDER/startup, below)
set -euo pipefail

BENCH=no
MATRIX_ONLY=no
STARTUP_ONLY=no
if [ "${1:-}" = --bench ]; then
  BENCH=yes
  shift
elif [ "${1:-}" = --matrix ]; then
  MATRIX_ONLY=yes
  shift
elif [ "${1:-}" = --startup ]; then
  STARTUP_ONLY=yes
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

# Every stream made here is one a real encoder can send: no video packet
# arrives after its picture's decoding time (scripts/late-packets.py). The
# script stops at a stream that breaks that, and leaves it as NAME.late.mpg
# to look at. ffmpeg's own reports are shown as they come.
check_in_time() {
  local made=$1 target=$2
  if ! python3 "$(dirname "$0")/late-packets.py" "$made" >"$made.late.txt"; then
    mv "$made" "${target%.mpg}.late.mpg"
    echo "media: $target has video packets after their decoding time:" >&2
    head -5 "$made.late.txt" >&2
    rm -f "$made.late.txt"
    exit 1
  fi
  rm -f "$made.late.txt"
  mv "$made" "$target"
}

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
  check_in_time "$target.tmp" "$target"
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
  check_in_time "$target.tmp" "$target"
}

# The content matrix: CONTENT-RATE-MUX.mpg, 70 s each (a 60 s run never
# reaches the loop, where the audio clock jumps), 720x576 at 25 fps, GOP 12
# with two B-frames, MP2 audio at 48 kHz. Content: a static dark scene; the
# same with a one-frame white flash and a 40 ms 1 kHz beep at every whole
# second (the lip-sync marks), also as a transport stream (.ts); a moving
# pattern; noise. The static pictures
# are a few hundred bytes, so that several share one packet. The noise is
# light enough for the encoder to hold 1 Mbit/s: where it overruns the rate,
# the mux's SCR falls behind the PTS by tens of seconds and no sender paced
# by it can keep up. Rates 1, 4 and 8 Mbit/s; ffmpeg's default mux and a
# low-delay one.
#
# A mux delay can deliver a picture in time only if the VBV buffer empties
# within it at the video's share of the mux rate: the buffer is four fifths
# of rate x delay (the other fifth for the sound and the pack and packet
# headers). ffmpeg's default mux delay is 0.7 s: 1835 kbit at 4 and 8
# Mbit/s, 560 kbit at 1 Mbit/s. The low-delay mux is 0.1 s at 4 and 8
# Mbit/s (320 and 640 kbit); at 1 Mbit/s its 80 kbit is less than an I
# picture of 720x576 needs and the rate control overruns it, so there the
# low delay is 0.2 s with 160 kbit.
MATRIX_SECONDS=70
DARK="color=c=0x202020:size=720x576:rate=25"
FLASH="$DARK,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n,25),0)'"
TONE="sine=frequency=440:sample_rate=48000"
MOVING="testsrc2=size=720x576:rate=25"
NOISE="$DARK,noise=alls=20:allf=t"
# The beep's start is exact to the sample: aevalsrc evaluates every sample.
beep() {
  echo "aevalsrc=exprs='if(lt(mod(t-$1,1),0.04),0.5*sin(2*PI*1000*t),0)':s=48000:c=stereo"
}

# NAME SECONDS VIDEO_SOURCE AUDIO_SOURCE, then the encoder's and muxer's
# options. A NAME under late/ is made to break the check above.
make_matrix_stream() {
  local name=$1 seconds=$2 video=$3 audio=$4
  shift 4
  local target="$OUT/matrix/$name.mpg"
  [ -s "$target" ] && return 0
  mkdir -p "$(dirname "$target")"
  echo "media: $target"
  nice ffmpeg "${COMMON[@]}" -f lavfi -i "$video" -f lavfi -i "$audio" -t "$seconds" "${VIDEO[@]}" \
      -g 12 -bf 2 "${AUDIO[@]}" "$@" -f vob "$target.tmp"
  case $name in
    late/*) mv "$target.tmp" "$target" ;;
    *) check_in_time "$target.tmp" "$target" ;;
  esac
}

make_matrix() {
  local content video audio mbit mux delay buffer
  for content in flash static moving noise; do
    case $content in
      flash) video=$FLASH audio=$(beep 0) ;;
      static) video=$DARK audio=$TONE ;;
      moving) video=$MOVING audio=$TONE ;;
      noise) video=$NOISE audio=$TONE ;;
    esac
    for mbit in 1 4 8; do
      for mux in default lowdelay; do
        local muxing=()
        case $mux-$mbit in
          default-1) buffer=560k ;;
          default-*) buffer=1835k ;;
          lowdelay-1) delay=0.2 buffer=160k ;;
          lowdelay-*) delay=0.1 buffer=$((mbit * 80))k ;;
        esac
        [ "$mux" = default ] || muxing=(-muxdelay "$delay" -muxpreload "$delay")
        make_matrix_stream "$content-${mbit}M-$mux" "$MATRIX_SECONDS" "$video" "$audio" \
            -b:v "${mbit}M" -maxrate "${mbit}M" -bufsize "$buffer" "${muxing[@]}"
      done
    done
  done
  # The lip-sync check's own yardstick: the beep 100 ms after the flash.
  make_matrix_stream flash-late-beep 40 "$FLASH" "$(beep 0.1)" -b:v 4M -maxrate 4M -bufsize 1835k
  # The transport-stream subset: the flash-and-beep stream at 4 Mbit/s as
  # ffmpeg's transport stream, its streams copied.
  local ts="$OUT/matrix/flash-4M-default.ts"
  if [ ! -s "$ts" ]; then
    echo "media: $ts"
    ffmpeg "${COMMON[@]}" -i "$OUT/matrix/flash-4M-default.mpg" -c copy -f mpegts "$ts.tmp"
    mv "$ts.tmp" "$ts"
  fi
  # Packets after their time (late/): a low mux delay with a VBV buffer far
  # larger than it can deliver, so that the large pictures arrive up to a
  # second after their decoding time.
  for late in moving-1M moving-4M noise-1M; do
    case $late in
      moving-*) video=$MOVING ;;
      noise-*) video=$NOISE ;;
    esac
    make_matrix_stream "late/$late" "$MATRIX_SECONDS" "$video" "$TONE" -b:v "${late#*-}" -maxrate "${late#*-}" \
        -bufsize 1835k -muxdelay 0.1 -muxpreload 0.1
  done
}

# The start-up streams (startup/): 30 s of a moving pattern at 720x576,
# 25 fps, 4 Mbit/s with MP2 audio: GOP 12 with ffmpeg's default mux and with
# a low-delay one (0.1 s, with a VBV buffer of 320 kbit that it can deliver, as
# above), GOP 250 (a 10 s wait for the next I picture at worst), and
# gop12-default's video with every GOP header cut out (ffmpeg always writes
# them), multiplexed again with its audio.
STARTUP_SECONDS=30
make_startup_stream() {
  local name=$1
  shift
  local target="$OUT/startup/$name.mpg"
  [ -s "$target" ] && return 0
  mkdir -p "$OUT/startup"
  echo "media: $target"
  nice ffmpeg "${COMMON[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "$TONE" \
      -t "$STARTUP_SECONDS" "${VIDEO[@]}" -b:v 4M -maxrate 4M -bf 2 "${AUDIO[@]}" "$@" -f vob "$target.tmp"
  check_in_time "$target.tmp" "$target"
}

make_startup() {
  make_startup_stream gop12-default -g 12 -bufsize 1835k
  make_startup_stream gop12-lowdelay -g 12 -bufsize 320k -muxdelay 0.1 -muxpreload 0.1
  make_startup_stream gop250 -g 250 -bufsize 1835k
  local target="$OUT/startup/nogop.mpg" source="$OUT/startup/gop12-default.mpg"
  [ -s "$target" ] && return 0
  echo "media: $target"
  ffmpeg "${COMMON[@]}" -i "$source" -map 0:v -c copy -f mpeg2video "$target.m2v"
  # A GOP header is its start code 00 00 01 B8 and four bytes.
  python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); p = d.split(b"\0\0\1\xb8")
open(sys.argv[1], "wb").write(p[0] + b"".join(x[4:] for x in p[1:]))' "$target.m2v"
  ffmpeg "${COMMON[@]}" -fflags +genpts -f mpegvideo -framerate 25 -i "$target.m2v" -i "$source" \
      -map 0:v -map 1:a -c copy -f vob "$target.tmp"
  rm "$target.m2v"
  check_in_time "$target.tmp" "$target"
}

# A moving pattern at 1.5 Mbit/s in ffmpeg's default mux with 128 kbit/s
# audio, 200 s (three minutes' run without a loop): its first pictures leave
# the encoder later against their time than the later ones, and its audio
# packets hold five frames. The start-up and the drifting-clock tests play it.
# It is made as a user's encoder made it, and like the late streams it is not
# checked: six pictures of its first second come up to 40 ms after their time.
make_moving_1500k() {
  local target="$OUT/moving-1500k.mpg"
  [ -s "$target" ] && return 0
  echo "media: $target"
  nice ffmpeg "${COMMON[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "$TONE" -t 200 \
      "${VIDEO[@]}" -b:v 1500k -maxrate 2M -bufsize 1835k -g 12 -bf 2 -c:a mp2 -b:a 128k -ar 48000 -ac 2 \
      -f vob "$target.tmp"
  mv "$target.tmp" "$target"
}

if [ "$MATRIX_ONLY" = yes ]; then
  make_matrix
  exit 0
fi
if [ "$STARTUP_ONLY" = yes ]; then
  make_startup
  exit 0
fi
make_stream pal 720x576 25 yes
make_peer_stream peer-moving "testsrc2=size=720x576:rate=25" -b:v 4M
make_peer_stream peer-small "testsrc=size=720x576:rate=25" -b:v 4M
make_peer_stream peer-static "color=c=0x202020:size=720x576:rate=25" -b:v 3M
make_stream lowres 352x288 25 yes
make_stream ntsc 720x480 30000/1001 yes
make_stream videoonly 720x576 25 no
scripts/make-corpus.sh "$OUT/corpus"
make_matrix
make_startup
make_moving_1500k
