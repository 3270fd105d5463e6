#!/usr/bin/env python3
"""The least send-to-show latency a stream allows, from the file alone: how
far ahead of its presentation time each picture leaves the encoder.

    stream-floor.py FILE

prints "floor http X ms (lead L ms, late T ms) rtp Y ms":

- http: encoder-sim sends every pack at its SCR, so a picture leaves at the
  SCR of the pack whose video packet carries its PTS; the lead is the
  median of PTS - SCR over the video packets with a PTS. A multiplexer may
  send a large picture so late that it is complete only after its decoding
  time (at a low bit rate, or with a low mux delay): no player shows it in
  time with less than the lead plus that lateness; the same goes for audio
  sent after its time, since the display follows the audio's clock. The
  floor is the lead plus the largest lateness of the pictures that carry a
  timestamp and of the audio packets, from the stream's tenth second on (an
  encoder's rate control overshoots in its first seconds; the tests judge
  the runs from their tenth second).
- rtp: rtp-sender sends every picture at its decoding time, one picture
  period after the one before it from the first picture with a timestamp
  (its DTS, else its PTS), and every audio frame at its PTS; the sender's
  own lead is that of its anchors, which leave it the reordering ahead of
  their presentation, and a display that runs on one clock cannot show the
  stream with less (B pictures, whose PTS is their decoding time, lead by
  nothing). The floor is the median of PTS - decoding time over the I and P
  pictures that carry a PTS (0 without any). A packet's PTS belongs to the
  first picture that starts in it (a later packet's picture gets none); in a
  stream of small pictures most anchors share a packet with a B picture
  before them and carry none.

Reads MPEG-2 program streams (MPEG-2 pack and PES headers)."""
import bisect
import statistics
import sys

VIDEO_ID = 0xE0
AUDIO_ID = 0xC0
PICTURE_START = b"\x00\x00\x01\x00"
SEQUENCE_HEADER = b"\x00\x00\x01\xb3"
I_PICTURE, P_PICTURE = 1, 2
FRAME_RATES = {1: 24000 / 1001, 2: 24, 3: 25, 4: 30000 / 1001, 5: 30, 6: 50, 7: 60000 / 1001, 8: 60}


def timestamp(b, at):
    return ((b[at] >> 1) & 7) << 30 | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | b[at + 3] << 7 | b[at + 4] >> 1


def scr(b, at):
    return ((b[at] >> 3) & 7) << 30 | (b[at] & 3) << 28 | b[at + 1] << 20 | (b[at + 2] >> 3) << 15 \
        | (b[at + 2] & 3) << 13 | b[at + 3] << 5 | b[at + 4] >> 3


def packets_of(data, wanted):
    """(SCR, PTS or None, DTS or None, payload) per PES of the streams that
    `wanted` takes the stream id of, in file order."""
    packets, pos, clock = [], 0, None
    while pos + 6 <= len(data):
        if data[pos:pos + 3] != b"\x00\x00\x01":
            pos += 1
            continue
        code = data[pos + 3]
        if code == 0xBA:
            clock = scr(data, pos + 4)
            pos += 14 + (data[pos + 13] & 7)
            continue
        if code < 0xBB:
            pos += 4
            continue
        end = pos + 6 + (data[pos + 4] << 8 | data[pos + 5])
        if wanted(code) and (data[pos + 6] & 0xC0) == 0x80:
            flags = data[pos + 7] >> 6
            pts = timestamp(data, pos + 9) if flags & 2 else None
            dts = timestamp(data, pos + 14) if flags == 3 else None
            packets.append((clock, pts, dts, data[pos + 9 + data[pos + 8]:end]))
        pos = end
    return packets


def video_packets(data):
    return packets_of(data, lambda code: (code & 0xF0) == VIDEO_ID)


def audio_lateness(data):
    """The largest time in ms by which an audio packet leaves after its PTS,
    from the stream's tenth second on (0 if none is late): the decoder's
    clock follows the audio, so a picture waits that long too."""
    packets = packets_of(data, lambda code: (code & 0xE0) == AUDIO_ID)
    first = next((c for c, _, _, _ in packets if c is not None), None)
    late = [(clock - pts) / 90.0 for clock, pts, _, _ in packets
            if pts is not None and clock is not None and clock - first >= LATE_FROM_TICKS]
    return max([0.0] + late)


def picture_timestamps(packets):
    """(PTS, DTS, anchor) per picture in decoding order (None where it has
    none; anchor for an I or P picture), and the picture period in 90 kHz
    ticks."""
    stream, marks = bytearray(), []
    for _, pts, dts, payload in packets:
        marks.append((len(stream), pts, dts))
        stream += payload
    at = stream.find(SEQUENCE_HEADER)
    period = 90000 / FRAME_RATES.get(stream[at + 7] & 0x0F, 25) if at >= 0 else 3600
    pictures, mark, used = [], 0, -1
    at = stream.find(PICTURE_START)
    while at >= 0:
        while mark + 1 < len(marks) and marks[mark + 1][0] <= at:
            mark += 1
        offset, pts, dts = marks[mark]
        anchor = at + 5 < len(stream) and (stream[at + 5] >> 3) & 7 in (I_PICTURE, P_PICTURE)
        if mark != used and offset <= at and pts is not None:
            used = mark
            pictures.append((pts, dts if dts is not None else pts, anchor))
        else:
            pictures.append((None, None, anchor))
        at = stream.find(PICTURE_START, at + 4)
    return pictures, period


LATE_FROM_TICKS = 10 * 90000


def lateness(packets):
    """The largest time in ms by which a picture that carries a timestamp is
    complete (the next picture starts) after its decoding time, 0 if none is
    late."""
    stream, offsets, clocks, timestamps = bytearray(), [], [], []
    for clock, pts, dts, payload in packets:
        offsets.append(len(stream))
        clocks.append(clock)
        timestamps.append(dts if dts is not None else pts)
        stream += payload
    starts = []
    at = stream.find(PICTURE_START)
    while at >= 0:
        starts.append(at)
        at = stream.find(PICTURE_START, at + 4)
    first = next(c for c in clocks if c is not None)
    late, used = 0.0, set()
    for start, end in zip(starts, starts[1:]):
        packet = bisect.bisect_right(offsets, start) - 1
        complete = clocks[bisect.bisect_right(offsets, end - 1) - 1]
        if packet in used or timestamps[packet] is None or complete is None:
            continue
        used.add(packet)
        if complete - first >= LATE_FROM_TICKS:
            late = max(late, (complete - timestamps[packet]) / 90.0)
    return late


def floors(path):
    with open(path, "rb") as media:
        data = media.read()
    packets = video_packets(data)
    http = [(pts - clock) / 90.0 for clock, pts, _, _ in packets if pts is not None and clock is not None]
    pictures, period = picture_timestamps(packets)
    first = next(i for i, (pts, _, _) in enumerate(pictures) if pts is not None)
    base = pictures[first][1] - first * period
    rtp = [(pts - (base + i * period)) / 90.0 for i, (pts, _, anchor) in enumerate(pictures)
           if pts is not None and anchor]
    late = max(lateness(packets), audio_lateness(data))
    return statistics.median(http), late, statistics.median(rtp) if rtp else 0.0


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: stream-floor.py FILE")
    lead, late, rtp = floors(sys.argv[1])
    print("floor http %.1f ms (lead %.1f ms, late %.1f ms) rtp %.1f ms" % (lead + late, lead, late, rtp))


main()
