// Network jitter, measured on the input thread against the stream's own
// clock: each chunk's arrival minus the stream time of the clock reference it
// brought (the SCR of its last pack, or the datagram's RTP timestamp) is its
// transit time, and the jitter is the spread of the transit times over a
// window of 60 s (over the analysis while it runs). An encoder's multiplexer
// sends in bursts by design; measured against its clock they cost nothing,
// only what the network adds to them does. The spread, not a smoothed mean
// deviation, is what the buffer has to cover: the latest chunk of a window
// still has to arrive in time.
//
// A stream without clock references falls back to the largest gap between
// arrivals.
#include "JitterMeter.h"

#include <syslog.h>

#include <cstdio>

#include "Mpeg.h"
#include "libcommon.h"
#include "PlayerState.h"

namespace {

// A window lasts 60 s; an arrival 59999999 us after its start still falls in it.
const int64_t WINDOW_LAST_USEC = 59999999;
// A transit this far outside the window's spread is a stray timestamp, not
// jitter; as many in a row are a step of the stream's clock, after which the
// spread starts afresh.
const int64_t OUTLIER_USEC = 10000000;
const int32_t OUTLIERS_BEFORE_STEP = 25;

int64_t ticksToUsec(int64_t ticks)
{
    return ticks * 1000000 / CLOCK_HZ;
}

// Follows the clock across its wrap: the step from the last value, taken
// modulo the range as the shorter way round.
int64_t unwrap(StreamClockTrack& track, int64_t raw, int64_t range)
{
    if (!track.started) {
        track.started = true;
        track.ticks = raw;
        track.highest = raw;
    } else {
        int64_t step = (raw - track.lastRaw) % range;
        if (step > range / 2)
            step -= range;
        else if (step < -range / 2)
            step += range;
        track.ticks += step;
    }
    track.lastRaw = raw;
    return track.ticks;
}

void addTransit(TransitSpread& spread, int64_t transit)
{
    if (!spread.measured) {
        spread = {true, transit, transit, 0};
        return;
    }
    if (transit < spread.low - OUTLIER_USEC || transit > spread.high + OUTLIER_USEC) {
        if (++spread.outliers < OUTLIERS_BEFORE_STEP)
            return;
        logTo(stdout, LOG_INFO, "The stream's clock stepped: jitter measured afresh");
        spread = {true, transit, transit, 0};
        return;
    }
    spread.outliers = 0;
    if (transit < spread.low)
        spread.low = transit;
    if (transit > spread.high)
        spread.high = transit;
}

TransitKind transitKind(StreamClockTrack& track, int64_t ticks)
{
    if (player.jitter.chunkClock == STREAM_CLOCK_PACKS)
        return TRANSIT_PACKS;
    if (player.jitter.chunkClock == STREAM_CLOCK_AUDIO)
        return TRANSIT_AUDIO;
    // A picture stamped below one already seen is a B picture, whose
    // timestamp is its decoding time, even where the sender does not say so.
    bool inOrder = player.jitter.chunkClockInDecodeOrder || ticks < track.highest;
    if (ticks > track.highest)
        track.highest = ticks;
    return inOrder ? TRANSIT_VIDEO_IN_ORDER : TRANSIT_VIDEO_ANCHORS;
}

void addChunkTransit(int64_t now)
{
    if (!player.jitter.chunkClockNoted)
        return;
    player.jitter.chunkClockNoted = false;
    StreamClockTrack& track = player.jitter.streamClocks[player.jitter.chunkClock];
    int64_t ticks = unwrap(track, player.jitter.chunkClockRaw, player.jitter.chunkClockRange);
    TransitKind kind = transitKind(track, ticks);
    addTransit(player.jitter.transitSpreads[kind], now - ticksToUsec(ticks));
}

int64_t spreadOf(const TransitSpread& spread)
{
    return spread.measured ? spread.high - spread.low : -1;
}

// The window's jitter from the clock references, or -1 without any. Video
// anchors count only in a stream that had no B picture in the window.
int64_t clockJitter()
{
    const TransitSpread* spreads = player.jitter.transitSpreads;
    int64_t video = spreadOf(spreads[TRANSIT_VIDEO_IN_ORDER]);
    if (video < 0)
        video = spreadOf(spreads[TRANSIT_VIDEO_ANCHORS]);
    int64_t jitter = spreadOf(spreads[TRANSIT_PACKS]);
    if (spreadOf(spreads[TRANSIT_AUDIO]) > jitter)
        jitter = spreadOf(spreads[TRANSIT_AUDIO]);
    return video > jitter ? video : jitter;
}

// The window's jitter: the clocks' spread, or the largest gap while no clock
// reference came (noted in fromGaps).
int64_t takeWindowJitter()
{
    int64_t jitter = clockJitter();
    player.jitter.fromGaps = jitter < 0;
    return player.jitter.fromGaps ? player.jitter.maxGap : jitter;
}

void startWindow(int64_t now)
{
    for (TransitSpread& spread : player.jitter.transitSpreads)
        spread = {false, 0, 0, 0};
    player.jitter.maxGap = 0;
    player.jitter.windowStart = now;
}

}  // namespace

void setJitterClock(int64_t (*clock)())
{
    player.jitter.clock = clock ? clock : gettimeusec;
}

void noteStreamClock(StreamClock clock, int64_t raw, int64_t range, bool inDecodeOrder)
{
    player.jitter.chunkClockNoted = true;
    player.jitter.chunkClock = clock;
    player.jitter.chunkClockRaw = raw;
    player.jitter.chunkClockRange = range;
    player.jitter.chunkClockInDecodeOrder = inDecodeOrder;
}

void restartReferenceClock()
{
    player.jitter.streamClocks[STREAM_CLOCK_PACKS] = {};
    if (player.jitter.chunkClock == STREAM_CLOCK_PACKS)
        player.jitter.chunkClockNoted = false;
    player.jitter.transitSpreads[TRANSIT_PACKS] = {false, 0, 0, 0};
}

int64_t jitterClockNow()
{
    return player.jitter.clock();
}

void measureArrivalJitter(int64_t now)
{
    if (player.jitter.lastArrival == 0)
        player.jitter.lastArrival = now;
    if (player.jitter.windowStart == 0)
        player.jitter.windowStart = now;
    int64_t gap = now - player.jitter.lastArrival;
    if (gap > player.jitter.maxGap)
        player.jitter.maxGap = gap;
    addChunkTransit(now);
    // During the analysis the window's spread is the jitter; later a larger
    // one is published at once, a smaller one when its window closes.
    int64_t jitter = takeWindowJitter();
    if (player.shared.phase == PHASE_ANALYSING || jitter > player.jitter.ethernetJitter)
        player.jitter.ethernetJitter = jitter;
    if (now - player.jitter.windowStart > WINDOW_LAST_USEC) {
        player.jitter.ethernetJitter = takeWindowJitter();
        startWindow(now);
    }
    player.jitter.lastArrival = now;
}

bool latestPackClock(int64_t* raw)
{
    const StreamClockTrack& track = player.jitter.streamClocks[STREAM_CLOCK_PACKS];
    *raw = track.lastRaw;
    return track.started;
}

void reportJitterSource()
{
    if (player.jitter.fromGaps)
        logTo(stdout, LOG_INFO, "No clock references in the stream: jitter measured from the gaps between arrivals");
}
