#!/usr/bin/env python3
"""Lip sync as the viewer meets it: finds when each flash was shown and when
each beep began to sound in what the stand-in decoder presented, pairs them
and prints the offsets (positive: the sound comes late).

    lip-sync.py DUMP_DIR Y4M WAV

DUMP_DIR holds the decoder's shown.log and played.log; Y4M and WAV are its
ZENDRO_DECODER_VIDEO=y4m:... and ZENDRO_DECODER_AUDIO=wav:... outputs.

Pictures: the Y4M holds one frame per "show" or "repeat" line of shown.log,
except the refreshes at the very start that had no decoded picture yet, so
its frames belong to the last lines. A flash starts at the first of a run
of bright frames. Sound: played.log has one line per audio frame played, and
the WAV holds the decoded frames in that order, 1152 samples each (MPEG
audio Layer II), so a sample's time is its frame's line plus its place in
the frame. A beep starts at the first loud sample after at least half a
second of quiet."""
import statistics
import struct
import sys

SAMPLES_PER_FRAME = 1152
BRIGHT_LUMA = 128      # the dark scene is at 32, the flash at 235
LOUD = 2000            # of 32767; the beep peaks at half the range
QUIET_SECONDS = 0.5
PAIR_WITHIN_US = 500000


def presentation_times(shown_path):
    times = []
    with open(shown_path) as log:
        for line in log:
            words = line.split()
            if words and words[0] == "show" and len(words) == 4:
                times.append(int(words[3]))
            elif words and words[0] == "repeat" and len(words) == 2:
                times.append(int(words[1]))
    return times


def y4m_luma_means(path):
    """Mean of a sparse sample of each frame's luma plane, in file order."""
    means = []
    with open(path, "rb") as video:
        header = video.readline().split()
        width = int(next(w[1:] for w in header if w.startswith(b"W")))
        height = int(next(h[1:] for h in header if h.startswith(b"H")))
        luma = width * height
        frame_bytes = luma * 3 // 2
        while video.readline().startswith(b"FRAME"):
            frame = video.read(frame_bytes)
            if len(frame) < frame_bytes:
                break
            sample = frame[0:luma:97]
            means.append(sum(sample) / len(sample))
    return means


def flash_times(shown_path, y4m_path):
    times = presentation_times(shown_path)
    means = y4m_luma_means(y4m_path)
    if len(means) > len(times):
        sys.exit("lip-sync: %d pictures in %s, only %d presentations in %s"
                 % (len(means), y4m_path, len(times), shown_path))
    times = times[len(times) - len(means):]
    flashes = []
    for k, mean in enumerate(means):
        if mean >= BRIGHT_LUMA and (k == 0 or means[k - 1] < BRIGHT_LUMA):
            flashes.append(times[k])
    return flashes


def play_times(played_path):
    with open(played_path) as log:
        return [int(words[3]) for words in (line.split() for line in log) if words and words[0] == "play"]


def wav_first_channel(path):
    """Sample rate and the first channel's 16-bit samples."""
    with open(path, "rb") as wav:
        data = wav.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        sys.exit("lip-sync: %s is not a WAV file" % path)
    pos, rate, channels = 12, 0, 0
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = pos + 8
        if kind == b"fmt ":
            channels, rate = struct.unpack_from("<HI", data, body + 2)
        elif kind == b"data":
            # A file cut short keeps a size of 0 in its header: take what is there.
            end = len(data) if size == 0 else min(len(data), body + size)
            end -= (end - body) % (2 * channels)
            samples = struct.unpack_from("<%dh" % ((end - body) // 2), data, body)
            return rate, samples[0::channels]
        pos = body + size + (size & 1)
    sys.exit("lip-sync: no sound in %s" % path)


def beep_times(played_path, wav_path):
    rate, samples = wav_first_channel(wav_path)
    plays = play_times(played_path)
    quiet_needed = int(QUIET_SECONDS * rate)
    beeps, quiet = [], quiet_needed
    usable = min(len(samples), len(plays) * SAMPLES_PER_FRAME)
    for s in range(usable):
        if abs(samples[s]) < LOUD:
            quiet += 1
            continue
        if quiet >= quiet_needed:
            frame, within = divmod(s, SAMPLES_PER_FRAME)
            beeps.append(plays[frame] + within * 1000000 // rate)
        quiet = 0
    return beeps


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: lip-sync.py DUMP_DIR Y4M WAV")
    folder = sys.argv[1]
    flashes = flash_times(folder + "/shown.log", sys.argv[2])
    beeps = beep_times(folder + "/played.log", sys.argv[3])
    offsets = []
    for flash in flashes:
        nearest = min(beeps, key=lambda beep: abs(beep - flash), default=None)
        if nearest is None or abs(nearest - flash) > PAIR_WITHIN_US:
            print("flash at %d us: no beep within %d ms" % (flash, PAIR_WITHIN_US // 1000))
            continue
        offsets.append((nearest - flash) / 1000.0)
        print("flash at %d us, beep at %d us: offset %.1f ms" % (flash, nearest, offsets[-1]))
    if not offsets:
        sys.exit("lip-sync: no flash paired with a beep (%d flashes, %d beeps)" % (len(flashes), len(beeps)))
    print("lip-sync over %d pairs (%d flashes, %d beeps): min %.1f ms, median %.1f ms, max %.1f ms"
          % (len(offsets), len(flashes), len(beeps), min(offsets), statistics.median(offsets), max(offsets)))


main()
