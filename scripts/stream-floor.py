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
  before them and carry none."""
import bisect
import statistics
import sys

from program_stream import (I_PICTURE, P_PICTURE, PICTURE_START, audio_packets, frame_period, picture_starts,
                            read, video_packets)


def audio_lateness(data):
    """The largest time in ms by which an audio packet leaves after its PTS,
    from the stream's tenth second on (0 if none is late): the decoder's
    clock follows the audio, so a picture waits that long too."""
    packets = audio_packets(data)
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
    period = frame_period(stream)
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
    starts = picture_starts(stream)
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
    data = read(path)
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
