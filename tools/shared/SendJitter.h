// Arrival jitter for the simulators, which stand in for a network that has
// no kernel emulation here. The network's extra delay is drawn at random from
// 0 to a bound, afresh once per bound's length of sending; a send never
// overtakes the one before it, so a shrinking delay gives a burst and a
// growing one a gap. One gap of silence can also be placed at a chosen
// moment, after which the held data goes at once, or stays that much later
// for good (a route that grew longer). Times are counted from the start of
// sending, in any one unit.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

struct SendJitter {
    int64_t maxDelay = 0;  // 0: no jitter
    int64_t gapAt = -1;    // < 0: no gap
    int64_t gapLength = 0;
    bool gapKept = false;  // everything after the gap is sent that much later
    int64_t delay = 0;
    int64_t nextDraw = 0;
    int64_t lastSend = 0;
    std::mt19937 random;
};

// When a send due at `due` goes out.
inline int64_t jitteredSendTime(SendJitter& jitter, int64_t due)
{
    int64_t at = due;
    if (jitter.gapAt >= 0 && at >= jitter.gapAt)
        at = jitter.gapKept ? at + jitter.gapLength : std::max(at, jitter.gapAt + jitter.gapLength);
    if (jitter.maxDelay > 0 && due >= jitter.nextDraw) {
        jitter.delay = std::uniform_int_distribution<int64_t>(0, jitter.maxDelay)(jitter.random);
        jitter.nextDraw = due + jitter.maxDelay;
    }
    jitter.lastSend = std::max(jitter.lastSend, at + jitter.delay);
    return jitter.lastSend;
}
