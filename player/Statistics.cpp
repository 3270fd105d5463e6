#include "Statistics.h"

void addReceivedBytes(uint32_t) {}
void statisticsStep() {}
void statisticsTick() {}
void resetStatistics() {}
