#!/usr/bin/env python3
"""Makes the seed corpora of the fuzz targets, deterministically.

Usage: make-fuzz-seeds.py MEDIA_DIR OUT_DIR

OUT_DIR/seeds/<target>/ gets small slices of the test streams in MEDIA_DIR
(made by make-test-media.sh), a small stream built here byte by byte that
takes the player through every phase, and hand-made edge inputs.
OUT_DIR/regressions/<target>/ gets one input for each fault found so far:
they are replayed, not mutated (one of them takes seconds). The input layouts
are those described at the top of each fuzz/<target>.cpp.
"""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SLICE_BYTES = 48 * 1024
PTS_WRAP = 1 << 33


# ---- MPEG pieces -----------------------------------------------------------

def pts_field(prefix, pts):
    pts %= PTS_WRAP
    return bytes([
        (prefix << 4) | ((pts >> 29) & 0x0E) | 1,
        (pts >> 22) & 0xFF, ((pts >> 14) & 0xFE) | 1,
        (pts >> 7) & 0xFF, ((pts << 1) & 0xFE) | 1,
    ])


def pes(stream_id, payload, pts=None):
    header = b'\x80\x80\x05' + pts_field(2, pts) if pts is not None else b'\x80\x00\x00'
    body = header + payload
    return b'\x00\x00\x01' + bytes([stream_id]) + struct.pack('>H', len(body)) + body


def pack_header(scr):
    # MPEG-2 pack header with the SCR's base, no stuffing.
    scr %= PTS_WRAP
    return b'\x00\x00\x01\xba' + bytes([
        0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03),
        (scr >> 20) & 0xFF, ((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03),
        (scr >> 5) & 0xFF, ((scr << 3) & 0xF8) | 0x04, 0x01,
        0x01, 0x89, 0xC3, 0xF8])


def bits(fields):
    value, count = 0, 0
    for width, field in fields:
        value = (value << width) | (field & ((1 << width) - 1))
        count += width
    while count % 8:
        value <<= 1
        count += 1
    return value.to_bytes(count // 8, 'big')


def sequence_header(width=352, height=288, rate_code=3, bit_rate=10000):
    return b'\x00\x00\x01\xb3' + bits([(12, width), (12, height), (4, 2), (4, rate_code), (18, bit_rate),
                                       (1, 1), (10, 112), (1, 0), (1, 0), (1, 0)])


def gop_header():
    return b'\x00\x00\x01\xb8' + bits([(25, 0), (1, 1), (1, 0)])


def picture(temporal_reference, coding_type):
    return (b'\x00\x00\x01\x00' + bits([(10, temporal_reference), (3, coding_type), (16, 0xFFFF), (3, 0)]) +
            b'\x00\x00\x01\x01' + bytes(range(1, 25)))


def audio_frame():
    # MPEG-1 Layer II, 128 kbit/s, 48 kHz, stereo: 384 bytes.
    return b'\xff\xfd\x84\x04' + bytes(380)


# Decode order of a GOP of 12 with two B-pictures: (temporal reference, type).
GOP_ORDER = [(2, 1), (0, 3), (1, 3), (5, 2), (3, 3), (4, 3), (8, 2), (6, 3), (7, 3), (11, 2), (9, 3), (10, 3)]
FRAME_TICKS = 3600
AUDIO_TICKS = 2160


def small_program_stream(gops=4, start_pts=90000, user_data=False):
    """Pack headers, one video PES per picture with its display PTS, and audio frames in time."""
    out = bytearray()
    audio_pts = start_pts
    for g in range(gops):
        for i, (tr, kind) in enumerate(GOP_ORDER):
            base = start_pts + (g * len(GOP_ORDER)) * FRAME_TICKS
            video_pts = base + tr * FRAME_TICKS
            unit = b''
            if i == 0:
                unit += sequence_header() + gop_header()
                if user_data:
                    unit += b'\x00\x00\x01\xb2time:1700000000'
            unit += picture(tr, kind)
            out += pack_header(base + i * FRAME_TICKS) + pes(0xE0, unit, video_pts)
            frame_end = base + (i + 1) * FRAME_TICKS
            while audio_pts < frame_end:
                out += pes(0xC0, audio_frame(), audio_pts)
                audio_pts += AUDIO_TICKS
    return bytes(out)


def video_elementary(gops=4):
    units = []
    for g in range(gops):
        for i, (tr, kind) in enumerate(GOP_ORDER):
            unit = (sequence_header() + gop_header() if i == 0 else b'') + picture(tr, kind)
            units.append((g * len(GOP_ORDER) + tr, unit))
    return units


# ---- Target inputs ---------------------------------------------------------

def demux_head(phase=0, verbose=False, disconnect=False, chunk_log2=15, seed=1, rounds_log2=None, tail=0):
    flags = phase | (4 if verbose else 0) | (8 if disconnect else 0)
    repeat = 0 if rounds_log2 is None else 0xF0 + rounds_log2
    return bytes([flags, chunk_log2, seed >> 8, seed & 0xFF, repeat, tail >> 8, tail & 0xFF])


def rtp(payload_type, seq, timestamp, payload, mpeg_header=b'\x00\x00\x00\x00'):
    return struct.pack('>BBHII', 0x80, payload_type, seq & 0xFFFF, timestamp & 0xFFFFFFFF, 0x5EED) + mpeg_header + \
        payload


def rtp_record(datagram, audio=False, gap_ms=40):
    return bytes([(gap_ms << 1) | (1 if audio else 0)]) + struct.pack('>H', len(datagram)) + datagram


def rtp_session(video_units, audio_frames=0, seq=0, timestamp=90000, audio_offset=0):
    """Video datagrams of up to 1400 payload bytes, one picture's units at a time, audio frames between."""
    records = bytearray()
    audio_seq, audio_ts = seq, timestamp + audio_offset
    for index, (display, unit) in enumerate(video_units):
        ts = timestamp + display * FRAME_TICKS
        for at in range(0, len(unit), 1400):
            records += rtp_record(rtp(32, seq, ts, unit[at:at + 1400]))
            seq += 1
        if index < audio_frames:
            records += rtp_record(rtp(14, audio_seq, audio_ts, audio_frame()), audio=True, gap_ms=0)
            audio_seq += 1
            audio_ts += AUDIO_TICKS
    return bytes(records)


def http_input(response, suffix=None, user=None, password=None):
    flags = (1 if user is not None else 0) | (2 if suffix is not None else 0)
    out = bytes([flags])
    if suffix is not None:
        out += suffix + b'\x00'
    if user is not None:
        out += user + b'\x00' + password + b'\x00'
    return out + response


def http_response(status=b'200 OK', content_type=b'video/mpeg', extra=b'', body=b'\x00\x00\x01\xba', eol=b'\r\n'):
    lines = b'HTTP/1.0 ' + status + eol
    if content_type is not None:
        lines += b'Content-Type: ' + content_type + eol
    return lines + extra + eol + body


def cmdline_input(multicast, *args):
    return bytes([1 if multicast else 0]) + b'\x00'.join(a.encode() for a in args)


def media_slice(path, offset, length=SLICE_BYTES):
    with open(path, 'rb') as f:
        f.seek(offset)
        return f.read(length)


def media_elementary(path, stream, length):
    """The first bytes of one elementary stream of a test file, by ffmpeg."""
    kind, fmt = ('v', 'mpeg2video') if stream == 'video' else ('a', 'mp2')
    result = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:' + kind, '-c', 'copy', '-t', '2',
                             '-f', fmt, '-'], check=True, capture_output=True)
    return result.stdout[:length]


def demux_seeds(media):
    seeds = {}
    streams = ['pal', 'lowres', 'ntsc', 'videoonly']
    for n, name in enumerate(streams):
        path = os.path.join(media, name + '.mpg')
        seeds['media-%s-start' % name] = demux_head(phase=n % 3, chunk_log2=15 - 3 * n, seed=n + 1) + \
            media_slice(path, 0)
        seeds['media-%s-middle' % name] = demux_head(phase=1, chunk_log2=11, seed=7) + \
            media_slice(path, 1 << 20)
    small = small_program_stream()
    seeds['small-all-phases'] = demux_head(chunk_log2=10, seed=3) + small
    seeds['small-verbose-small-chunks'] = demux_head(verbose=True, chunk_log2=4, seed=9) + small
    seeds['small-disconnect'] = demux_head(disconnect=True) + small
    seeds['small-user-data'] = demux_head(phase=2, verbose=True) + small_program_stream(gops=1, user_data=True)
    seeds['small-near-wrap'] = demux_head(chunk_log2=12) + small_program_stream(start_pts=PTS_WRAP - 90000)
    # A PTS far ahead without a wrap: the analysis gives up.
    seeds['pts-early-jump'] = demux_head() + pes(0xE0, sequence_header(), 90000) + pes(0xE0, gop_header(), 90000 * 60)
    # A pack start code inside the video: a system stream inside the elementary one.
    seeds['system-code-in-video'] = demux_head() + pes(0xE0, sequence_header() + b'\x00\x00\x01\xba\x44', 90000)
    # Packet length 0, a header longer than its packet, a PTS flag without room.
    seeds['odd-packets'] = demux_head(chunk_log2=2) + b'\x00\x00\x01\xe0\x00\x00' + \
        b'\x00\x00\x01\xe0\x00\x04\x80\x80\x20\x00' + b'\x00\x00\x01\xc0\x00\x05\x80\x80\x02\x21\x00'
    # A GOP header followed by millions of pictures and no further GOP header:
    # the tail (one packet of 140 pictures with temporal reference 1023) is fed
    # 16384 times: 2.3 million pictures.
    head = pes(0xE0, sequence_header() + gop_header() + picture(0, 1), 90000)
    tail = pes(0xE0, b'\x00\x00\x01\x00\xff\xc8' * 140)
    seeds['regress-gop-sum-overflow'] = demux_head(rounds_log2=14, tail=len(tail)) + head + tail
    return seeds


def rtp_seeds(media):
    seeds = {}
    units = video_elementary()
    seeds['small-video-audio'] = b'\x00\x01' + rtp_session(units, audio_frames=40)
    seeds['small-video-only-verbose'] = b'\x04\x00' + rtp_session(units)
    seeds['small-playing'] = b'\x02\x01' + rtp_session(units[:12], audio_frames=12)
    seeds['seq-and-timestamp-wrap'] = b'\x00\x01' + rtp_session(units, audio_frames=20, seq=65530,
                                                                timestamp=(1 << 32) - 5 * FRAME_TICKS)
    seeds['audio-offset'] = b'\x00\x01' + rtp_session(units, audio_frames=30, audio_offset=-200000)
    short = rtp_record(b'\x80\x20\x00\x01' + bytes(6))
    too_long = rtp_record(rtp(32, 1, 90000, sequence_header() + bytes(2100)))
    seeds['short-and-overlong'] = b'\x00\x00' + short + too_long + rtp_session(units[:3], seq=2)
    seeds['regress-empty-datagram'] = b'\x00\x00' + rtp_record(b'') + rtp_session(units[:3])
    pal = os.path.join(media, 'pal.mpg')
    video = media_elementary(pal, 'video', SLICE_BYTES)
    audio = media_elementary(pal, 'audio', 8 * 1024)
    records = bytearray()
    for n, at in enumerate(range(0, len(video), 1400)):
        records += rtp_record(rtp(32, n, 90000 + n * 900, video[at:at + 1400]), gap_ms=1)
        if n * 500 < len(audio):
            records += rtp_record(rtp(14, n, 90000 + n * 900, audio[n * 500:n * 500 + 500]), audio=True, gap_ms=0)
    seeds['media-pal'] = b'\x00\x01' + bytes(records)
    seeds['reorder-stage'] = b'\x00\x03' + reorder_records()
    return seeds


# receive_fuzz: a record's flag holds its socket and its gap code g (g^3 * 40 us; 0: with the one before).
VIDEO, AUDIO, VIDEO_RTCP, AUDIO_RTCP = range(4)
FRAME_GAP, SAME_BURST, SECOND_GAP = 10, 0, 29  # 40 ms, with the one before, 0.98 s
SSRC = 0x5EED
NTP_SECOND = 1 << 32


def receive_record(kind, datagram, gap_code=SAME_BURST):
    return bytes([(gap_code << 2) | kind]) + struct.pack('>H', len(datagram)) + datagram


def sender_report(ntp, timestamp, ssrc=SSRC):
    return struct.pack('>BBHIIIIII', 0x80, 200, 6, ssrc, ntp >> 32, ntp & 0xFFFFFFFF, timestamp & 0xFFFFFFFF,
                       100, 1000)


def receive_session(video_units, audio_offset=0, reports_at=None, audio_silent=None, burst=1, seq=0,
                    timestamp=90000, audio=True):
    """One burst per `burst` pictures, each picture's datagrams with audio frames in time; sender reports of
    both groups after picture `reports_at`; no audio from picture audio_silent[0] to audio_silent[1]."""
    records = bytearray()
    audio_seq, audio_ts, audio_time = seq, timestamp + audio_offset, 0
    ntp_start = 0xE0000000 << 32
    for index, (display, unit) in enumerate(video_units):
        ts = timestamp + display * FRAME_TICKS
        for n, at in enumerate(range(0, len(unit), 1400)):
            gap = FRAME_GAP if n == 0 and index % burst == 0 else SAME_BURST
            records += receive_record(VIDEO, rtp(32, seq, ts, unit[at:at + 1400]), gap)
            seq += 1
        silent = not audio or audio_silent is not None and audio_silent[0] <= index < audio_silent[1]
        while audio_time <= index * FRAME_TICKS:
            if not silent:
                records += receive_record(AUDIO, rtp(14, audio_seq, audio_ts, audio_frame()))
                audio_seq += 1
            audio_ts += AUDIO_TICKS
            audio_time += AUDIO_TICKS
        if reports_at is not None and index % reports_at == reports_at - 1:
            ntp = ntp_start + index * FRAME_TICKS * NTP_SECOND // 90000
            records += receive_record(VIDEO_RTCP, sender_report(ntp, timestamp + index * FRAME_TICKS))
            records += receive_record(AUDIO_RTCP, sender_report(ntp, audio_ts))
    return bytes(records)


def receive_seeds(media):
    seeds = {}
    units = video_elementary(gops=8)
    far = 90000 * 3600
    seeds['far-clocks-reports'] = b'\x00\x01' + receive_session(units, audio_offset=far, reports_at=12)
    seeds['far-clocks-arrival'] = b'\x04\x01' + receive_session(units, audio_offset=far)
    seeds['shared-clock-video-only'] = b'\x00\x00' + receive_session(units, audio=False)
    seeds['playing-bursts'] = b'\x02\x01' + receive_session(units, audio_offset=far, reports_at=6, burst=6)
    seeds['playing-no-stamps'] = b'\x02\x03' + receive_session(units, burst=3)
    seeds['audio-silent'] = b'\x00\x01' + receive_session(video_elementary(gops=16), audio_silent=(30, 192))
    # A backlog: more than a batch of both groups at once, short datagrams and RTCP among them.
    backlog = receive_session(units[:40], burst=40, seq=65500) + receive_record(VIDEO, b'\x80\x20') + \
        receive_record(AUDIO, b'') + receive_record(AUDIO_RTCP, b'\x80\xc8\x00') + receive_session(units[40:], burst=4)
    seeds['playing-backlog'] = b'\x02\x01' + backlog
    seeds['silence-then-more'] = b'\x00\x01' + receive_session(units[:30]) + \
        receive_record(VIDEO, rtp(32, 31, 90000, b''), 63) + receive_session(units[30:], seq=32)
    # Video that the analysis never takes, the audio group silent from the start: the arrival check.
    seeds['analysing-audio-silent'] = b'\x00\x01' + b''.join(
        receive_record(VIDEO, rtp(32, n, 90000 + n * FRAME_TICKS, bytes(200)), FRAME_GAP) for n in range(200))
    # Pictures of three datagrams, two thirds of a batch's worth and more: the batch fills with both
    # groups, and the audio that came after the last video taken waits for the next batch.
    big = [(display, unit + bytes(3000)) for display, unit in units[:24]]
    seeds['playing-filled-batch'] = b'\x02\x01' + receive_session(big, burst=24) + \
        receive_session(units[24:], burst=2, seq=72)
    pal = os.path.join(media, 'pal.mpg')
    seeds['unicast-media-pal'] = b'\x00\x04' + media_slice(pal, 0)
    seeds['unicast-small-all-phases'] = b'\x01\x04' + small_program_stream()
    video = media_elementary(pal, 'video', SLICE_BYTES)
    audio = media_elementary(pal, 'audio', 8 * 1024)
    records = bytearray()
    for n, at in enumerate(range(0, len(video), 1400)):
        records += receive_record(VIDEO, rtp(32, n, 90000 + n * 900, video[at:at + 1400]), 6)
        if n * 500 < len(audio):
            records += receive_record(AUDIO, rtp(14, n, 90000 + n * 900, audio[n * 500:n * 500 + 500]))
    seeds['media-pal'] = b'\x00\x01' + bytes(records)
    seeds['reorder-analysing'] = b'\x00\x01' + receive_reorder(units)
    seeds['reorder-playing'] = b'\x02\x01' + receive_reorder(units)
    ts = small_transport_stream(program_stream_packets(small_program_stream()))
    ts_records = bytearray()
    for n, at in enumerate(range(0, len(ts), 7 * 188)):
        ts_records += receive_record(VIDEO, ts[at:at + 7 * 188], FRAME_GAP if n % 4 == 0 else SAME_BURST)
        if n == 2:
            ts_records += receive_record(AUDIO, rtp(14, 0, 90000, audio_frame())) + \
                receive_record(VIDEO, rtp(32, 0, 90000, picture(0, 1)))
    seeds['transport-stream-analysing'] = b'\x00\x01' + bytes(ts_records)
    seeds['transport-stream-playing'] = b'\x02\x01' + bytes(ts_records)
    # The same in RTP (payload type 33, no MPEG header): two datagrams swapped, one sent twice, one that
    # holds no whole packets, and a bare transport-stream datagram of another sender.
    in_rtp = [rtp(33, n, 1000 * n, ts[at:at + 7 * 188], mpeg_header=b'')
              for n, at in enumerate(range(0, len(ts), 7 * 188))]
    in_rtp[2], in_rtp[3] = in_rtp[3], in_rtp[2]
    in_rtp[5:5] = [in_rtp[4], rtp(33, 5, 0, ts[:300], mpeg_header=b''), ts[:7 * 188]]
    rtp_records = b''.join(receive_record(VIDEO, d, FRAME_GAP if n % 4 == 0 else SAME_BURST)
                           for n, d in enumerate(in_rtp))
    seeds['transport-stream-in-rtp-analysing'] = b'\x00\x01' + rtp_records
    seeds['transport-stream-in-rtp-playing'] = b'\x02\x01' + rtp_records
    h264 = small_transport_stream([pes(0xE0, sequence_header(), 90000)], stream_types=(0x1B, 0x0F))
    seeds['transport-stream-h264'] = b'\x00\x00' + receive_record(VIDEO, h264, FRAME_GAP)
    return seeds


def receive_reorder(units):
    """The session's video datagrams out of order: pairs swapped, a copy, a gap waited out before the next
    burst comes (once behind RTCP alone), a straggler after it, a datagram of another SSRC; at the end the
    sender falls silent for more than a second while another sends."""
    records = bytearray()
    datagrams = []
    seq = 0
    for display, unit in units[:36]:
        for at in range(0, len(unit), 1400):
            datagrams.append(rtp(32, seq, 90000 + display * FRAME_TICKS, unit[at:at + 1400]))
            seq += 1
    gap_after = 2  # 320 us: longer than the target's batch bound
    n = 0
    while n < len(datagrams):
        step = n // 3 % 5
        if step == 0 and n + 1 < len(datagrams):
            records += receive_record(VIDEO, datagrams[n + 1], FRAME_GAP) + receive_record(VIDEO, datagrams[n])
            n += 2
        elif step == 1:
            records += receive_record(VIDEO, datagrams[n], FRAME_GAP) + receive_record(VIDEO, datagrams[n])
            n += 1
        elif step == 2 and n + 2 < len(datagrams):
            # The gap before n + 1 is given up before n comes.
            records += receive_record(VIDEO, datagrams[n + 1], FRAME_GAP) + \
                receive_record(VIDEO, datagrams[n + 2]) + receive_record(VIDEO, datagrams[n], gap_after)
            n += 3
        elif step == 3 and n + 1 < len(datagrams):
            records += receive_record(VIDEO, datagrams[n + 1], FRAME_GAP) + \
                receive_record(VIDEO_RTCP, sender_report(0xE0000000 << 32, 90000), 1) + \
                receive_record(VIDEO, datagrams[n], gap_after)
            n += 2
        else:
            other = bytearray(datagrams[n])
            other[8:12] = struct.pack('>I', SSRC + 1)
            records += receive_record(VIDEO, datagrams[n], FRAME_GAP) + receive_record(VIDEO, bytes(other))
            n += 1
    other = bytearray(datagrams[-1])
    other[8:12] = struct.pack('>I', SSRC + 1)
    return bytes(records + receive_record(VIDEO, bytes(other), SECOND_GAP + 2))


def reorder_records():
    """Datagrams for the reorder stage (second head byte bit 1): per record a
    sequence-number step and an SSRC choice that the target writes into the
    datagram, with swaps, copies, a gap waited out, a jump past the slots, a
    far jump back confirmed, and another sender."""
    steps = [(1, 0, 1), (1, 0, 1), (2, 0, 1), (-1, 0, 1), (2, 0, 1), (0, 0, 1), (1, 0, 60), (3, 0, 1),
             (-2, 0, 1), (200, 0, 1), (-1000, 0, 1), (1, 0, 1), (1, 1, 1), (1, 0, 1), (1, 0, 127), (1, 1, 1)]
    records = bytearray()
    for index, (step, ssrc, gap_ms) in enumerate(steps):
        datagram = struct.pack('>hB', step, ssrc) + bytes(29)
        records += rtp_record(datagram, audio=index % 3 == 2, gap_ms=gap_ms)
    return bytes(records)


def http_seeds():
    body = small_program_stream(gops=1)[:2000]
    seeds = {
        'ok': http_input(http_response(body=body)),
        'ok-credentials-suffix': http_input(http_response(b'200 OK', extra=b'Server: encoder\r\n'),
                                            suffix=b'resolution=4CIF&x=a b\r\nX: y', user=b'admin',
                                            password=b'secret'),
        'ok-lower-case-type': http_input(http_response(content_type=b'VIDEO/MPEG').replace(b'Content-Type',
                                                                                           b'content-type')),
        'bare-line-feeds': http_input(http_response(eol=b'\n')),
        'bare-line-feeds-framing': http_input(b'HTTP/1.0 200 OK\nContent-Type: video/mpeg\nContent-Length: 10\n'
                                              b'Transfer-Encoding: chunked\n\r\n5\r\nabcde\r\n0\r\n\r\n'),
        'unauthorized': http_input(http_response(b'401 Unauthorized', content_type=b'text/html'), user=b'u',
                                   password=b''),
        'not-found': http_input(http_response(b'404 Not Found', content_type=None)),
        'wrong-type': http_input(http_response(content_type=b'text/plain')),
        'no-status-line': http_input(b'Content-Type: video/mpeg\r\n\r\nbody'),
        'long-header': http_input(http_response(extra=b'X-More: b\r\n' * 7000)),
        'long-line': http_input(http_response(extra=b'X-Long: ' + b'c' * 3000 + b'\r\n')),
        'cut-short': http_input(b'HTTP/1.0 200 OK\r\nContent-Type: vid'),
        'long-suffix': http_input(http_response(), suffix=b'\x01' * 400),
        'regress-nul-header-line': http_input(http_response(extra=b'\x00X-Hidden: 1\r\n')),
        'regress-status-beyond-int': http_input(b'HTTP/9.9 4294967496 OK\r\nContent-Type: video/mpeg\r\n\r\nbody'),
    }
    return seeds


def cmdline_seeds():
    return {
        'unicast-plain': cmdline_input(False, '127.0.0.1'),
        'unicast-all': cmdline_input(False, '-v', '-d', '-m', 'ntsc', '-o', 'vga', '-P', '8080', '-u', 'user',
                                     '-p', 'secret', '-r', '1000', '-t', 'a=b', '-n', '3', '-i', 'x', 'encoder'),
        'unicast-joined': cmdline_input(False, '-P65536', '-psecret', '-uadmin', '-r-5', 'host'),
        'unicast-help': cmdline_input(False, '-h'),
        'unicast-url': cmdline_input(False, '-P', '81', '-t', 'x=1', 'http://bob:s%40cret@enc:8080/live/a.ts?cam=1#f'),
        'multicast-url': cmdline_input(True, 'udp://@239.255.0.1:5000'),
        'unicast-missing-value': cmdline_input(False, '-P'),
        'unicast-bad-mode': cmdline_input(False, '-m', 'secam', 'host'),
        'multicast-video': cmdline_input(True, '239.255.0.1', '5000'),
        'multicast-both': cmdline_input(True, '-v', '-o', 'tv', '-p', 'pw', '239.255.0.1', '5000', '239.255.0.2',
                                        '5002'),
        'multicast-three': cmdline_input(True, '239.255.0.1', '5000', '239.255.0.2'),
        'multicast-end-of-options': cmdline_input(True, '--', '-x', '1'),
    }


def params_seeds(sample):
    with open(sample, 'rb') as f:
        text = f.read()
    return {
        'sample': b'\x7f' + text,
        'sample-small-area': b'\x01' + text,
        'windows': b'\x20Decoder.Picture.PAL = 10, 20,700,560\nDecoder.Picture.NTSC=1,2\nDecoder.Volume=  77  \n',
        'window-extremes': b'\x20Decoder.Picture.PAL=99999999999,-99999999999,,x\n',
        'comments-and-blanks': b'\x10# Decoder.Volume=1\n\n   \n=\nDecoder.Volume\nDecoder.Volume=5=6\n',
        'long-line': b'\x10X=' + b'y' * 700 + b'\nDecoder.Volume=9\n',
        'no-final-newline': b'\x03Decoder.Volume=123456',
    }


# ---- Transport stream -------------------------------------------------------

def mpeg_crc(data):
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def section(table_id, table_id_extension, body, version=0):
    length = 5 + len(body) + 4
    data = bytes([table_id, 0xB0 | (length >> 8), length & 0xFF]) + struct.pack('>H', table_id_extension) + \
        bytes([0xC1 | (version << 1), 0, 0]) + body
    return data + struct.pack('>I', mpeg_crc(data))


def ts_packets(pid, payload, counter, pcr=None):
    """The packets of one PES packet or section (its pointer field given), stuffed to 188 bytes."""
    out = b''
    first = True
    while payload or first:
        field = b''
        if first and pcr is not None:
            base = pcr % PTS_WRAP
            field = b'\x10' + struct.pack('>I', base >> 1) + bytes([((base & 1) << 7) | 0x7E, 0])
        take, payload = payload[:184 - (1 + len(field) if field else 0)], payload[184 - (1 + len(field) if field else 0):]
        free = 184 - len(take)  # the adaptation field's bytes, its length byte included
        if free == 0:
            adaptation, control = b'', 0x10
        elif free == 1:
            adaptation, control = b'\x00', 0x30
        else:
            body = field or b'\x00'
            adaptation, control = bytes([free - 1]) + body + b'\xff' * (free - 1 - len(body)), 0x30
        out += bytes([0x47, (0x40 if first else 0) | (pid >> 8), pid & 0xFF, control | counter[0] % 16])
        out += adaptation + take
        counter[0] += 1
        first = False
    return out


def small_transport_stream(program_stream_packets, video_pid=0x100, audio_pid=0x101, stream_types=(0x02, 0x03)):
    pat = section(0x00, 1, struct.pack('>HH', 1, 0xE000 | 0x1000))
    pmt = section(0x02, 1, struct.pack('>HH', 0xE000 | video_pid, 0xF000) +
                  bytes([stream_types[0]]) + struct.pack('>HH', 0xE000 | video_pid, 0xF000) +
                  bytes([stream_types[1]]) + struct.pack('>HH', 0xE000 | audio_pid, 0xF000))
    counters = {pid: [0] for pid in (0, 0x1000, video_pid, audio_pid)}
    out = ts_packets(0, b'\x00' + pat, counters[0]) + ts_packets(0x1000, b'\x00' + pmt, counters[0x1000])
    for n, packet in enumerate(program_stream_packets):
        video = (packet[3] & 0xF0) == 0xE0
        pid = video_pid if video else audio_pid
        out += ts_packets(pid, packet, counters[pid], pcr=90000 + 3600 * n if video else None)
    return out


def program_stream_packets(stream):
    """The PES packets of a program stream built here (pack headers left out)."""
    packets, at = [], 0
    while at + 6 <= len(stream):
        if stream[at:at + 3] != b'\x00\x00\x01':
            at += 1
            continue
        if stream[at + 3] == 0xBA:
            at += 14
            continue
        length = 6 + struct.unpack('>H', stream[at + 4:at + 6])[0]
        if stream[at + 3] >= 0xBC:
            packets.append(stream[at:at + length])
        at += length
    return packets


def ts_head(phase=0, datagrams=False, chunk_log2=15, seed=1, rounds=1):
    return bytes([phase, (0x80 if datagrams else 0) | chunk_log2, seed >> 8, seed & 0xFF, rounds - 1])


def ts_seeds(media):
    seeds = {}
    small = small_transport_stream(program_stream_packets(small_program_stream()))
    seeds['small-all-phases'] = ts_head(chunk_log2=10, seed=3) + small
    seeds['small-datagrams'] = ts_head(datagrams=True, chunk_log2=11, seed=5) + small
    seeds['small-tiny-chunks'] = ts_head(chunk_log2=3, seed=9, rounds=2) + small
    seeds['h264-program'] = ts_head() + small_transport_stream([pes(0xE0, sequence_header(), 90000)],
                                                               stream_types=(0x1B, 0x0F))
    seeds['garbage-between'] = ts_head(chunk_log2=9) + small[:188 * 3] + b'\x47\x00' * 50 + small[188 * 3:]
    # A slice of ffmpeg's transport stream of a test stream, made in a folder of its own.
    folder = tempfile.mkdtemp()
    ts = os.path.join(folder, 'pal.ts')
    try:
        subprocess.run(['ffmpeg', '-nostdin', '-loglevel', 'error', '-y', '-i', os.path.join(media, 'pal.mpg'),
                        '-t', '3', '-c', 'copy', '-f', 'mpegts', ts], check=True)
        seeds['media-pal-start'] = ts_head(chunk_log2=14) + media_slice(ts, 0)
        seeds['media-pal-datagrams'] = ts_head(datagrams=True, chunk_log2=11) + media_slice(ts, 188 * 200)
    except (OSError, subprocess.CalledProcessError):
        pass
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return seeds


def write_all(out, target, seeds):
    for kind in ('seeds', 'regressions'):
        folder = os.path.join(out, kind, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            if name.startswith('regress-') == (kind == 'regressions'):
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    media, out = sys.argv[1], sys.argv[2]
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    write_all(out, 'demux_fuzz', demux_seeds(media))
    write_all(out, 'rtp_fuzz', rtp_seeds(media))
    write_all(out, 'receive_fuzz', receive_seeds(media))
    write_all(out, 'ts_fuzz', ts_seeds(media))
    write_all(out, 'http_fuzz', http_seeds())
    write_all(out, 'cmdline_fuzz', cmdline_seeds())
    write_all(out, 'params_fuzz', params_seeds(os.path.join(top, 'platform', 'libcommon', 'params.sample')))


if __name__ == '__main__':
    main()
