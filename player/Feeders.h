// The two feeder threads and their block readers.
#pragma once

#include <cstdint>

// Most bytes a feeder places in one slot when more than one block goes in.
enum { VIDEO_FEED_LIMIT = 32768, AUDIO_FEED_LIMIT = 1024 };

void* videoThreadRunnable(void* unused);
void* audioThreadRunnable(void* unused);
int readVideoBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
int readAudioBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
