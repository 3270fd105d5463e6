#!/usr/bin/env python3
"""Start-up table: how soon the first picture comes after the start, for each
stream of MEDIA/startup joined at BENCH_JOINS (default 7) places spread over
one GOP (encoder-sim --start-at). Each join starts at once, on one
encoder-sim (of the first BUILD, paced by the SCR): zendro of every BUILD
(first picture shown, from the stand-in decoder's shown.log), and ffmpeg
decoding the same stream with its default probing and with low-delay flags
(-fflags nobuffer -probesize 32 -analyzeduration 0; its first decoded frame,
when showinfo reports it). Times on CLOCK_MONOTONIC from just before each
program starts; a program that shows nothing within BENCH_STARTUP_WAIT
seconds (default 30) counts as "none". Median and worst over the joins.

    bench-startup.py [--rtp | --ts] MEDIA BUILD [BUILD ...]

Give a build of an older commit as the second BUILD for a before-and-after
table.

With --rtp the same over RTP, inside the private network namespace the
caller made (loopback up, 224.0.0.0/4 routed over it): every contestant has
an rtp-sender of its own (of the first BUILD) sending the stream from the
join on to groups of its own; the senders start together, and the
contestants JOIN_DELAY later, when the groups already carry the stream, as
a box joins a running encoder: quillet of every BUILD, and ffmpeg reading
an SDP file.

With --ts the same with the stream as a transport stream over UDP, in such
a namespace too: ffmpeg sends it (-re -c copy -f mpegts, seven packets to a
datagram) from the file's start to groups of each contestant's own;
rtp-sender sends the program stream's two streams over RTP from the file's
start beside it, and ffmpeg's transport stream of the file in RTP at the
pace of its PCR (where ffmpeg -re sends each packet at its decoding time,
the mux delay after its PCR); everyone joins the join's time after the
senders started: quillet of every BUILD on each, and ffmpeg on the
transport stream from ffmpeg."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from player_process import rtp_groups, stop, write_sdp

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
JOINS = int(os.environ.get("BENCH_JOINS", "7"))
WAIT_SECONDS = float(os.environ.get("BENCH_STARTUP_WAIT", "30"))
# Stream, first join (s into the file) and the GOP's length (s): the joins
# spread over one GOP, past the first so that none meets the file's start.
STREAMS = [("gop12-default", 2.0, 0.48), ("gop12-lowdelay", 2.0, 0.48), ("gop250", 10.2, 10.0), ("nogop", 2.0, 0.48)]
FFMPEG_LOW_DELAY = ["-fflags", "nobuffer", "-probesize", "32", "-analyzeduration", "0"]
# Over RTP: the contestants join this long after their senders started.
JOIN_DELAY = 0.5


def first_shown_us(folder):
    try:
        with open(os.path.join(folder, "shown.log")) as log:
            for line in log:
                words = line.split()
                if len(words) == 4 and words[0] == "show":
                    return int(words[3])
    except FileNotFoundError:
        pass
    return None


def player_first(command, folder, result, key):
    """Seconds from the start to the first picture the player showed, or None."""
    os.makedirs(folder)
    env = dict(os.environ, ZENDRO_DECODER_DUMP=folder, ZENDRO_DECODER_VIDEO="none", ZENDRO_DECODER_AUDIO="none",
               ZENDRO_STATUS_DIR=folder + "/status", ZENDRO_OSD_KEYFILE=folder + "/no-display",
               ZENDRO_PARAMS=folder + "/no-params")
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shown = None
    while shown is None and time.clock_gettime(time.CLOCK_MONOTONIC) - start < WAIT_SECONDS and process.poll() is None:
        time.sleep(0.02)
        shown = first_shown_us(folder)
    stop(process)
    result[key] = None if shown is None else shown / 1e6 - start


def ffmpeg_first(source, flags, result, key):
    """Seconds from the start to ffmpeg's first decoded frame, or None."""
    start = time.clock_gettime(time.CLOCK_MONOTONIC)
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-hide_banner", *flags, "-i", source, "-map", "0:v",
                                "-vf", "showinfo", "-f", "null", "-"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    timer = threading.Timer(WAIT_SECONDS, process.kill)
    timer.start()
    first = None
    for line in process.stderr:
        if "Parsed_showinfo" in line and " n:" in line:
            first = time.clock_gettime(time.CLOCK_MONOTONIC) - start
            break
    timer.cancel()
    stop(process)
    result[key] = first


def join(media, at, players, simulator):
    """First picture of every contestant for a join `at` seconds into the file."""
    folder = tempfile.mkdtemp(prefix="zendro-bench-startup-")
    sim = subprocess.Popen([simulator, "--port", "0", "--start-at", "%.3f" % at, media], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    try:
        port = sim.stdout.readline().strip().rsplit(":", 1)[-1]
        url = "http://127.0.0.1:%s/kiro-cgi/mpeg2/video.cgi" % port
        contestants = [(player_first, ([p, "-P", port, "127.0.0.1"], "%s/%d" % (folder, n)))
                       for n, p in enumerate(players)]
        return race(contestants, [url, url])
    finally:
        stop(sim)
        shutil.rmtree(folder, ignore_errors=True)


def race(contestants, ffmpeg_sources, ffmpeg_input_flags=()):
    """Starts every contestant at once; their first pictures by key. ffmpeg
    reads ffmpeg_sources[0] with its default probing and ffmpeg_sources[1]
    with its low-delay flags."""
    result = {}
    threads = [threading.Thread(target=first, args=(*args, result, n)) for n, (first, args) in enumerate(contestants)]
    for key, source, flags in (("ffmpeg", ffmpeg_sources[0], []), ("ffmpeg-ld", ffmpeg_sources[1], FFMPEG_LOW_DELAY)):
        threads.append(threading.Thread(target=ffmpeg_first,
                                        args=(source, [*ffmpeg_input_flags, *flags], result, key)))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return result


def join_rtp(media, at, players, sender):
    """The same over RTP: a sender per contestant, all from `at` on."""
    folder = tempfile.mkdtemp(prefix="zendro-bench-startup-")
    count = len(players) + 2
    senders = [subprocess.Popen([sender, "--start-at", "%.3f" % at, media, *rtp_groups(n)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL) for n in range(count)]
    try:
        time.sleep(JOIN_DELAY)
        contestants = [(player_first, ([p, *rtp_groups(n)], "%s/%d" % (folder, n))) for n, p in enumerate(players)]
        sdps = [write_sdp("%s/%d.sdp" % (folder, n), *rtp_groups(n)) for n in range(len(players), count)]
        return race(contestants, sdps, ["-protocol_whitelist", "file,udp,rtp"])
    finally:
        for s in senders:
            stop(s)
        shutil.rmtree(folder, ignore_errors=True)


def join_ts(media, at, players, sender):
    """Over UDP: a transport-stream sender per contestant of it (ffmpeg),
    an rtp-sender per quillet on the program stream, all from the file's
    start; the contestants join `at` seconds later."""
    folder = tempfile.mkdtemp(prefix="zendro-bench-startup-")
    ts_file = os.path.join(folder, "stream.ts")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", media, "-map", "0", "-c", "copy", "-f",
                    "mpegts", ts_file], check=True)
    count = len(players) + 2
    ts_groups = ["%s:%s" % tuple(rtp_groups(n)[:2]) for n in range(count)]
    # Groups of the program stream over RTP and of the transport stream in RTP, after those.
    ps_groups = [rtp_groups(count + n) for n in range(len(players))]
    in_rtp_groups = [rtp_groups(count + len(players) + n)[:2] for n in range(len(players))]
    senders = [subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", media, "-map", "0",
                                 "-c", "copy", "-f", "mpegts", "udp://%s?ttl=0&pkt_size=1316" % group],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for group in ts_groups]
    senders += [subprocess.Popen([sender, media, *groups], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for groups in ps_groups]
    senders += [subprocess.Popen([sender, ts_file, *groups], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for groups in in_rtp_groups]
    try:
        time.sleep(at)
        contestants = []
        for kind, arguments in (("ts", [["udp://@" + group] for group in ts_groups]), ("ps", ps_groups),
                                ("rtp", [["rtp://@%s:%s" % tuple(groups)] for groups in in_rtp_groups])):
            contestants += [(player_first, ([p, *arguments[n]], "%s/%s%d" % (folder, kind, n)))
                            for n, p in enumerate(players)]
        result = race(contestants, ["udp://" + group for group in ts_groups[len(players):]])
        # Keys as the table names them: by kind and build.
        kinds = ["ts", "ps", "rtp"]
        return {(kinds[k // len(players)], k % len(players)) if isinstance(k, int) else k: v
                for k, v in result.items()}
    finally:
        for s in senders:
            stop(s)
        shutil.rmtree(folder, ignore_errors=True)


def summary(values):
    shown = sorted(v for v in values if v is not None)
    if len(shown) < len(values):
        return "%13s" % ("none %d of %d" % (len(values) - len(shown), len(values)))
    return "%5.2f s %5.2f s" % (statistics.median(shown), shown[-1])


def heading(key):
    if isinstance(key, int):
        return str(key + 1)
    if isinstance(key, tuple):
        return "%s %d" % (key[0].upper(), key[1] + 1)
    return key


def main():
    args = sys.argv[1:]
    rtp = args[:1] == ["--rtp"]
    ts = args[:1] == ["--ts"]
    args = args[1:] if rtp or ts else args
    if len(args) < 2:
        sys.exit("usage: bench-startup.py [--rtp | --ts] MEDIA BUILD [BUILD ...]")
    folder, builds = os.path.join(args[0], "startup"), args[1:]
    players = [os.path.join(build, "quillet" if rtp or ts else "zendro") for build in builds]
    simulator = os.path.join(builds[0], "rtp-sender" if rtp or ts else "encoder-sim")
    join_at = join_rtp if rtp else join_ts if ts else join
    keys = list(range(len(players)))
    if ts:
        keys = [(kind, n) for kind in ("ts", "ps", "rtp") for n in keys]
    keys += ["ffmpeg", "ffmpeg-ld"]
    for b, build in enumerate(builds):
        if ts:
            print("columns TS %d, PS %d and RTP %d: quillet of %s on the transport stream over UDP from ffmpeg, on "
                  "the program stream over RTP from rtp-sender, on the transport stream in RTP from rtp-sender at "
                  "its PCR's pace" % (b + 1, b + 1, b + 1, build))
        else:
            print("column %d: %s of %s" % (b + 1, "quillet" if rtp else "zendro", build))
    print("ffmpeg: default probing; ffmpeg-ld: %s%s" % (" ".join(FFMPEG_LOW_DELAY),
                                                          "; both on the transport stream" if ts else ""))
    if rtp:
        print("each joins its own rtp-sender's groups %.1f s after the sender started at the join" % JOIN_DELAY)
    if ts:
        print("each joins its own sender's groups, the senders started at the file's start, at the join's time")
    print("first picture after the start, median and worst over %d joins" % JOINS)
    print("%-15s" % "stream" + "".join(" | %-15s" % heading(k) for k in keys))
    for stream, first, gop in STREAMS:
        media = os.path.join(folder, stream + ".mpg")
        runs = [join_at(media, first + gop * j / JOINS, players, simulator) for j in range(JOINS)]
        print("%-15s" % stream + "".join(" | %15s" % summary([r.get(k) for r in runs]) for k in keys), flush=True)


main()
