#pragma once

#include <cstdint>

void* videoThreadRunnable(void* unused);
void* audioThreadRunnable(void* unused);
int readVideoBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
int readAudioBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
