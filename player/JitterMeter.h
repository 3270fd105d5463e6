// Arrival jitter measured on the input thread.
#pragma once

#include <cstdint>

#include "PlayerState.h"

// The latest clock reference in the chunk being demultiplexed, in ticks of
// 90 kHz modulo range. inDecodeOrder: a video picture whose timestamp is also
// its decoding time (a B picture).
void noteStreamClock(StreamClock clock, int64_t raw, int64_t range, bool inDecodeOrder);
// After each chunk: its arrival (monotonic clock, microseconds) against the
// clock reference it brought.
void measureArrivalJitter(int64_t arrival);
// The time a chunk read now arrived: the monotonic clock, or the one tests set.
int64_t jitterClockNow();
// Tells once how the jitter is measured when the analysis ends.
void reportJitterSource();
// Replaces the monotonic clock (microseconds); null restores it. For tests.
void setJitterClock(int64_t (*clock)());
