// The video and audio feeder threads: blocks from the rings into DMA slots,
// fed to the decoder until it takes them or a lock is declared.
#include "Feeders.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DmaSlots.h"
#include "ExitCode.h"
#include "Lifecycle.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "libcommon.h"

enum : int64_t { FEED_LOCK_USEC = 5000000 };
// A refused feed waits for the decoder's room event; the timeout is only a
// safety net against a lost event.
enum : int64_t { FEED_ROOM_WAIT_USEC = 100000 };
enum { FEED_QUICK_RETRIES = 3 };

// What makes the audio feeder differ from the video feeder.
struct FeederKind {
    const char* name;
    int slotRange;
    unsigned maxLen;
    uint32_t stream;
    uint32_t roomEvent;
    bool audio;
    const char* lockMessage;
    pthread_mutex_t* goMutex;
    pthread_cond_t* goCond;
    bool* go;
    int (*readBlocks)(uint8_t* dest, unsigned maxLen, int64_t& pts);
};

static const FeederKind VIDEO_FEEDER = {
    "Video", 0, VIDEO_FEED_LIMIT, RUA_STREAM_VIDEO, RUA_EVENT_VIDEO_ROOM, false,
    "Player lock detected in video thread feed, bailing out.",
    &player.shared.videoGoMutex, &player.shared.videoGoCond, &player.shared.videoGo, readVideoBlocks,
};

static const FeederKind AUDIO_FEEDER = {
    "Audio", 1, AUDIO_FEED_LIMIT, RUA_STREAM_AUDIO, RUA_EVENT_AUDIO_ROOM, true,
    "Player lock detected in audio thread feed, bailing out.",
    &player.shared.audioGoMutex, &player.shared.audioGoCond, &player.shared.audioGo, readAudioBlocks,
};

static bool readHeader(CircularBuffer* buffer, BlockHeader& header)
{
    unsigned got = buffer->readBlock(&header, sizeof header);
    if (got == sizeof header)
        return true;
    printf("Illegal size. Got %d, should be %d\n", int(got), int(sizeof header));
    return false;
}

// Whole blocks into dest: the first always, each further one only while the
// total stays below maxLen; a block whose fourth byte is 0 (for video a
// picture start code) ends the feed once the next header is read, a sequence
// end at once, and an audio feed ends where the ring runs out.
// The decoder gives a feed's timestamp to the first unit that starts in it:
// for video the picture whose header ends the feed (the last timestamp), for
// audio the first frame (the first timestamp).
static int readBlocks(CircularBuffer* buffer, FeedState& feed, bool firstTimestamp, uint8_t* dest, unsigned maxLen,
                      int64_t& pts)
{
    BlockHeader& header = feed.header;
    bool& first = feed.first;
    pts = 0;
    if (first) {
        if (!readHeader(buffer, header))
            return -1;
        first = false;
    }
    unsigned total = 0;
    for (;;) {
        if (header.pts != 0 && (pts == 0 || !firstTimestamp))
            pts = header.pts;
        unsigned length = header.length;
        unsigned got = buffer->readBlock(dest + total, length);
        if (got != length) {
            printf("Illegal size. Got %d, should be %d\n", int(got), int(length));
            return -1;
        }
        bool closing = length >= START_CODE_BYTES && dest[total + 3] == PICTURE_START;
        // After a sequence end no block may ever come: it goes out at once.
        bool ended = length >= START_CODE_BYTES && dest[total + 3] == SEQUENCE_END;
        total += length;
        // Audio frames go out as soon as they are there: holding the last one
        // until the next arrives would take a whole packet's worth of sound
        // (the next packet may be 100 ms away) from the decoder's lead.
        if (ended || (firstTimestamp && buffer->getDataInBuffer() < int(sizeof header))) {
            first = true;
            return int(total);
        }
        if (!readHeader(buffer, header))
            return -1;
        if (total + header.length >= maxLen || closing)
            return int(total);
    }
}

int readVideoBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts)
{
    return readBlocks(player.shared.videoBuffer, player.videoFeed, false, dest, maxLen, pts);
}

int readAudioBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts)
{
    return readBlocks(player.shared.audioBuffer, player.audioFeed, true, dest, maxLen, pts);
}

static void waitAtGate(const FeederKind& kind)
{
    pthread_mutex_lock(kind.goMutex);
    while (!*kind.go)
        pthread_cond_wait(kind.goCond, kind.goMutex);
    pthread_mutex_unlock(kind.goMutex);
}

// The wait for room after a refusal: until the room event, at most the safety
// timeout, and never past the moment the lock would be declared.
static uint32_t roomWaitTimeout(int64_t start)
{
    int64_t left = start + FEED_LOCK_USEC - gettimeusec() + 1;
    if (left > FEED_ROOM_WAIT_USEC)
        left = FEED_ROOM_WAIT_USEC;
    if (left < 1)
        left = 1;
    return uint32_t(left) * RUA_WAIT_UNITS_PER_USEC;
}

// Offers the slot until the decoder takes it. False: refused for more than 5 s.
static bool feedSlot(RUA_HANDLE handle, const FeederKind& kind, uint32_t flags, FeedDescriptor& descriptor)
{
    int64_t start = gettimeusec();
    for (int tries = 1;; ++tries) {
        if (RUA_DECODER_FEEDME_ASYNC(handle, kind.stream, flags, &descriptor) == 0)
            return true;
        uint32_t mask = kind.roomEvent;
        RUA_DECODER_WAIT(handle, roomWaitTimeout(start), &mask);
        if (tries > FEED_QUICK_RETRIES && gettimeusec() - start > FEED_LOCK_USEC)
            return false;
    }
}

static int runFeeder(const FeederKind& kind)
{
    blockWorkerSignals();
    printf("%s thread PID is %d (ThreadID %d)\n", kind.name, int(getpid()), currentThreadId());
    waitAtGate(kind);
    int result = 0;
    int64_t last = 0;
    printf("Go %s!\n", kind.name);

    RUA_HANDLE handle = player.decoder.handle;
    while (isRunning()) {
        uint8_t* slot = acquireDmaSlot(kind.slotRange);
        if (!slot) {
            if (!reclaimDmaSlots(handle)) {
                setRunning(0);
                result = failedThread(EXIT_DECODER_LOCKED);
            }
            continue;
        }
        RUA_DECODER_ACQUIRE_DMABUFFER(handle, slot);
        int64_t pts = 0;
        int bytes = kind.readBlocks(slot, kind.maxLen, pts);
        if (bytes < 0) {
            RUA_DECODER_RELEASE_DMABUFFER(handle, slot);
            return result;
        }
        if (kind.audio && pts != 0 && pts < player.shared.syncPTS) {
            RUA_DECODER_RELEASE_DMABUFFER(handle, slot);
            printf("Dropping too early audio packet. %lld<%lld\n", (long long)pts, (long long)player.shared.syncPTS);
            continue;
        }
        if (pts == last)
            pts = 0;
        else if (pts != 0)
            last = pts;

        FeedDescriptor descriptor;
        memset(&descriptor, 0, sizeof descriptor);
        descriptor.m_address = uint32_t(uintptr_t(slot));
        descriptor.m_size = bytes;
        descriptor.m_pts = pts;
        if (kind.audio) {
            descriptor.m_audioMarker = 0xFFFF;
            descriptor.m_audioFlag = 1;
        }
        if (!feedSlot(handle, kind, pts != 0 ? RUA_FEED_PTS_VALID : 0, descriptor)) {
            syslog(LOG_INFO, "%s", kind.lockMessage);
            setRunning(0);
            result = failedThread(EXIT_DECODER_LOCKED);
            continue;
        }
        RUA_DECODER_RELEASE_DMABUFFER(handle, slot);
    }
    return result;
}

void* videoThreadRunnable(void*)
{
    return reinterpret_cast<void*>(intptr_t(runFeeder(VIDEO_FEEDER)));
}

void* audioThreadRunnable(void*)
{
    return reinterpret_cast<void*>(intptr_t(runFeeder(AUDIO_FEEDER)));
}
