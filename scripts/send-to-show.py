#!/usr/bin/env python3
"""Send-to-show latency: joins a send log of encoder-sim or rtp-sender
("PTS MICROSECONDS" per picture sent) with the stand-in decoder's shown.log
("show INDEX PTS MICROSECONDS" per picture shown), both on CLOCK_MONOTONIC,
and prints the distribution of the time from sending a picture to showing it.

The simulators move their clocks on with every pass through the file and send
33-bit PTS (encoder-sim) or 32-bit RTP timestamps (rtp-sender); the player
feeds the decoder a continuous clock made from them. All three agree modulo
2^32, which is the key of the join (13 hours of 90 kHz ticks)."""
import sys

KEY_MODULUS = 1 << 32


def send_times(path):
    sent = {}
    with open(path) as log:
        for line in log:
            words = line.split()
            if len(words) == 2:
                sent.setdefault(int(words[0]) % KEY_MODULUS, int(words[1]))
    return sent


def latencies(sent, shown_path):
    found, missing = [], 0
    with open(shown_path) as log:
        for line in log:
            words = line.split()
            if len(words) != 4 or words[0] != "show":
                continue
            key = int(words[2]) % KEY_MODULUS
            if key in sent:
                found.append((int(words[3]) - sent[key]) / 1000.0)
            else:
                missing += 1
    return sorted(found), missing


def percentile(values, fraction):
    return values[min(len(values) - 1, int(fraction * len(values)))]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: send-to-show.py SEND_LOG SHOWN_LOG")
    values, missing = latencies(send_times(sys.argv[1]), sys.argv[2])
    if not values:
        sys.exit("send-to-show: no picture shown was found in the send log")
    print("send-to-show latency over %d pictures (%d shown without a send time): "
          "min %.1f ms, median %.1f ms, 95th percentile %.1f ms, max %.1f ms"
          % (len(values), missing, values[0], percentile(values, 0.5), percentile(values, 0.95), values[-1]))


main()
