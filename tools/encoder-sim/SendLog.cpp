// Send log of the encoder simulator; the client threads write to it.
#include "SendLog.h"

#include <time.h>

#include <cstdio>

#include "LoopedStream.h"
#include "Mpeg.h"

namespace {

// Holds the one log stream of the process: while it is open, each unit passed in is searched for
// video timestamps, and while it is null logging does nothing.
FILE* sendLog;

bool isVideoPesWithPts(const unsigned char* p)
{
    // In an MPEG-2 PES header byte 6 begins with the bits 10, and the top bit of byte 7 announces
    // a PTS.
    return isVideoStream(p[3]) && (p[6] & 0xC0) == 0x80 && (p[7] & 0x80);
}

}  // namespace

bool openSendLog(const char* path)
{
    sendLog = fopen(path, "w");
    return sendLog != nullptr;
}

void closeSendLog()
{
    if (sendLog)
        fclose(sendLog);
    sendLog = nullptr;
}

int64_t sendLogNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void logPicturesSent(unsigned char* unit, size_t length, int64_t sendUs)
{
    if (!sendLog)
        return;
    forEachPesPacket(unit, length, [unit, sendUs](size_t start, size_t end) {
        // The length test comes first, so a packet cut short before the end of its timestamp is
        // skipped unread.
        if (start + PES_PTS_AT + PES_TIMESTAMP_BYTES <= end && isVideoPesWithPts(unit + start))
            fprintf(sendLog, "%lld %lld\n", (long long)readTimestamp(unit + start + PES_PTS_AT), (long long)sendUs);
    });
}
