#include "LatencyController.h"

#include <syslog.h>

#include <cstdio>

#include "DecoderInit.h"
#include "PlayerState.h"

enum : int64_t { LATER_UPDATE_INTERVAL_USEC = 30000000 };
enum { EVALUATION_FRAMES = 100, MAX_RAISING_DROPS = 10, DROP_EVENTS_BEFORE_RAISE = 2 };
// Keeps the targets within 32 bits whatever the clock did to the jitter.
static const float MAX_ETHER_DELAY_FRAMES = 1e9f;

static int32_t stepToward(int32_t value, int32_t target)
{
    if (value < target)
        return value + 1;
    if (value > target)
        return value - 1;
    return value;
}

static void computeLatencyTargets(int64_t now)
{
    float maxEthernetDiff = float(double(player.ethernetJitter) / player.framePeriod);
    float etherDelay = float(maxEthernetDiff - 0.3);
    if (!(etherDelay >= 0))
        etherDelay = 0;
    if (etherDelay > MAX_ETHER_DELAY_FRAMES)
        etherDelay = MAX_ETHER_DELAY_FRAMES;
    if (player.verbose)
        printf("maxEthernetDiff:%f etherDelay:%f internalJitter:%d maxPTSDTSdiff:%d\n",
               double(player.ethernetJitter) * (1 / player.framePeriod), double(etherDelay), player.internalJitter,
               player.maxPTSDTSdiff);

    int32_t videoTarget = int32_t(etherDelay + player.internalJitter + player.maxPTSDTSdiff + 0.5 + 1);
    int32_t audioTarget = int32_t(etherDelay + player.internalJitter + 0.5 + 1);
    if (player.lastLatencyUpdate == 0) {
        player.videoLatency = videoTarget;
        player.audioLatency = audioTarget;
        for (int32_t& sample : player.latencySamples)
            sample = player.videoLatency;
    } else {
        player.videoLatency = stepToward(player.videoLatency, videoTarget);
        player.audioLatency = stepToward(player.audioLatency, audioTarget);
        player.latencyUpdateInterval = LATER_UPDATE_INTERVAL_USEC;
    }
    if (player.verbose) {
        printf("\nMax VIDEO latency is: %d frame(s)\n", player.videoLatency);
        printf("Max AUDIO latency is: %d frame(s)\n", player.audioLatency);
    }
    player.lastLatencyUpdate = now;
}

void addLatencySample(int32_t fifoFill)
{
    int32_t count = 0;
    int64_t sum = 0;
    pthread_mutex_lock(&player.pictureSizesMutex);
    while (fifoFill > sum && count < PICTURE_SIZE_HISTORY)
        sum += player.pictureSizes[count++];
    pthread_mutex_unlock(&player.pictureSizesMutex);
    player.latencySamples[player.latencyRingIndex] = player.maxPTSDTSdiff + count + 1;
    player.latencyRingIndex = (player.latencyRingIndex + 1) % LATENCY_SAMPLES;
}

static int32_t averageLatency()
{
    int64_t sum = 0;
    for (int32_t sample : player.latencySamples)
        sum += sample;
    return int32_t(sum / LATENCY_SAMPLES);
}

static void requestAdjustment(int direction)
{
    if (player.audioPresent)
        player.adjustAudio += direction;
    else
        player.adjustVideo += 2 * direction;
}

bool evaluateLatency(int64_t now, int32_t dropped)
{
    int32_t average = averageLatency();
    if (player.verbose)
        printf("Average latency: %d    LastFramesDropped:%d    FramesDropped:%d\n", average, player.framesDropped,
               dropped);
    bool newDrops = dropped != player.framesDropped;
    if (newDrops && !player.adjustedForLatency)
        player.dropEvents += 1;

    if (average > player.videoLatency) {
        requestAdjustment(-1);
        if (player.verbose)
            printf(">>> Adjusting due to too high latency: adjustAudio=%d adjustVideo=%d\n", player.adjustAudio,
                   player.adjustVideo);
        player.adjustedForLatency = true;
        player.dropEvents = 0;
        if (newDrops)
            player.dropsWhileRaising += 1;
    } else {
        if (newDrops && !player.adjustedForLatency && player.dropEvents > DROP_EVENTS_BEFORE_RAISE &&
            average < player.videoLatency) {
            requestAdjustment(1);
            if (player.verbose)
                printf(">>> Adjusting due to frame drop: adjustAudio=%d adjustVideo=%d\n", player.adjustAudio,
                       player.adjustVideo);
            player.dropEvents = 0;
        }
        player.adjustedForLatency = false;
        player.dropsWhileRaising = 0;
    }

    bool result = true;
    if (player.dropsWhileRaising > MAX_RAISING_DROPS) {
        syslog(LOG_INFO, "Bailing out due to continues drop while trying to increase latency above minimum level");
        result = false;
    }
    player.framesDropped = dropped;
    player.lastAdjustCheck = now;
    return result;
}

static int32_t videoFifoFill()
{
    int32_t status[FIFO_STATUS_WORDS];
    queryFifoStatus(status);
    return status[6];
}

bool updateLatency()
{
    int64_t now = timeOfDayUsec();
    if (player.lastLatencyUpdate == 0 || now - player.lastLatencyUpdate >= player.latencyUpdateInterval)
        computeLatencyTargets(now);
    addLatencySample(videoFifoFill());
    if (player.playerPhase != PHASE_PLAYING)
        return true;

    int64_t elapsed = now - player.lastAdjustCheck;
    if (player.lastAdjustCheck == 0) {
        player.lastAdjustCheck = now;
        player.framesDropped = queryDecoderCounter(7, 45);
    }
    if (double(elapsed) < EVALUATION_FRAMES * player.framePeriod)
        return true;
    return evaluateLatency(now, queryDecoderCounter(7, 45));
}
