// The one player record and the player's log lines; any thread.
#include "PlayerState.h"

#include <cstdarg>
#include <cstdio>
#include <new>

PlayerState player;

void resetPlayerState()
{
    // The record holds these as plain pointers, so they are freed by hand before it is destroyed.
    // The new record is built in the same storage: references to player stay good, pointers to the
    // old rings do not.
    delete player.shared.videoBuffer;
    delete player.shared.audioBuffer;
    delete[] player.decoder.dmaSlotInUse;
    player.~PlayerState();
    new (&player) PlayerState();
}

static LogText sourcePrefix(const char* function, int line)
{
    return logText("main[%s()]:%d> ", function, line);
}

void logFromPlayer(int level, const char* function, int line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The temporary prefix lives until this call returns, so m_text stays valid throughout.
    logLineV(stderr, sourcePrefix(function, line).m_text, level, format, args);
    va_end(args);
}

void logFromPlayerSplit(int level, const char* function, int line, const LogText& consoleText,
                        const LogText& syslogText)
{
    // Only the console text gets the prefix.
    logSplit(stderr, level, logText("%s%s", sourcePrefix(function, line).m_text, consoleText.m_text), syslogText);
}
