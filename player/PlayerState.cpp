// The one player record, the time of day and the player's log lines; any thread.
#include "PlayerState.h"

#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <new>

PlayerState player;

int64_t timeOfDayUsec()
{
    timeval now;
    gettimeofday(&now, nullptr);
    return int64_t(now.tv_sec) * 1000000 + now.tv_usec;
}

void resetPlayerState()
{
    delete player.videoBuffer;
    delete player.audioBuffer;
    delete[] player.dmaSlotInUse;
    player.~PlayerState();
    new (&player) PlayerState();
}

void logFromPlayer(int level, const char* function, int line, const char* format, ...)
{
    char prefix[128];
    snprintf(prefix, sizeof prefix, "main[%s()]:%d> ", function, line);
    va_list args;
    va_start(args, format);
    logLineV(stderr, prefix, level, format, args);
    va_end(args);
}
