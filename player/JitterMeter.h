// Arrival jitter measured on the input thread.
#pragma once

#include <cstdint>

#include "libcommon.h"

// The clock references a chunk can bring: the SCR of a pack (or the PCR of a
// transport stream, measured as the SCR is), or the RTP timestamp of an
// audio or a video datagram.
enum StreamClock {
    STREAM_CLOCK_PACKS = 0,
    STREAM_CLOCK_AUDIO = 1,
    STREAM_CLOCK_VIDEO = 2,
    STREAM_CLOCKS = 3,
};

// One stream clock as the jitter meter follows it: unwrapped ticks of 90 kHz.
struct StreamClockTrack {
    bool started;
    int64_t lastRaw;
    int64_t ticks;
    int64_t highest;
};

// The spread of the transit time (arrival minus stream time) over a window.
struct TransitSpread {
    bool measured;
    int64_t low;
    int64_t high;
    int32_t outliers;  // samples in a row too far outside [low, high] to count
};

// What each spread measures: packs, audio datagrams, video datagrams of
// pictures in decoding order (B pictures) and of the anchors, whose
// timestamps run ahead of their decoding time by the reordering.
enum TransitKind {
    TRANSIT_PACKS = 0,
    TRANSIT_AUDIO = 1,
    TRANSIT_VIDEO_IN_ORDER = 2,
    TRANSIT_VIDEO_ANCHORS = 3,
    TRANSIT_KINDS = 4,
};

// The jitter meter; input thread only. The analysis and the latency
// controller read ethernetJitter.
struct JitterState {
    int64_t (*clock)() = gettimeusec;  // tests set their own
    int64_t lastArrival = 0;
    int64_t windowStart = 0;
    int64_t maxGap = 0;
    int64_t ethernetJitter = 0;
    // The clock reference of the chunk being demultiplexed, if it brought one.
    bool chunkClockNoted = false;
    StreamClock chunkClock = STREAM_CLOCK_PACKS;
    int64_t chunkClockRaw = 0;
    int64_t chunkClockRange = 0;
    bool chunkClockInDecodeOrder = false;
    StreamClockTrack streamClocks[STREAM_CLOCKS] = {};
    TransitSpread transitSpreads[TRANSIT_KINDS] = {};
    bool fromGaps = false;  // no clock reference yet: the largest gap stands in
};

// The latest clock reference in the chunk being demultiplexed, in ticks of
// 90 kHz modulo range. inDecodeOrder: a video picture whose timestamp is also
// its decoding time (a B picture).
void noteStreamClock(StreamClock clock, int64_t raw, int64_t range, bool inDecodeOrder);
// The clock references of packs (the SCR, a transport stream's PCR) restart
// on a new time base (a discontinuity): followed and spread afresh.
void restartReferenceClock();
// After each chunk: its arrival (monotonic clock, microseconds) against the
// clock reference it brought.
void measureArrivalJitter(int64_t arrival);
// The time a chunk read now arrived: the monotonic clock, or the one tests set.
int64_t jitterClockNow();
// The newest pack SCR taken (90 kHz, modulo 2^33); false before the first.
bool latestPackClock(int64_t* raw);
// Tells once how the jitter is measured when the analysis ends.
void reportJitterSource();
// Replaces the monotonic clock (microseconds); null restores it. For tests.
void setJitterClock(int64_t (*clock)());
