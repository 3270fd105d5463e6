#!/usr/bin/env python3
"""Latency table over the content matrix: each stream of MEDIA/matrix served
by encoder-sim (paced by its SCR, with a send log) to zendro with the
stand-in decoder's dump, for BENCH_SECONDS (default 30), a few runs at once
(BENCH_PARALLEL, default 4). Per stream: its floor (median PTS - SCR of the
video packets, stream-floor.py), and per build the send-to-show median and
95th percentile (send-to-show.py), the pictures dropped and the audio
underflows after the first 10 s.

    bench-latency.py MEDIA BUILD [BUILD ...]

Each BUILD is a folder holding zendro; the first one's encoder-sim serves
every run, so that the builds meet the same sender. Give a build of an
older commit as the second BUILD for a before-and-after table."""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

from player_process import stop

SCRIPTS = os.path.dirname(os.path.abspath(__file__))
SECONDS = int(os.environ.get("BENCH_SECONDS", "30"))
PARALLEL = int(os.environ.get("BENCH_PARALLEL", "4"))
SETTLE_SECONDS = 10


def script(name, *args):
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, name), *args], capture_output=True, text=True).stdout


def number_after(text, prefix):
    match = re.search(re.escape(prefix) + r"(-?[0-9.]+)", text)
    return float(match.group(1)) if match else float("nan")


def counts_after_settling(folder):
    drops, first = 0, None
    with open(os.path.join(folder, "shown.log")) as log:
        for line in log:
            words = line.split()
            if len(words) != 4:
                continue
            at = int(words[3])
            first = at if first is None and words[0] == "show" else first
            drops += words[0] == "drop" and first is not None and at >= first + SETTLE_SECONDS * 1000000
    underflows = 0
    with open(os.path.join(folder, "periods.log")) as log:
        for line in list(log)[1:]:
            underflows += int(number_after(line, "audio underflows "))
    return drops, underflows


def play(media, player, simulator):
    """Send-to-show median and p95 (ms), drops and underflows of one run."""
    folder = tempfile.mkdtemp(prefix="zendro-bench-latency-")
    try:
        sim = subprocess.Popen([simulator, "--port", "0", "--send-log", folder + "/sent.log", media],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = sim.stdout.readline().strip().rsplit(":", 1)[-1]
        env = dict(os.environ, ZENDRO_DECODER_DUMP=folder, ZENDRO_DECODER_PERIOD=str(SETTLE_SECONDS),
                   ZENDRO_DECODER_VIDEO="none", ZENDRO_DECODER_AUDIO="none", ZENDRO_STATUS_DIR=folder + "/status",
                   ZENDRO_OSD_KEYFILE=folder + "/no-display", ZENDRO_PARAMS=folder + "/no-params")
        zendro = subprocess.Popen([player, "-P", port, "127.0.0.1"], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        time.sleep(SECONDS)
        stop(zendro)
        stop(sim)
        latency = script("send-to-show.py", folder + "/sent.log", folder + "/shown.log")
        drops, underflows = counts_after_settling(folder)
        return number_after(latency, "median "), number_after(latency, "95th percentile "), drops, underflows
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: bench-latency.py MEDIA BUILD [BUILD ...]")
    folder, builds = os.path.join(sys.argv[1], "matrix"), sys.argv[2:]
    streams = sorted(name for name in os.listdir(folder) if re.match(r".*-[0-9]+M-(default|lowdelay)\.mpg$", name))
    simulator = os.path.join(builds[0], "encoder-sim")
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        runs = {(stream, b): pool.submit(play, os.path.join(folder, stream), os.path.join(build, "zendro"), simulator)
                for b, build in enumerate(builds) for stream in streams}
        floors = {stream: number_after(script("stream-floor.py", os.path.join(folder, stream)), "floor http ")
                  for stream in streams}
        for b, build in enumerate(builds):
            print("column %d: %s" % (b + 1, build))
        print("%-22s %8s" % ("stream", "floor") + "".join(
            " | %d: median     p95 drops underflows" % (b + 1) for b in range(len(builds))))
        for stream in streams:
            row = "%-22s %5.0f ms" % (stream[:-4], floors[stream])
            for b in range(len(builds)):
                median, p95, drops, underflows = runs[(stream, b)].result()
                row += " | %6.0f ms %4.0f ms %5d %10d" % (median, p95, drops, underflows)
            print(row, flush=True)

main()
