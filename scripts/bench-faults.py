#!/usr/bin/env python3
"""The network-fault table: quillet of each build given, and GStreamer's RTP
receiver (udpsrc ! rtpjitterbuffer latency=200 ! rtpmpvdepay ! filesink), on
the same rtp-sender faults, one run each; all contestants of a fault play at
once, each from an rtp-sender of its own (the same options and seed) on
groups of its own. Runs inside a private network namespace (scripts/bench.sh
makes it).

    bench-faults.py MEDIA_FILE BUILD [BUILD ...]

For each fault and contestant: the errors ffmpeg reports (`ffmpeg -v error`
lines) while it decodes the video fed to the decoder (GStreamer: the video it
depayloaded), the bytes of that video, and for quillet the pictures shown,
drops, repeats and audio underflows of the stand-in decoder and the
send-to-show median and 95th percentile (scripts/send-to-show.py).
BENCH_SECONDS (default 30) sets the length of a run."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SECONDS = int(os.environ.get("BENCH_SECONDS", "30"))
SCRIPTS = os.path.dirname(os.path.abspath(__file__))
FAULTS = [
    ("clean", [], False),
    ("every 50th after its successor (--reorder 50)", ["--reorder", "50"], False),
    ("every 50th twice (--duplicate 50)", ["--duplicate", "50"], False),
    ("1 % random loss (--loss-random 0.01 --seed 3)", ["--loss-random", "0.01", "--seed", "3"], False),
    ("5 % random loss (--loss-random 0.05 --seed 3)", ["--loss-random", "0.05", "--seed", "3"], False),
    ("a second rtp-sender from 5 s on", [], True),
]
SECOND_SENDER_AT = 5


def targets(slot):
    return ["239.3.0.%d" % (2 * slot + 1), str(6000 + 4 * slot), "239.3.0.%d" % (2 * slot + 2),
            str(6002 + 4 * slot)]


def summary_figure(summary, name):
    for line in summary.splitlines():
        if line.startswith(name + ": "):
            return int(line.split(": ")[1].split()[0])
    return -1


def decoding_errors(path):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return -1
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    return len([line for line in run.stderr.splitlines() if line.strip()])


def send_to_show(send_log, shown_log):
    run = subprocess.run([os.path.join(SCRIPTS, "send-to-show.py"), send_log, shown_log],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    words = run.stdout.replace(",", "").split()
    try:
        return float(words[words.index("median") + 1]), float(words[words.index("percentile") + 1])
    except (ValueError, IndexError):
        return None


def start_sender(media, options, slot, folder, log=True):
    argv = [os.path.join(BUILDS[0], "rtp-sender")] + options + ["--duration", str(SECONDS + 5)]
    if log:
        argv += ["--send-log", os.path.join(folder, "send.log")]
    argv += [media] + targets(slot)
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start_quillet(build, slot, folder):
    env = dict(os.environ, ZENDRO_DECODER_DUMP=folder, ZENDRO_STATUS_DIR=os.path.join(folder, "status"),
               ZENDRO_OSD_KEYFILE=os.path.join(folder, "no-display"), ZENDRO_PARAMS=os.path.join(folder, "none"),
               ZENDRO_DECODER_VIDEO="none", ZENDRO_DECODER_AUDIO="none")
    env.pop("ZENDRO_DECODER_FIGURES_ONLY", None)
    out = open(os.path.join(folder, "player.out"), "w")
    return subprocess.Popen([os.path.join(build, "quillet"), "-v"] + targets(slot), env=env, stdout=out,
                            stderr=subprocess.STDOUT)


def start_gstreamer(slot, folder):
    video_group, video_port = targets(slot)[:2]
    caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=MPV,payload=32"
    return subprocess.Popen(["gst-launch-1.0", "-q", "-e", "udpsrc", "address=" + video_group, "port=" + video_port,
                             "caps=" + caps, "!", "rtpjitterbuffer", "latency=200", "!", "rtpmpvdepay", "!",
                             "filesink", "location=" + os.path.join(folder, "video.m2v")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_fault(media, options, second_sender, contestants, scratch):
    receivers, senders, folders = [], [], []
    for slot, (kind, build) in enumerate(contestants):
        folder = os.path.join(scratch, "%d" % slot)
        os.makedirs(folder)
        folders.append(folder)
        receivers.append(start_quillet(build, slot, folder) if kind == "quillet" else start_gstreamer(slot, folder))
    time.sleep(1)
    for slot in range(len(contestants)):
        senders.append(start_sender(media, options, slot, folders[slot]))
    if second_sender:
        time.sleep(SECOND_SENDER_AT)
        for slot in range(len(contestants)):
            senders.append(start_sender(media, ["--start-at", "7"], slot, folders[slot], log=False))
        time.sleep(SECONDS - SECOND_SENDER_AT)
    else:
        time.sleep(SECONDS)
    for receiver in receivers:
        receiver.send_signal(signal.SIGINT)
    for receiver in receivers:
        try:
            receiver.wait(30)
        except subprocess.TimeoutExpired:
            receiver.kill()
            receiver.wait()
    for sender in senders:
        sender.kill()
        sender.wait()
    rows = []
    for (kind, build), folder in zip(contestants, folders):
        video = os.path.join(folder, "video.m2v")
        row = {"errors": decoding_errors(video), "bytes": os.path.getsize(video) if os.path.exists(video) else 0}
        if kind == "quillet":
            summary = open(os.path.join(folder, "summary.txt")).read() if os.path.exists(
                os.path.join(folder, "summary.txt")) else ""
            for key, name in (("shown", "pictures shown"), ("dropped", "pictures dropped"),
                              ("repeated", "pictures repeated"), ("underflows", "audio underflows")):
                row[key] = summary_figure(summary, name)
            row["latency"] = send_to_show(os.path.join(folder, "send.log"), os.path.join(folder, "shown.log"))
        rows.append(row)
    return rows


def cell(kind, row):
    text = "%d errors, %d bytes" % (row["errors"], row["bytes"])
    if kind != "quillet":
        return text
    latency = row["latency"]
    return "%s; %d shown, %d / %d / %d; %s" % (
        text, row["shown"], row["dropped"], row["repeated"], row["underflows"],
        "%.0f / %.0f ms" % latency if latency else "no send-to-show")


def main():
    global BUILDS
    if len(sys.argv) < 3:
        sys.exit("usage: bench-faults.py MEDIA_FILE BUILD [BUILD ...]")
    media, BUILDS = sys.argv[1], sys.argv[2:]
    contestants = [("quillet", build) for build in BUILDS] + [("gstreamer", None)]
    names = ["quillet (%s)" % build for build in BUILDS] + ["GStreamer rtpjitterbuffer latency=200"]
    print("%d s per run of %s; quillet: errors in the fed video, its bytes; pictures shown, drops / repeats / "
          "audio underflows; send-to-show median / 95th percentile. GStreamer: errors in its depayloaded video, "
          "its bytes." % (SECONDS, os.path.basename(media)))
    print("| network (rtp-sender option) | " + " | ".join(names) + " |")
    print("|---" * (len(names) + 1) + "|")
    for name, options, second_sender in FAULTS:
        scratch = tempfile.mkdtemp(prefix="zendro-bench-faults-")
        try:
            rows = run_fault(media, options, second_sender, contestants, scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        print("| %s | %s |" % (name, " | ".join(cell(kind, row) for (kind, _), row in zip(contestants, rows))))
        sys.stdout.flush()


BUILDS = []
main()
