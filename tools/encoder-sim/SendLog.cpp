// Send log of the encoder simulator; the client threads write to it.
#include "SendLog.h"

#include <time.h>

#include <cstdio>

#include "ProgramStream.h"

namespace {

const size_t PACK_HEADER_BYTES = 14;
const size_t PES_PTS_END = 14;  // the PTS field ends 14 bytes into a PES packet

FILE* sendLog;

bool isVideoPesWithPts(const unsigned char* p)
{
    return p[3] >= 0xE0 && p[3] <= 0xEF && (p[6] & 0xC0) == 0x80 && (p[7] & 0x80);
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

void logPicturesSent(const unsigned char* unit, size_t length, int64_t sendUs)
{
    if (!sendLog)
        return;
    size_t pos = 0;
    while (pos + 6 <= length && unit[pos] == 0 && unit[pos + 1] == 0 && unit[pos + 2] == 1) {
        if (unit[pos + 3] == 0xBA) {
            if (pos + PACK_HEADER_BYTES > length)
                return;
            pos += PACK_HEADER_BYTES + (unit[pos + 13] & 7);
            continue;
        }
        if (pos + PES_PTS_END <= length && isVideoPesWithPts(unit + pos))
            fprintf(sendLog, "%lld %lld\n", (long long)readTimestamp(unit + pos + 9), (long long)sendUs);
        pos += 6 + (size_t(unit[pos + 4]) << 8 | unit[pos + 5]);
    }
}
