// Stand-in decoder's dump folder: the bytes and feeds it took, shown.log,
// played.log, periods.log and the summary. Written from the library calls and
// the model thread.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "RuaDump.h"

namespace {

// Used when ZENDRO_DECODER_PERIOD is unset, holds no number, or is zero or negative.
const int64_t DEFAULT_PERIOD_SECONDS = 60;

// Null when the file cannot be opened; callers check for that and read errno for their message.
FILE* openIn(const char* folder, const char* name, const char* mode)
{
    char path[600];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    return fopen(path, mode);
}

// Skips null entries, so it serves both a dump that opened only in part and a normal close. It
// walks pointers to the members so that each one is nulled in the dump itself and cannot be closed
// twice.
void closeFiles(RuaDump& dump)
{
    for (FILE** file : {&dump.m_video, &dump.m_audio, &dump.m_feeds, &dump.m_shown, &dump.m_played, &dump.m_periods}) {
        if (*file)
            fclose(*file);
        *file = nullptr;
    }
}

// Writes totals for the whole run straight from the device's counters, which a stream stop leaves
// alone.
void writeSummary(const RUA_Device* dev)
{
    FILE* out = openIn(dev->m_dump.m_folder, "summary.txt", "w");
    if (!out) {
        fprintf(stderr, "rua: cannot write %s/summary.txt: %s\n", dev->m_dump.m_folder, strerror(errno));
        return;
    }
    const RuaCounters& count = dev->m_count;
    // 90 kHz ticks are 90 to the millisecond: a period of 3600 ticks gives 40 ms.
    double frameMs = dev->m_video.m_periodTicks / 90.0;
    // Depth is sampled once per display refresh and latency once per picture shown; either count
    // may still be 0, hence the guards against dividing by it.
    double depth = count.m_depthSamples ? count.m_depthSum / count.m_depthSamples : 0;
    double latencyMs = count.m_latencySamples ? count.m_latencySumUs / count.m_latencySamples / 1000 : 0;
    fprintf(out, "pictures shown: %u\n", count.m_shown);
    fprintf(out, "pictures dropped: %u\n", count.m_dropped);
    fprintf(out, "pictures repeated: %u\n", count.m_repeated);
    fprintf(out, "repeats before an early picture: %u\n", count.m_early);
    fprintf(out, "audio frames played: %u\n", count.m_audioPlayed);
    fprintf(out, "audio frames skipped: %u\n", count.m_audioSkipped);
    fprintf(out, "audio underflows: %u\n", count.m_audioUnderflows);
    fprintf(out, "video bytes fed: %llu\n", (unsigned long long)count.m_videoBytes);
    fprintf(out, "audio bytes fed: %llu\n", (unsigned long long)count.m_audioBytes);
    fprintf(out, "video feeds refused: %u\n", count.m_videoRefused);
    fprintf(out, "audio feeds refused: %u\n", count.m_audioRefused);
    fprintf(out, "video bytes discarded: %llu\n", (unsigned long long)count.m_videoDiscarded);
    fprintf(out, "frame period: %.3f ms\n", frameMs);
    fprintf(out, "video depth average: %.2f frames %.1f ms\n", depth, depth * frameMs);
    fprintf(out, "video depth largest: %d frames %.1f ms\n", count.m_depthMax, count.m_depthMax * frameMs);
    fprintf(out, "held latency average: %.1f ms\n", latencyMs);
    fprintf(out, "held latency largest: %.1f ms\n", count.m_latencyMaxUs / 1000);
    // The back-end's counters last until ruaAvDelete, so the dump has to be closed before that
    // call.
    ruaAvSummary(dev->m_av, out);
    fclose(out);
}

// atol stops at the first non-digit, so "90s" counts as 90 and plain words as 0, which selects the
// default.
int64_t periodSeconds()
{
    const char* text = getenv("ZENDRO_DECODER_PERIOD");
    long seconds = text ? atol(text) : 0;
    return seconds > 0 ? seconds : DEFAULT_PERIOD_SECONDS;
}

// One line per period with what happened in it, so that a long run can be
// followed while it goes on.
void writePeriodLine(RUA_Device* dev, int64_t nowUs)
{
    RuaDump& dump = dev->m_dump;
    RuaCounters& count = dev->m_count;
    const RuaCounters& start = dump.m_periodStart;
    // The counters are never reset, so a period's share is the difference from the snapshot: 1500
    // samples now and 1000 at the start make 500.
    uint64_t samples = count.m_latencySamples - start.m_latencySamples;
    double averageMs = samples ? (count.m_latencySumUs - start.m_latencySumUs) / double(samples) / 1000 : 0;
    dump.m_periodNumber++;
    fprintf(dump.m_periods,
            "period %d: held latency average %.1f ms largest %.1f ms, pictures shown %u dropped %u, "
            "audio underflows %u, feeds refused %u\n",
            dump.m_periodNumber, averageMs, count.m_periodLatencyMaxUs / 1000, count.m_shown - start.m_shown,
            count.m_dropped - start.m_dropped, count.m_audioUnderflows - start.m_audioUnderflows,
            count.m_videoRefused + count.m_audioRefused - start.m_videoRefused - start.m_audioRefused);
    fflush(dump.m_periods);
    // A maximum cannot be had by subtraction, so it has a counter of its own that restarts here
    // with each period.
    count.m_periodLatencyMaxUs = 0;
    dump.m_periodStart = count;
    // The next period starts at the feed that ended this one, not at a fixed multiple of the
    // period length.
    dump.m_periodStartUs = nowUs;
}

}  // namespace

// Expects a zeroed dump record: m_enabled is only ever set to true here, and files left unopened
// must be null. With no folder given the dump stays disabled and the other calls return at once.
void ruaDumpOpen(RUA_Device* dev, const char* folder)
{
    RuaDump& dump = dev->m_dump;
    if (!folder || !*folder)
        return;
    snprintf(dump.m_folder, sizeof dump.m_folder, "%s", folder);
    // The result is not checked: an existing folder is fine, and one that cannot be made shows up
    // when the files fail to open. Parent folders are not created.
    mkdir(folder, 0755);
    const char* figuresOnly = getenv("ZENDRO_DECODER_FIGURES_ONLY");
    // Any non-empty value selects figures only, even "0".
    dump.m_streams = !figuresOnly || !*figuresOnly;
    if (dump.m_streams) {
        dump.m_video = openIn(folder, "video.m2v", "wb");
        dump.m_audio = openIn(folder, "audio.mp2", "wb");
        dump.m_feeds = openIn(folder, "feeds.log", "w");
        dump.m_shown = openIn(folder, "shown.log", "w");
        dump.m_played = openIn(folder, "played.log", "w");
    }
    dump.m_periods = openIn(folder, "periods.log", "w");
    bool streamsOpen = dump.m_video && dump.m_audio && dump.m_feeds && dump.m_shown && dump.m_played;
    // All or nothing: periods.log is needed in both modes, the other five files only when streams
    // are dumped.
    if (dump.m_periods && (!dump.m_streams || streamsOpen)) {
        dump.m_enabled = true;
        dump.m_periodUs = periodSeconds() * 1000000;
        dump.m_periodStartUs = ruaNowUs();
        return;
    }
    fprintf(stderr, "rua: cannot write the decoder dump in %s: %s\n", folder, strerror(errno));
    closeFiles(dump);
}

void ruaDumpFeed(RUA_Device* dev, uint32_t stream, uint32_t flags, const uint8_t* bytes, int32_t size, int64_t pts)
{
    RuaDump& dump = dev->m_dump;
    if (!dump.m_enabled)
        return;
    int64_t nowUs = ruaNowUs();
    if (dump.m_streams) {
        fwrite(bytes, 1, size, stream == RUA_STREAM_VIDEO ? dump.m_video : dump.m_audio);
        // Time is in milliseconds since the device was opened.
        fprintf(dump.m_feeds, "t=%.3f stream=%u bytes=%d flags=%u pts=%lld\n", (nowUs - dev->m_openUs) / 1000.0,
                stream, size, flags, (long long)pts);
    }
    // Periods are checked only when a feed arrives, so without feeds no line is written and the
    // next one covers the longer gap.
    if (nowUs - dump.m_periodStartUs >= dump.m_periodUs)
        writePeriodLine(dev, nowUs);
}

// show INDEX PTS TIME_US, drop INDEX PTS TIME_US, repeat TIME_US: INDEX counts
// the pictures in display order since the last stop, PTS is the 90 kHz
// presentation time fed, TIME_US the refresh on CLOCK_MONOTONIC; underflow
// TIME_US when the sound ran dry.
void ruaDumpShown(RUA_Device* dev, const char* what, const RuaDecodedPicture* picture, double atUs)
{
    RuaDump& dump = dev->m_dump;
    if (!dump.m_enabled || !dump.m_streams)
        return;
    // Repeats and underflows come without a picture and carry the time alone.
    if (picture)
        fprintf(dump.m_shown, "%s %u %lld %lld\n", what, picture->m_index, (long long)llround(picture->m_time),
                (long long)llround(atUs));
    else
        fprintf(dump.m_shown, "%s %lld\n", what, (long long)llround(atUs));
}

// play OFFSET LENGTH TIME_US: the frame's place in audio.mp2.
void ruaDumpPlayed(RUA_Device* dev, uint64_t offset, uint32_t length, double atUs)
{
    RuaDump& dump = dev->m_dump;
    if (!dump.m_enabled || !dump.m_streams)
        return;
    // The offset restarts at 0 with each audio stop while audio.mp2 keeps growing: with 40000
    // bytes before the stop, a frame at 1152 is logged at 41152.
    fprintf(dump.m_played, "play %llu %u %lld\n", (unsigned long long)(dump.m_audioBase + offset), length,
            (long long)llround(atUs));
}

void ruaDumpStopped(RUA_Device* dev, bool video)
{
    RuaDump& dump = dev->m_dump;
    if (!dump.m_enabled || !dump.m_streams)
        return;
    if (!video)
        dump.m_audioBase = dev->m_count.m_audioBytes;
    // Marks where INDEX starts again from 0 in shown.log; offsets in played.log run on across it.
    fputs("stop\n", video ? dump.m_shown : dump.m_played);
}

void ruaDumpClose(RUA_Device* dev)
{
    RuaDump& dump = dev->m_dump;
    if (!dump.m_enabled)
        return;
    // Closing flushes the logs before the summary appears. Clearing m_enabled afterwards makes a
    // second close do nothing and keeps later calls away from the nulled files.
    closeFiles(dump);
    writeSummary(dev);
    dump.m_enabled = false;
}
