// The fuzz targets' shared set-up, fresh player record and block-ring check;
// run on libFuzzer's thread.
#include "FuzzSupport.h"

#include <ftw.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "JitterMeter.h"
#include "PhaseSwitch.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum { PLAYING_CHUNK_BYTES = 2048 };
const int64_t CLOCK_START_USEC = 1000000000000;

char folder[256];
int64_t arrivalClock = CLOCK_START_USEC;

int64_t readArrivalClock()
{
    return arrivalClock;
}

int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    return remove(path);
}

void removeFolder()
{
    nftw(folder, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void useFolderFor(const char* variable, const char* name)
{
    char path[sizeof folder + 32];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    setenv(variable, path, 1);
}

// Each ring holds one byte of ours ahead of the blocks: a read takes its
// bytes only when one more is held behind them, so the last block's bytes
// come out only once a byte is written after them.
unsigned char ringBytes[VIDEO_BUFFER_BYTES];

void standByteIn(CircularBuffer* ring)
{
    unsigned char stand = 0;
    ring->writeBlock(&stand, 1);
}

// Every byte held must belong to one whole block: a header, then a video unit
// that begins with its start code, or an audio frame that begins with a
// syncword. The ring is emptied as a feeder would, but for the byte of ours;
// also after a stop, which ends the ring's calls, and so is held off meanwhile.
void checkAndEmptyRing(CircularBuffer* ring, bool video)
{
    int held = ring->getDataInBuffer();
    FUZZ_CHECK(held >= 1 && held <= int(sizeof ringBytes));
    int running = isRunning();
    setRunning(1);
    FUZZ_CHECK(ring->readBlock(ringBytes, unsigned(held - 1)) == unsigned(held - 1));
    standByteIn(ring);
    FUZZ_CHECK(ring->readBlock(ringBytes + held - 1, 1) == 1);
    setRunning(running);
    int at = 1;
    int left = held - 1;
    while (left > 0) {
        BlockHeader header;
        FUZZ_CHECK(left >= int(sizeof header));
        memcpy(&header, ringBytes + at, sizeof header);
        at += sizeof header;
        left -= sizeof header;
        FUZZ_CHECK(header.length <= left);
        const unsigned char* start = ringBytes + at;
        if (video)
            FUZZ_CHECK(header.length >= 4 && header.length <= VIDEO_UNIT_BYTES && start[0] == 0 && start[1] == 0 &&
                       start[2] == 1);
        else
            FUZZ_CHECK(header.length >= 2 && start[0] == 0xFF && (start[1] & 0xF0) == 0xF0);
        at += header.length;
        left -= header.length;
    }
}

}  // namespace

// Through the sanitizers' report channel, which stays open when the runs
// close the player's standard error.
void fuzzFailed(const char* what, const char* file, int line)
{
    char summary[512];
    snprintf(summary, sizeof summary, "expectation broken at %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(summary);
    abort();
}

void fuzzSetUp()
{
    const char* temp = getenv("TMPDIR");
    snprintf(folder, sizeof folder, "%s/zendro-fuzz-XXXXXX", temp && *temp ? temp : "/tmp");
    if (!mkdtemp(folder)) {
        perror("fuzz: mkdtemp");
        exit(1);
    }
    atexit(removeFolder);
    useFolderFor("ZENDRO_STATUS_DIR", "status");
    // Never made: no display process is reached.
    useFolderFor("ZENDRO_OSD_KEYFILE", "osd-key");
    useFolderFor("ZENDRO_PARAMS", "params");
    unsetenv("ZENDRO_SUPERVISOR");
}

void freshPlayer()
{
    char** texts[] = {&player.config.userName,   &player.config.password,   &player.config.serverName,
                      &player.config.videoGroup, &player.config.audioGroup, &player.config.urlSuffix,
                      &player.config.requestPath};
    for (char** text : texts)
        free(*text);
    resetPlayerState();
    setJitterClock(readArrivalClock);
    setRunning(1);
    standByteIn(player.shared.videoBuffer);
    standByteIn(player.shared.audioBuffer);
    arrivalClock = CLOCK_START_USEC;
}

void startFromHead(uint8_t head, InputThreadLocals& locals)
{
    player.config.verbose = head & 4;
    player.config.disconnectAfterImageInformation = head & 8;
    int phase = head & 3;
    if (phase == START_ANALYSING || phase == 3)
        return;
    player.shared.phase = PHASE_PREBUFFERING;
    if (phase == START_PLAYING)
        switchToPlaying(locals);
}

// The feeders drain the rings while the input writes; here they are only
// emptied between chunks, and a chunk that completes frames held from
// earlier ones may write more than the fill limit: the writer would wait for
// ever.
void liftFillLimits()
{
    for (CircularBuffer* ring : {player.shared.videoBuffer, player.shared.audioBuffer})
        ring->setMaxFill(ring->getBufferSize());
}

void checkAndEmptyRings()
{
    checkAndEmptyRing(player.shared.videoBuffer, true);
    checkAndEmptyRing(player.shared.audioBuffer, false);
}

static bool checkRings(PlayerPhase before, bool going)
{
    FUZZ_CHECK(player.shared.phase >= before);
    checkAndEmptyRings();
    return going && isRunning();
}

bool feedChunk(InputThreadLocals& locals, uint32_t length, int kind, int64_t gapUsec)
{
    arrivalClock += gapUsec;
    PlayerPhase before = player.shared.phase;
    liftFillLimits();
    return checkRings(before, processChunk(locals, length, kind, jitterClockNow()));
}

bool feedDatagrams(InputThreadLocals& locals, int64_t gapUsec)
{
    arrivalClock += gapUsec;
    PlayerPhase before = player.shared.phase;
    liftFillLimits();
    return checkRings(before, processDatagrams(locals));
}

void advanceArrivalClock(int64_t gapUsec)
{
    arrivalClock += gapUsec;
}

uint32_t chunkLimit()
{
    return player.shared.phase == PHASE_PLAYING ? PLAYING_CHUNK_BYTES : INPUT_BUFFER_BYTES;
}

uint32_t nextFuzzRandom(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

uint32_t fuzzChunkLength(uint32_t& state, uint32_t largest, size_t left)
{
    uint32_t limit = chunkLimit();
    uint32_t count = 1 + nextFuzzRandom(state) % (largest < limit ? largest : limit);
    return count < left ? count : uint32_t(left);
}
