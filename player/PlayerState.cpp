// The one player record and the player's log lines; any thread.
#include "PlayerState.h"

#include <cstdarg>
#include <cstdio>
#include <new>

PlayerState player;

void resetPlayerState()
{
    delete player.shared.videoBuffer;
    delete player.shared.audioBuffer;
    delete[] player.decoder.dmaSlotInUse;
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
