// Send log of the RTP sender; its one sending thread writes it.
#include "SendLog.h"

#include <cstdio>
#include <initializer_list>

namespace {

FILE* sendLog;
FILE* lossLog;
bool anyLogged;
uint32_t lastTimestamp;

}  // namespace

bool openSendLog(const char* path)
{
    sendLog = fopen(path, "w");
    return sendLog != nullptr;
}

bool openLossLog(const char* path)
{
    lossLog = fopen(path, "w");
    // Read while the sender still runs: a line at a time.
    if (lossLog)
        setvbuf(lossLog, nullptr, _IOLBF, 0);
    return lossLog != nullptr;
}

void closeSendLog()
{
    for (FILE** log : {&sendLog, &lossLog}) {
        if (*log)
            fclose(*log);
        *log = nullptr;
    }
}

void logPictureSent(uint32_t timestamp, int64_t sendUs)
{
    if (!sendLog || (anyLogged && timestamp == lastTimestamp))
        return;
    anyLogged = true;
    lastTimestamp = timestamp;
    fprintf(sendLog, "%u %lld\n", timestamp, (long long)sendUs);
}

void logDatagramLost(bool audio, uint32_t timestamp)
{
    if (lossLog)
        fprintf(lossLog, "%s %u\n", audio ? "audio" : "video", timestamp);
}
