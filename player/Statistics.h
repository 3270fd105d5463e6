// Statistics of the input thread.
#pragma once

#include <cstdint>

void addReceivedBytes(uint32_t n);
void statisticsStep();
void statisticsTick();
// Puts the thread-local statistics values back to their start. For tests and thread start.
void resetStatistics();
