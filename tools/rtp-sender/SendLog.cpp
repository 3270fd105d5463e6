// Send log of the RTP sender; its one sending thread writes it.
#include "SendLog.h"

#include <cstdio>

namespace {

FILE* sendLog;
bool anyLogged;
uint32_t lastTimestamp;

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

void logPictureSent(uint32_t timestamp, int64_t sendUs)
{
    if (!sendLog || (anyLogged && timestamp == lastTimestamp))
        return;
    anyLogged = true;
    lastTimestamp = timestamp;
    fprintf(sendLog, "%u %lld\n", timestamp, (long long)sendUs);
}
