// Arrival jitter measured on the input thread.
#pragma once

#include <cstdint>

void measureArrivalJitter();
// Replaces the time-of-day source (microseconds); null restores it. For tests.
void setJitterClock(int64_t (*clock)());
