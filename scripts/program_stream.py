"""Reads MPEG-2 program streams (MPEG-2 pack and PES headers) for the
scripts that judge test streams: the packets of a stream with the SCR they
arrive at, and the pictures of the video in decoding order."""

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


def audio_packets(data):
    return packets_of(data, lambda code: (code & 0xE0) == AUDIO_ID)


def read(path):
    with open(path, "rb") as media:
        return media.read()


def picture_starts(stream):
    starts = []
    at = stream.find(PICTURE_START)
    while at >= 0:
        starts.append(at)
        at = stream.find(PICTURE_START, at + 4)
    return starts


def frame_period(stream):
    """The picture period in 90 kHz ticks, from the first sequence header."""
    at = stream.find(SEQUENCE_HEADER)
    return 90000 / FRAME_RATES.get(stream[at + 7] & 0x0F, 25) if at >= 0 else 3600
