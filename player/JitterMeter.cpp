#include "JitterMeter.h"

void measureArrivalJitter() {}
void setJitterClock(int64_t (*)()) {}
