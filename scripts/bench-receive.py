#!/usr/bin/env python3
"""Receive benchmark: zendro against ffmpeg receiving the same stream.

    scripts/bench-receive.py BINARIES MEDIA
    scripts/bench-receive.py --rtp BINARIES MEDIA BEFORE
    scripts/bench-receive.py --ts BINARIES MEDIA

BINARIES holds zendro and encoder-sim, MEDIA the constant-rate streams
cbr2.mpg, cbr4.mpg, cbr8.mpg and cbr15.mpg (make-test-media.sh --bench). For
each stream, BENCH_ROUNDS rounds (default 5) of BENCH_SECONDS (default 30):
two encoder-sim instances serve it in real time, one to zendro (stand-in
decoder keeping figures only), one to `ffmpeg -c copy -f null`, both at once,
the one started first alternating by round. Both are measured over the same
window, from SKIP_SECONDS on (the analysis and prebuffering are over by then),
from /proc/PID/task/*: CPU time (schedstat, in nanoseconds), context switches
(voluntary and involuntary: the wake-ups), and at the end the peak resident
memory (VmHWM). zendro is measured twice: all its threads, and its own threads
without the stand-in decoder's (named rua-*: on the box they are hardware).
The held latency is the stand-in decoder's, from one-second periods over the
window. Prints one table per stream, then the medians side by side.

With --rtp the multicast variant is measured the same way, inside the
private network namespace the caller made (loopback up, 224.0.0.0/4 routed
over it): three rtp-sender instances send the stream with its audio to groups
of their own, one to quillet from BINARIES, one to quillet from BEFORE (an
earlier build, to compare with), one to `ffmpeg -i stream.sdp -c copy -f
null`, all at once, the order of the starts turning by round. Its wake-ups
are the voluntary context switches only: what the receivers' own waiting
costs, not what the busy machine takes from them.

With --ts the multicast variant takes a transport stream, inside such a
namespace too: one ffmpeg muxes the stream as a transport stream (-re -c copy,
seven packets to a datagram, TTL 0) and sends the same datagrams to two
groups (its tee muxer), one joined by quillet (udp://@GROUP:PORT), the other
by `ffmpeg -i udp://GROUP:PORT -c copy -f null`, the one started first
alternating by round. Wake-ups as with --rtp.

Reports figures only; it fails only when a process did not run or did not end
as expected.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from player_process import rtp_groups, write_sdp

# BENCH_STREAMS (names, space-separated) picks some of them.
STREAMS = os.environ.get("BENCH_STREAMS", "cbr2 cbr4 cbr8 cbr15").split()
SKIP_SECONDS = 8
STREAM_PATH = "/kiro-cgi/mpeg2/video.cgi"
DECODER_THREADS = "rua-"
ZENDRO_SIGINT_EXIT = 31
FFMPEG_SIGNAL_EXIT = 255
# Every process started, so that an early exit leaves none behind.
started = []


def task_figures(pid, counters=("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
    """Per thread: name, CPU nanoseconds, context switches of the kinds counted."""
    figures = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(f"{base}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/schedstat") as f:
                cpu_ns = int(f.read().split()[0])
            switches = 0
            with open(f"{base}/status") as f:
                for line in f:
                    if line.startswith(counters):
                        switches += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            continue  # the thread ended meanwhile
        figures[tid] = (name, cpu_ns, switches)
    return figures


def window_figures(start, end, seconds, keep=lambda name: True):
    """CPU % of one core and wake-ups per second of the threads kept."""
    cpu_ns = switches = 0
    for tid, (name, cpu, count) in end.items():
        if not keep(name):
            continue
        _, cpu0, count0 = start.get(tid, (name, 0, 0))
        cpu_ns += cpu - cpu0
        switches += count - count0
    return 100 * cpu_ns / 1e9 / seconds, switches / seconds


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def period_lines(folder):
    try:
        with open(os.path.join(folder, "periods.log")) as f:
            return f.readlines()
    except FileNotFoundError:
        return []


def held_latency(lines):
    """Average of the periods' averages and the largest, in ms."""
    averages, largest = [], []
    for line in lines:
        words = line.replace(",", "").split()
        if "average" in words and "largest" in words:
            averages.append(float(words[words.index("average") + 1]))
            largest.append(float(words[words.index("largest") + 1]))
    if not averages:
        return float("nan"), float("nan")
    return statistics.mean(averages), max(largest)


def start_sim(binaries, stream, folder, name):
    log = open(os.path.join(folder, f"{name}-sim.log"), "w")
    sim = subprocess.Popen([os.path.join(binaries, "encoder-sim"), "--port", "0", stream],
                           stdout=subprocess.PIPE, stderr=log, text=True)
    started.append(sim)
    line = sim.stdout.readline()
    if not line.startswith("listening on 127.0.0.1:"):
        sys.exit(f"bench-receive: encoder-sim did not start for {name}: {line!r}")
    return sim, int(line.rsplit(":", 1)[1])


def start_player(command, folder, name):
    """The player with the stand-in decoder keeping figures only, in folder/name."""
    home = os.path.join(folder, name)
    os.mkdir(home)
    env = dict(os.environ, ZENDRO_DECODER_DUMP=os.path.join(home, "decoder"), ZENDRO_DECODER_FIGURES_ONLY="1",
               ZENDRO_DECODER_PERIOD="1", ZENDRO_STATUS_DIR=os.path.join(home, "status"),
               ZENDRO_OSD_KEYFILE=os.path.join(home, "no-display"), ZENDRO_PARAMS=os.path.join(home, "no-params"))
    with open(os.path.join(folder, f"{name}.log"), "w") as log:
        started.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env))
    return started[-1]


def start_zendro(binaries, port, folder):
    return start_player([os.path.join(binaries, "zendro"), "-P", str(port), "127.0.0.1"], folder, "zendro")


def start_ffmpeg(source, folder):
    """ffmpeg receiving source (a URL) and throwing it away: -c copy -f null."""
    with open(os.path.join(folder, "ffmpeg.log"), "w") as log:
        started.append(subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error",
                                         "-i", source, "-map", "0", "-c", "copy", "-f", "null", "-"],
                                        stdout=subprocess.DEVNULL, stderr=log))
    return started[-1]


def beside_ffmpeg(player, processes, start, end, window, periods):
    """One round's figures of a player and ffmpeg over the same window: all
    the player's threads and its own (no rua-*), ffmpeg's, the peak RSS of
    both, the held latency of the decoder periods."""
    return {
        player: window_figures(start[player], end[player], window),
        f"{player} own": window_figures(start[player], end[player], window,
                                        lambda name: not name.startswith(DECODER_THREADS)),
        "ffmpeg": window_figures(start["ffmpeg"], end["ffmpeg"], window),
        f"{player} rss": peak_rss_mib(processes[player].pid),
        "ffmpeg rss": peak_rss_mib(processes["ffmpeg"].pid),
        "latency": held_latency(periods),
        "window": window,
    }


def stop(process, expected, what, folder, log):
    process.send_signal(signal.SIGINT)
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        code = process.wait()
    if code != expected:
        with open(os.path.join(folder, log)) as f:
            tail = f.read()[-2000:]
        sys.exit(f"bench-receive: {what} ended with {code}, expected {expected}:\n{tail}")


def one_round(binaries, stream, folder, seconds, zendro_first):
    zendro_sim, zendro_port = start_sim(binaries, stream, folder, "zendro")
    ffmpeg_sim, ffmpeg_port = start_sim(binaries, stream, folder, "ffmpeg")
    if zendro_first:
        zendro = start_zendro(binaries, zendro_port, folder)
        ffmpeg = start_ffmpeg(f"http://127.0.0.1:{ffmpeg_port}{STREAM_PATH}", folder)
    else:
        ffmpeg = start_ffmpeg(f"http://127.0.0.1:{ffmpeg_port}{STREAM_PATH}", folder)
        zendro = start_zendro(binaries, zendro_port, folder)
    decoder = os.path.join(folder, "zendro", "decoder")

    time.sleep(SKIP_SECONDS)
    t0 = time.monotonic()
    start = {"zendro": task_figures(zendro.pid), "ffmpeg": task_figures(ffmpeg.pid)}
    periods_before = len(period_lines(decoder))
    time.sleep(seconds - SKIP_SECONDS)
    end = {"zendro": task_figures(zendro.pid), "ffmpeg": task_figures(ffmpeg.pid)}
    window = time.monotonic() - t0
    periods = period_lines(decoder)[periods_before:]
    for name, process in (("zendro", zendro), ("ffmpeg", ffmpeg)):
        if process.poll() is not None:
            sys.exit(f"bench-receive: {name} ended early with {process.returncode}")
    result = beside_ffmpeg("zendro", {"zendro": zendro, "ffmpeg": ffmpeg}, start, end, window, periods)
    stop(zendro, ZENDRO_SIGINT_EXIT, "zendro", folder, "zendro.log")
    stop(ffmpeg, FFMPEG_SIGNAL_EXIT, "ffmpeg", folder, "ffmpeg.log")
    for sim in (zendro_sim, ffmpeg_sim):
        sim.terminate()
        sim.wait(timeout=30)
    return result


RTP_RECEIVERS = ["quillet", "before", "ffmpeg"]
VOLUNTARY = ("voluntary_ctxt_switches:",)


def receiver_groups(name):
    return rtp_groups(RTP_RECEIVERS.index(name))


def start_rtp_sender(binaries, stream, folder, name):
    with open(os.path.join(folder, f"{name}-sender.log"), "w") as log:
        started.append(subprocess.Popen([os.path.join(binaries, "rtp-sender"), stream] + receiver_groups(name),
                                        stdout=log, stderr=subprocess.STDOUT))
    return started[-1]


def start_rtp_receiver(name, binaries, before, folder):
    video, video_port, audio, audio_port = receiver_groups(name)
    if name != "ffmpeg":
        quillet = os.path.join(binaries if name == "quillet" else before, "quillet")
        return start_player([quillet, video, video_port, audio, audio_port], folder, name)
    sdp = write_sdp(os.path.join(folder, "stream.sdp"), video, video_port, audio, audio_port)
    with open(os.path.join(folder, "ffmpeg.log"), "w") as log:
        started.append(subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error",
                                         "-protocol_whitelist", "file,udp,rtp", "-i", sdp, "-map", "0", "-c", "copy",
                                         "-f", "null", "-"], stdout=subprocess.DEVNULL, stderr=log))
    return started[-1]


def rtp_round(binaries, before, stream, folder, seconds, turn):
    order = RTP_RECEIVERS[turn % 3:] + RTP_RECEIVERS[:turn % 3]
    receivers = {name: start_rtp_receiver(name, binaries, before, folder) for name in order}
    senders = [start_rtp_sender(binaries, stream, folder, name) for name in order]
    players = [name for name in order if name != "ffmpeg"]

    time.sleep(SKIP_SECONDS)
    t0 = time.monotonic()
    start = {name: task_figures(p.pid, VOLUNTARY) for name, p in receivers.items()}
    periods_before = {name: len(period_lines(os.path.join(folder, name, "decoder"))) for name in players}
    time.sleep(seconds - SKIP_SECONDS)
    end = {name: task_figures(p.pid, VOLUNTARY) for name, p in receivers.items()}
    window = time.monotonic() - t0
    for name, process in receivers.items():
        if process.poll() is not None:
            sys.exit(f"bench-receive: {name} ended early with {process.returncode}")
    result = {"window": window}
    for name in order:
        result[name] = window_figures(start[name], end[name], window)
        result[f"{name} rss"] = peak_rss_mib(receivers[name].pid)
    for name in players:
        result[f"{name} own"] = window_figures(start[name], end[name], window,
                                               lambda thread: not thread.startswith(DECODER_THREADS))
        periods = period_lines(os.path.join(folder, name, "decoder"))[periods_before[name]:]
        result[f"{name} latency"] = held_latency(periods)
    for name in players:
        stop(receivers[name], ZENDRO_SIGINT_EXIT, name, folder, f"{name}.log")
    stop(receivers["ffmpeg"], FFMPEG_SIGNAL_EXIT, "ffmpeg", folder, "ffmpeg.log")
    for sender in senders:
        sender.terminate()
        sender.wait(timeout=30)
    return result


def print_rtp_table(name, rate, rounds):
    def column(key, index=None):
        return [r[key] if index is None else r[key][index] for r in rounds]

    def ratio(player, key):
        return [r[key][0] / r["ffmpeg"][0] for r in rounds]

    rows = []
    for player, label in (("quillet", "quillet"), ("before", "before")):
        rows += [
            (f"{label} CPU % of a core, all threads", spread(column(player, 0))),
            (f"{label} CPU %, own threads (no rua-*)", spread(column(f"{player} own", 0))),
        ]
    rows += [("ffmpeg CPU % of a core", spread(column("ffmpeg", 0)))]
    for player, label in (("quillet", "quillet"), ("before", "before")):
        rows += [(f"ratio {label}/ffmpeg CPU, own threads", spread(ratio(player, f"{player} own"))),
                 (f"ratio {label}/ffmpeg CPU, all threads", spread(ratio(player, player)))]
    for player, label in (("quillet", "quillet"), ("before", "before")):
        rows += [(f"{label} wake-ups/s, own threads", spread(column(f"{player} own", 1), "{:.0f}"))]
    rows += [("ffmpeg wake-ups/s", spread(column("ffmpeg", 1), "{:.0f}"))]
    for player in RTP_RECEIVERS:
        rows += [(f"{player} peak RSS, MiB", spread(column(f"{player} rss"), "{:.1f}"))]
    for player, label in (("quillet", "quillet"), ("before", "before")):
        rows += [(f"{label} held latency, ms (average)", spread(column(f"{player} latency", 0), "{:.1f}")),
                 (f"{label} held latency, ms (largest)", spread(column(f"{player} latency", 1), "{:.1f}"))]
    print_rows(f"{name}.mpg over RTP, {rate:.2f} Mbit/s", rounds, rows)
    return {"rate": rate, "rounds": rounds}


def print_rtp_summary(results):
    def own_ratio(summary, player):
        return "-".join(spread([r[f"{player} own"][0] / r["ffmpeg"][0] for r in summary["rounds"]]))

    columns = [
        ("stream", 10, lambda s: f"{s['rate']:.1f} Mb/s"),
        ("own CPU % quillet", 17, lambda s: f"{median(s, 'quillet own', 0):.2f}"),
        ("before", 6, lambda s: f"{median(s, 'before own', 0):.2f}"),
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg', 0):.2f}"),
        ("ratio own quillet", 17, lambda s: own_ratio(s, "quillet")),
        ("before", 14, lambda s: own_ratio(s, "before")),
        ("own wake-ups/s quillet", 22, lambda s: f"{median(s, 'quillet own', 1):.0f}"),
        ("before", 6, lambda s: f"{median(s, 'before own', 1):.0f}"),
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg', 1):.0f}"),
        ("RSS MiB quillet", 15, lambda s: f"{median(s, 'quillet rss'):.1f}"),
        ("before", 6, lambda s: f"{median(s, 'before rss'):.1f}"),
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg rss'):.1f}"),
        ("held ms quillet", 15, lambda s: f"{median(s, 'quillet latency', 0):.0f}"),
        ("before", 6, lambda s: f"{median(s, 'before latency', 0):.0f}"),
    ]
    print_columns("ratios own CPU/ffmpeg CPU as min-median-max; own: without the rua-* threads; "
                  "wake-ups: voluntary context switches", results, columns)


# The group of each receiver over UDP (one socket per group and port: quillet
# binds its group's port alone).
TS_TARGETS = {"quillet": "239.255.9.1:5000", "ffmpeg": "239.255.9.2:5000"}


def start_ts_receiver(name, binaries, folder):
    if name == "quillet":
        return start_player([os.path.join(binaries, "quillet"), f"udp://@{TS_TARGETS[name]}"], folder, name)
    return start_ffmpeg(f"udp://{TS_TARGETS[name]}", folder)


def ts_round(binaries, stream, folder, seconds, quillet_first):
    order = ["quillet", "ffmpeg"] if quillet_first else ["ffmpeg", "quillet"]
    receivers = {name: start_ts_receiver(name, binaries, folder) for name in order}
    time.sleep(1)  # both have joined the group before the first datagram
    # One mux, its datagrams sent to both groups, the file looped: ffmpeg
    # blocked in a read of a silent group does not see a SIGINT.
    outputs = "|".join(f"[f=mpegts]udp://{target}?ttl=0&pkt_size=1316" for target in TS_TARGETS.values())
    with open(os.path.join(folder, "sender.log"), "w") as log:
        started.append(subprocess.Popen(["ffmpeg", "-hide_banner", "-nostats", "-nostdin", "-loglevel", "error",
                                         "-re", "-stream_loop", "-1", "-i", stream, "-map", "0", "-c", "copy",
                                         "-f", "tee", outputs],
                                        stdout=subprocess.DEVNULL, stderr=log))
    sender = started[-1]

    time.sleep(SKIP_SECONDS)
    t0 = time.monotonic()
    start = {name: task_figures(p.pid, VOLUNTARY) for name, p in receivers.items()}
    decoder = os.path.join(folder, "quillet", "decoder")
    periods_before = len(period_lines(decoder))
    time.sleep(seconds - SKIP_SECONDS)
    end = {name: task_figures(p.pid, VOLUNTARY) for name, p in receivers.items()}
    window = time.monotonic() - t0
    for name, process in receivers.items():
        if process.poll() is not None:
            sys.exit(f"bench-receive: {name} ended early with {process.returncode}")
    result = beside_ffmpeg("quillet", receivers, start, end, window, period_lines(decoder)[periods_before:])
    stop(receivers["quillet"], ZENDRO_SIGINT_EXIT, "quillet", folder, "quillet.log")
    stop(receivers["ffmpeg"], FFMPEG_SIGNAL_EXIT, "ffmpeg", folder, "ffmpeg.log")
    sender.terminate()
    sender.wait(timeout=30)
    return result


def stream_rate(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=bit_rate", "-of",
                          "default=nw=1:nk=1", path], capture_output=True, text=True, check=True).stdout
    return int(out.strip()) / 1e6


def spread(values, form="{:.2f}"):
    return [form.format(v) for v in (min(values), statistics.median(values), max(values))]


def median(summary, key, index=None):
    """The median over a stream's rounds of a figure (or one item of it)."""
    return statistics.median(r[key] if index is None else r[key][index] for r in summary["rounds"])


def print_rows(title, rounds, rows):
    """One stream's table: a row per figure, its min, median and max over the rounds."""
    width = max(len(label) for label, _ in rows)
    window = statistics.median(r["window"] for r in rounds)
    print(f"-- {title}: {len(rounds)} round(s), window {window:.1f} s")
    print(f"{'':{width}} {'min':>9} {'median':>9} {'max':>9}")
    for label, (low, mid, high) in rows:
        print(f"{label:{width}} {low:>9} {mid:>9} {high:>9}")
    print()


def print_columns(note, results, columns):
    """The side-by-side table: a line per stream, columns of (heading, width, cell of a summary)."""
    print(f"-- side by side: medians over the rounds; {note}")
    print(" | ".join(f"{title:>{width}}" for title, width, _ in columns))
    for summary in results:
        print(" | ".join(f"{cell(summary):>{width}}" for _, width, cell in columns))


def player_table(player, carried, all_wakeups):
    """The table of one stream for a player measured beside ffmpeg (zendro, or
    quillet on a transport stream), as run_streams wants it."""
    def table(name, rate, rounds):
        def column(key, index):
            return [r[key][index] for r in rounds]

        ratio_all = [r[player][0] / r["ffmpeg"][0] for r in rounds]
        ratio_own = [r[f"{player} own"][0] / r["ffmpeg"][0] for r in rounds]
        rows = [
            (f"{player} CPU % of a core, all threads", spread(column(player, 0))),
            (f"{player} CPU %, own threads (no rua-*)", spread(column(f"{player} own", 0))),
            ("ffmpeg CPU % of a core", spread(column("ffmpeg", 0))),
            (f"ratio {player}/ffmpeg CPU, all threads", spread(ratio_all)),
            (f"ratio {player}/ffmpeg CPU, own threads", spread(ratio_own)),
        ]
        if all_wakeups:
            rows += [(f"{player} wake-ups/s, all threads", spread(column(player, 1), "{:.0f}"))]
        rows += [
            (f"{player} wake-ups/s, own threads", spread(column(f"{player} own", 1), "{:.0f}")),
            ("ffmpeg wake-ups/s", spread(column("ffmpeg", 1), "{:.0f}")),
            (f"{player} peak RSS, MiB", spread([r[f"{player} rss"] for r in rounds], "{:.1f}")),
            ("ffmpeg peak RSS, MiB", spread([r["ffmpeg rss"] for r in rounds], "{:.1f}")),
            ("held latency, ms (period average)", spread(column("latency", 0), "{:.1f}")),
            ("held latency, ms (largest)", spread(column("latency", 1), "{:.1f}")),
        ]
        print_rows(f"{name}.mpg{carried}, {rate:.2f} Mbit/s", rounds, rows)
        return {"rate": rate, "ratio all": ratio_all, "ratio own": ratio_own, "rounds": rounds}

    return table


def print_player_summary(player, all_wakeups, results):
    # Heading, width, and the cell of one stream's summary.
    columns = [
        ("stream", 10, lambda s: f"{s['rate']:.1f} Mb/s"),
        (f"CPU % {player}", len(player) + 6, lambda s: f"{median(s, player, 0):.2f}"),
        ("own", 5, lambda s: f"{median(s, f'{player} own', 0):.2f}"),
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg', 0):.2f}"),
        ("ratio own", 14, lambda s: "-".join(spread(s["ratio own"]))),
        ("ratio all", 14, lambda s: "-".join(spread(s["ratio all"]))),
    ]
    if all_wakeups:
        columns += [(f"wake-ups/s {player}", len(player) + 11, lambda s: f"{median(s, player, 1):.0f}"),
                    ("own", 5, lambda s: f"{median(s, f'{player} own', 1):.0f}")]
    else:
        columns += [(f"own wake-ups/s {player}", len(player) + 15, lambda s: f"{median(s, f'{player} own', 1):.0f}")]
    columns += [
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg', 1):.0f}"),
        (f"RSS MiB {player}", len(player) + 8, lambda s: f"{median(s, f'{player} rss'):.1f}"),
        ("ffmpeg", 6, lambda s: f"{median(s, 'ffmpeg rss'):.1f}"),
        ("held ms", 7, lambda s: f"{median(s, 'latency', 0):.0f}"),
    ]
    wakeups = "" if all_wakeups else "; wake-ups: voluntary context switches"
    print_columns(f"ratios {player}/ffmpeg CPU as min-median-max; own: without the rua-* threads{wakeups}", results,
                  columns)


def run_streams(media, rounds, prefix, print_table, one):
    """Every stream, `rounds` times one(path, folder, number) each in a fresh
    folder; a table per stream, and the tables' summaries for the side-by-side
    table. Whatever was started is killed at the end."""
    results = []
    with tempfile.TemporaryDirectory(prefix=prefix) as top:
        try:
            for name in STREAMS:
                path = os.path.join(media, f"{name}.mpg")
                per_round = []
                for number in range(rounds):
                    folder = os.path.join(top, f"{name}-{number}")
                    os.mkdir(folder)
                    per_round.append(one(path, folder, number))
                results.append(print_table(name, stream_rate(path), per_round))
        finally:
            for process in started:
                if process.poll() is None:
                    process.kill()
                    process.wait()
    return results


def main():
    rtp = sys.argv[1:2] == ["--rtp"]
    ts = sys.argv[1:2] == ["--ts"]
    if len(sys.argv) != (5 if rtp else 4 if ts else 3):
        sys.exit(__doc__.split("\n\n")[1])
    binaries, media = sys.argv[1 + (rtp or ts)], sys.argv[2 + (rtp or ts)]
    rounds = int(os.environ.get("BENCH_ROUNDS", "5"))
    seconds = float(os.environ.get("BENCH_SECONDS", "30"))
    if rounds < 1 or seconds <= SKIP_SECONDS + 1:
        sys.exit(f"bench-receive: BENCH_ROUNDS at least 1, BENCH_SECONDS above {SKIP_SECONDS + 1}")
    if rtp:
        main_rtp(binaries, media, sys.argv[4], rounds, seconds)
        return
    if ts:
        main_ts(binaries, media, rounds, seconds)
        return
    print(f"zendro: {os.path.join(binaries, 'zendro')} (its own Release build without the decoder back-end's "
          "libraries, so that the peak RSS is the player's); ffmpeg: -c copy -f null from its own encoder-sim")
    print(f"{rounds} round(s) of {seconds:.0f} s per stream, measured from {SKIP_SECONDS} s on; "
          "CPU % of one core and wake-ups per second over that window\n")
    print_player_summary("zendro", True, run_streams(
        media, rounds, "zendro-receive-", player_table("zendro", "", True),
        lambda path, folder, number: one_round(binaries, path, folder, seconds, number % 2 == 0)))


def main_rtp(binaries, media, before, rounds, seconds):
    print(f"quillet: {os.path.join(binaries, 'quillet')}, before: {os.path.join(before, 'quillet')} (Release builds "
          "without the decoder back-end's libraries); ffmpeg: -c copy -f null from an SDP file; each from an "
          "rtp-sender of its own")
    print(f"{rounds} round(s) of {seconds:.0f} s per stream, measured from {SKIP_SECONDS} s on; "
          "CPU % of one core and voluntary context switches per second over that window\n")
    print_rtp_summary(run_streams(media, rounds, "zendro-receive-rtp-", print_rtp_table,
                                  lambda path, folder, number: rtp_round(binaries, before, path, folder, seconds,
                                                                         number)))


def main_ts(binaries, media, rounds, seconds):
    print(f"quillet: {os.path.join(binaries, 'quillet')} (its own Release build without the decoder back-end's "
          "libraries); ffmpeg: -c copy -f null; one ffmpeg -re mux sending the same datagrams to the groups of both")
    print(f"{rounds} round(s) of {seconds:.0f} s per stream, measured from {SKIP_SECONDS} s on; "
          "CPU % of one core and voluntary context switches per second over that window\n")
    print_player_summary("quillet", False, run_streams(
        media, rounds, "zendro-receive-ts-", player_table("quillet", " as a transport stream over UDP", False),
        lambda path, folder, number: ts_round(binaries, path, folder, seconds, number % 2 == 0)))


if __name__ == "__main__":
    main()
