#include "PlayerState.h"

#include <sys/time.h>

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
