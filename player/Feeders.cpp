#include "Feeders.h"

void* videoThreadRunnable(void*) { return nullptr; }
void* audioThreadRunnable(void*) { return nullptr; }
int readVideoBlocks(uint8_t*, unsigned, int64_t&) { return -1; }
int readAudioBlocks(uint8_t*, unsigned, int64_t&) { return -1; }
