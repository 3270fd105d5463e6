// Largest gap between arrivals, per analysis and then per minute; input thread.
#include "JitterMeter.h"

#include "PlayerState.h"

namespace {

// A window lasts 60 s; an arrival 59999999 us after its start still falls in it.
const int64_t WINDOW_LAST_USEC = 59999999;

int64_t (*jitterClock)() = timeOfDayUsec;

}  // namespace

void setJitterClock(int64_t (*clock)())
{
    jitterClock = clock ? clock : timeOfDayUsec;
}

void measureArrivalJitter()
{
    int64_t now = jitterClock();
    if (player.lastArrival == 0)
        player.lastArrival = now;
    if (player.jitterWindowStart == 0)
        player.jitterWindowStart = now;
    int64_t gap = now - player.lastArrival;
    if (gap > player.jitterMaxGap)
        player.jitterMaxGap = gap;
    if (player.playerPhase == PHASE_ANALYSING)
        player.ethernetJitter = player.jitterMaxGap;
    if (now - player.jitterWindowStart > WINDOW_LAST_USEC) {
        player.ethernetJitter = player.jitterMaxGap;
        player.jitterMaxGap = 0;
        player.jitterWindowStart = now;
    }
    player.lastArrival = now;
}
