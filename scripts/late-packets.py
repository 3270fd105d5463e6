#!/usr/bin/env python3
"""Checks that a program stream is one a real encoder can send: no video
packet arrives after the decoding time of the picture it carries.

    late-packets.py FILE...

A picture is complete when the pack holding its last byte arrives (its SCR:
encoder-sim sends each pack at its SCR); a decoder that follows the stream's
clock takes it at its DTS (its PTS when it has no DTS; a picture whose
packet carries neither is one picture period after the one before it). A
picture complete after that breaks the system target decoder's model, and
no causal player can show it without a fault.

Prints per file "FILE: N late of M pictures, worst W ms", then a line
"late LATE ms pts PTS scr SCR" per late picture in decoding order, with
" record" after it when it is later than every one before it. PTS is the
picture's own, or for a picture without one that of the last picture before
it that had one (as a send log names it); SCR is when it was complete (90
kHz ticks). Exits 1 when any file has a late picture."""
import bisect
import sys

from program_stream import frame_period, picture_starts, read, video_packets


def pictures(packets):
    """(decoding time, arrival of the last byte, PTS) per picture in decoding
    order; PTS None until a picture has one."""
    stream, offsets, clocks, marks = bytearray(), [], [], []
    for clock, pts, dts, payload in packets:
        offsets.append(len(stream))
        clocks.append(clock)
        marks.append((pts, dts if dts is not None else pts))
        stream += payload
    period = frame_period(stream)
    starts = picture_starts(stream)
    ends = starts[1:] + [len(stream)]
    result, used, decoding, named = [], set(), None, None
    for start, end in zip(starts, ends):
        packet = bisect.bisect_right(offsets, start) - 1
        pts, dts = marks[packet] if packet >= 0 else (None, None)
        if packet in used or dts is None:
            pts, dts = None, None if decoding is None else decoding + period
        used.add(packet)
        decoding = dts
        named = pts if pts is not None else named
        arrival = clocks[bisect.bisect_right(offsets, end - 1) - 1]
        if decoding is not None and arrival is not None:
            result.append((decoding, arrival, named))
    return result


def check(path):
    lines, worst = [], 0.0
    found = pictures(video_packets(read(path)))
    for decoding, arrival, pts in found:
        lateness = (arrival - decoding) / 90.0
        if lateness <= 0:
            continue
        lines.append("late %.1f ms pts %s scr %d%s" % (lateness, "-" if pts is None else pts, arrival,
                                                      " record" if lateness > worst else ""))
        worst = max(worst, lateness)
    print("%s: %d late of %d pictures, worst %.1f ms" % (path, len(lines), len(found), worst))
    for line in lines:
        print(line)
    return not lines


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: late-packets.py FILE...")
    results = [check(path) for path in sys.argv[1:]]
    sys.exit(0 if all(results) else 1)


main()
