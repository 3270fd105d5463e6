// Received bytes, the status values and the periodic statistics line while
// playing. Input thread.
#include "Statistics.h"

#include <climits>
#include <cstdio>

#include "DecoderInit.h"
#include "PlayerState.h"
#include "libcommon.h"

// The count is 32 bits wide and wraps modulo 2^32; the first tick and each published report set it
// back to zero.
void addReceivedBytes(uint32_t n)
{
    player.stats.bytesSinceReport += n;
}

// Reads the decoder's counter of pictures shown, so the rates built on it are display rates.
static int32_t framesDecoded()
{
    return queryDecoderCounter(RUA_DISPLAY_PICTURES_SHOWN);
}

// Truncated toward zero; values beyond 32 bits saturate.
static int32_t truncatedRate(double value)
{
    // Written as a negated comparison so that NaN lands here too; converting NaN or an
    // out-of-range double to int32_t is undefined.
    if (!(value > INT_MIN))
        return INT_MIN;
    if (value >= double(INT_MAX))
        return INT_MAX;
    return int32_t(value);
}

// A frame period below 1 ms, or none, keeps the previous statistics period.
static void updatePicturesPerReport()
{
    double period = player.analysis.framePeriod;
    // The negation also turns NaN away. The lower bound keeps periodMs at 1 or more, so the
    // division below never meets zero; the upper bound keeps the cast in range.
    if (!(period >= 1000 && period < 1e15))
        return;
    int64_t periodMs = int64_t(period) / 1000;
    // With an interval of 1000 and a period of 40000 µs this gives 25 pictures. An interval
    // shorter than the period gives 0, and statisticsStep then ticks on every call.
    player.stats.picturesPerReport = int32_t(player.config.reportInterval / periodMs);
}

// Publishes the rates since the last report and opens the next window. elapsed (µs) must be
// positive, as both rates divide by it.
static void publishReport(int64_t now, int64_t elapsed)
{
    float bits = float(player.stats.bytesSinceReport) * 8;
    // In units of 2^20 bits per second: 1,310,720 bytes in one second give 10, published as 10240.
    float rate = float(bits / (double(elapsed) * 0.000001) * (1.0 / 1048576));
    uint32_t frames = uint32_t(framesDecoded());
    status(player.config.statusId, "BitRate", truncatedRate(rate * 1024));
    float seconds = float(elapsed);
    // The unsigned subtraction stays right when the counter wraps. seconds holds microseconds
    // until the factor scales it, and 0.5 rounds to nearest: 24.97 becomes 25.
    status(player.config.statusId, "FrameRate",
           truncatedRate(double(frames - player.stats.lastDecodedFrames) / (seconds * 0.000001) + 0.5));
    player.stats.lastReportTime = now;
    updatePicturesPerReport();
    player.stats.bytesSinceReport = 0;
    // Stores the sample the rate used, not a fresh reading, so pictures shown meanwhile count in
    // the next window.
    player.stats.lastDecodedFrames = frames;
}

// a - b as the 32-bit values the statistics line prints.
static int32_t difference32(int32_t a, int32_t b)
{
    // Unsigned subtraction wraps, where signed overflow would be undefined.
    return int32_t(uint32_t(a) - uint32_t(b));
}

// Over RTP, per stream since the start: datagrams dropped as duplicates, as
// older than what was released, gaps given up (datagrams lost in them), and
// datagrams of other senders.
void printDatagramFigures()
{
    const ReorderStream* reorder[] = {&player.reorder.video, &player.reorder.audio};
    const StreamSender* senders[] = {&player.senders.video, &player.senders.audio};
    for (int audio = 0; audio < 2; ++audio)
        printf(" %s(dup:%u late:%u gaps:%u lost:%u other:%u)", audio ? "RTPA" : "RTPV", reorder[audio]->duplicates,
               reorder[audio]->late, reorder[audio]->gapsGivenUp, reorder[audio]->lost, senders[audio]->dropped);
}

// Unlike the published values, these rates are averages since startTime.
static void printStatisticsLine(int64_t now)
{
    int32_t frames = framesDecoded();
    int32_t dropped = queryDecoderCounter(RUA_DISPLAY_PICTURES_DROPPED);
    int64_t total = now - player.stats.startTime;
    // The first tick has no time behind it: its rates read 0.
    double inputRate = total > 0 ? double(player.shared.pictureCount) * 1000000 / double(total) : 0;
    double outputRate = total > 0 ? double(uint32_t(frames)) * 1000000 / double(total) : 0;
    int32_t counters[RUA_COUNTER_WORDS];
    queryKernelCounters(counters);
    int32_t fifo[RUA_FIFO_STATUS_WORDS];
    queryFifoStatus(fifo);
    printf(
        "%ld(%ld)/(V:%d A:%d) FIFO(%ld/%ld) (Vd:%ld Ad:%ld Vd-Ad:%d VF:%ld AF:%ld) IFPS:%.4g OFPS:%.4g "
        "rVPTS:%lld rAPTS:%lld VPTS:%lld APTS:%lld",
        long(frames), long(dropped), player.shared.pictureCount, player.audio.framePosition,
        long(fifo[RUA_FIFO_VIDEO_FILL]), long(fifo[RUA_FIFO_AUDIO_FILL]),
        long(difference32(player.shared.pictureCount, frames)), long(difference32(player.audio.framePosition, frames)),
        difference32(player.shared.pictureCount, player.audio.framePosition),
        long(counters[RUA_COUNTER_PICTURES_WAITING]), long(counters[RUA_COUNTER_AUDIO_PLAYED]), inputRate, outputRate,
        (long long)player.demux.lastRawVideoPTS, (long long)player.demux.lastRawAudioPTS,
        (long long)player.demux.videoPTS, (long long)player.demux.audioPTS);
    if (player.config.multicastMode)
        printDatagramFigures();
    putchar('\n');
    fflush(stdout);
}

// The first tick, known by a zero startTime, only sets the baselines. If the clock has not
// advanced since the last report, nothing is published and the bytes stay counted.
void statisticsTick()
{
    int64_t now = gettimeusec();
    if (player.stats.startTime == 0) {
        player.stats.startTime = now;
        player.stats.lastReportTime = now;
        player.stats.bytesSinceReport = 0;
        player.stats.lastDecodedFrames = uint32_t(framesDecoded());
    } else {
        int64_t elapsed = now - player.stats.lastReportTime;
        if (elapsed > 0)
            publishReport(now, elapsed);
    }
    if (player.config.verbose)
        printStatisticsLine(now);
}

void statisticsStep()
{
    if (player.stats.reportCounter == 0)
        statisticsTick();
    int32_t next = player.stats.reportCounter + 1;
    // With 40 pictures per report the counter runs 0 to 39, so calls 1 and 41 tick. The limit is
    // read after the tick, so a new period applies at once.
    player.stats.reportCounter = next >= player.stats.picturesPerReport ? 0 : next;
}
