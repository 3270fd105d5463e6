// Demultiplexing rate on a program stream or transport stream file (told by
// its first bytes, as zendro tells a body), whole process, in interleaved
// rounds: the player's path (read() in 32 KiB chunks into the input buffer,
// demuxInput on each, both block rings drained by two threads as the feeders
// drain them) beside read() and memcpy of the same bytes and beside ffmpeg's
// own demultiplexing of the file (-map 0 -c copy -f null). Rates are MB per
// CPU second of the process that did the work (getrusage), so that whatever
// runs on the machine's other core does not enter them.
//
//   demux_file FILE [ROUNDS]    (default 5)
//
// The player's path runs in a child process of its own per round (a fresh
// player record, its drain threads ended with the process); the main thread
// runs the memcpy pass and waits for the children.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Demux.h"
#include "Feeders.h"
#include "PlayerState.h"
#include "RemoveFolder.h"
#include "libcommon.h"

extern char** environ;

namespace {

const int DEFAULT_ROUNDS = 5;
const double MB = 1e6;
// A feed's first block goes in whole whatever the limit: room for the largest block.
const unsigned SCRATCH_BYTES = 65536;

enum { PASS_PLAYER = 0, PASS_MEMCPY = 1, PASS_FFMPEG = 2, PASSES = 3 };
const char* const PASS_NAMES[PASSES] = {"zendro demuxInput", "read + memcpy", "ffmpeg -c copy"};

// What one pass cost, and for the player's path what came out of the rings.
struct PassResult {
    double cpuSeconds;
    double wallSeconds;
    uint64_t bytes;
    uint64_t videoBytesOut;
    uint64_t audioBytesOut;
    int32_t pictures;
    bool ok;
};

struct Drain {
    int (*readBlocks)(uint8_t* dest, unsigned maxLen, int64_t& pts);
    unsigned feedLimit;
    std::atomic<uint64_t> bytes;
    uint8_t scratch[SCRATCH_BYTES];
};

Drain videoDrain = {readVideoBlocks, VIDEO_FEED_LIMIT, {0}, {}};
Drain audioDrain = {readAudioBlocks, AUDIO_FEED_LIMIT, {0}, {}};
unsigned char copyTarget[INPUT_BUFFER_BYTES];

double cpuSeconds(const rusage& usage)
{
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return cpuSeconds(usage);
}

double wallSeconds()
{
    return double(gettimeusec()) / 1e6;
}

// Blocks until the player's path ends the process.
void drainRing(Drain* drain)
{
    int64_t pts = 0;
    for (int got; (got = drain->readBlocks(drain->scratch, drain->feedLimit, pts)) >= 0;)
        drain->bytes += unsigned(got);
}

// Reads the file in the input thread's chunks into the input buffer; every
// chunk goes to consume. False when consume refuses one or a read fails.
template <typename Consume>
bool readChunks(const char* path, uint64_t& bytes, Consume consume)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = true;
    ssize_t got = 0;
    while (ok && (got = read(fd, player.http.inputBuffer, INPUT_BUFFER_BYTES)) > 0) {
        bytes += uint64_t(got);
        ok = consume(uint32_t(got));
    }
    ok = ok && got == 0;
    close(fd);
    return ok;
}

// After the last chunk: waits until the drain threads have taken what they
// can (a ring read leaves its last byte, so the final block stays) and
// returns when they last made progress. Idle polling here costs no CPU that
// is measured, and the wall clock stops at the last progress.
double waitForDrains()
{
    const useconds_t SETTLE_US = 20000;
    uint64_t before = videoDrain.bytes + audioDrain.bytes;
    double lastProgress = wallSeconds();
    for (;;) {
        usleep(SETTLE_US);
        uint64_t now = videoDrain.bytes + audioDrain.bytes;
        if (now == before)
            return lastProgress;
        before = now;
        lastProgress = wallSeconds();
    }
}

// Runs in the child: the player's path, then the result into the pipe.
[[noreturn]] void playerPass(const char* path, int resultFd)
{
    setRunning(1);
    player.shared.phase = PHASE_PREBUFFERING;
    std::thread video(drainRing, &videoDrain);
    std::thread audio(drainRing, &audioDrain);
    PassResult result = {};
    double cpuStart = processCpuSeconds();
    double wallStart = wallSeconds();
    // As the input thread does: each chunk's blocks are handed over when it is through.
    static int kind = -1;
    result.ok = readChunks(path, result.bytes, [](uint32_t length) {
        if (kind < 0) {
            bool transport = startsTransportStream(player.http.inputBuffer, length);
            kind = transport ? INPUT_TRANSPORT_STREAM : INPUT_PROGRAM_STREAM;
        }
        bool ok = demuxInput(player.http.inputBuffer, length, kind, nullptr);
        player.shared.videoBuffer->handOver();
        player.shared.audioBuffer->handOver();
        return ok;
    });
    double wallEnd = waitForDrains();
    result.cpuSeconds = processCpuSeconds() - cpuStart;
    result.wallSeconds = wallEnd - wallStart;
    result.videoBytesOut = videoDrain.bytes;
    result.audioBytesOut = audioDrain.bytes;
    result.pictures = player.shared.pictureCount;
    bool written = write(resultFd, &result, sizeof result) == ssize_t(sizeof result);
    // The drain threads are still waiting in the rings: the process ends them.
    _exit(written ? 0 : 1);
}

PassResult runPlayerPass(const char* path)
{
    PassResult result = {};
    int fds[2];
    if (pipe(fds) != 0)
        return result;
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        playerPass(path, fds[1]);
    }
    close(fds[1]);
    bool got = child > 0 && read(fds[0], &result, sizeof result) == ssize_t(sizeof result);
    close(fds[0]);
    int status = 0;
    bool exited = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.ok =
        got && exited && result.ok && result.pictures > 0 && result.videoBytesOut > 0 && result.audioBytesOut > 0;
    return result;
}

PassResult runMemcpyPass(const char* path)
{
    PassResult result = {};
    double cpuStart = processCpuSeconds();
    double wallStart = wallSeconds();
    result.ok = readChunks(path, result.bytes, [](uint32_t length) {
        memcpy(copyTarget, player.http.inputBuffer, length);
        return true;
    });
    result.cpuSeconds = processCpuSeconds() - cpuStart;
    result.wallSeconds = wallSeconds() - wallStart;
    return result;
}

PassResult runFfmpegPass(const char* path, uint64_t fileBytes)
{
    PassResult result = {};
    const char* argv[] = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-i", path,
                          "-map", "0", "-c", "copy", "-f", "null", "-", nullptr};
    double wallStart = wallSeconds();
    pid_t child;
    if (posix_spawnp(&child, "ffmpeg", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return result;
    int status = 0;
    rusage usage;
    bool exited = wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.wallSeconds = wallSeconds() - wallStart;
    result.cpuSeconds = cpuSeconds(usage);
    result.bytes = fileBytes;
    result.ok = exited;
    return result;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void printRow(const char* name, const std::vector<double>& values, const char* unit)
{
    printf("%-34s %9.1f %9.1f %9.1f  %s\n", name, *std::min_element(values.begin(), values.end()), median(values),
           *std::max_element(values.begin(), values.end()), unit);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: demux_file FILE [ROUNDS]\n");
        return 2;
    }
    const char* path = argv[1];
    int rounds = argc == 3 ? atoi(argv[2]) : DEFAULT_ROUNDS;
    if (rounds < 1)
        rounds = DEFAULT_ROUNDS;
    char statusDir[] = "/tmp/zendro-demux-XXXXXX";
    if (!mkdtemp(statusDir))
        return 2;
    setenv("ZENDRO_STATUS_DIR", statusDir, 1);

    // Untimed: brings the file into the page cache for every pass alike.
    PassResult warm = runMemcpyPass(path);
    bool ok = warm.ok && warm.bytes > 0;
    std::vector<double> rate[PASSES], wallRate[PASSES], ratio;
    PassResult last = {};
    for (int round = 0; ok && round < rounds; ++round) {
        PassResult pass[PASSES];
        // Each round starts with another of the three.
        for (int i = 0; i < PASSES; ++i) {
            int which = (round + i) % PASSES;
            pass[which] = which == PASS_PLAYER   ? runPlayerPass(path)
                          : which == PASS_MEMCPY ? runMemcpyPass(path)
                                                 : runFfmpegPass(path, warm.bytes);
            ok = ok && pass[which].ok && pass[which].cpuSeconds > 0;
        }
        for (int i = 0; ok && i < PASSES; ++i) {
            rate[i].push_back(double(pass[i].bytes) / MB / pass[i].cpuSeconds);
            wallRate[i].push_back(double(pass[i].bytes) / MB / pass[i].wallSeconds);
        }
        if (ok)
            ratio.push_back(rate[PASS_PLAYER].back() / rate[PASS_FFMPEG].back());
        last = pass[PASS_PLAYER];
    }
    removeFolder(statusDir);
    if (!ok) {
        fprintf(stderr, "demux_file: a pass failed (player: %d pictures, %llu video and %llu audio bytes out)\n",
                last.pictures, (unsigned long long)last.videoBytesOut, (unsigned long long)last.audioBytesOut);
        return 1;
    }

    printf("%s: %.2f MB, %d round(s); zendro's path gave %d pictures, %.2f MB of video and %.2f MB of audio blocks\n",
           path, double(warm.bytes) / MB, rounds, last.pictures, double(last.videoBytesOut) / MB,
           double(last.audioBytesOut) / MB);
    printf("%-34s %9s %9s %9s\n", "", "min", "median", "max");
    for (int i = 0; i < PASSES; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s, per CPU second", PASS_NAMES[i]);
        printRow(name, rate[i], "MB/s");
    }
    for (int i = 0; i < PASSES; ++i) {
        char name[64];
        snprintf(name, sizeof name, "%s, wall clock", PASS_NAMES[i]);
        printRow(name, wallRate[i], "MB/s");
    }
    printf("%-34s %9.2f %9.2f %9.2f  (above 1: zendro demultiplexes more per CPU second)\n",
           "ratio zendro/ffmpeg per CPU second", *std::min_element(ratio.begin(), ratio.end()), median(ratio),
           *std::max_element(ratio.begin(), ratio.end()));
    return 0;
}
