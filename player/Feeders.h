// The two feeder threads and their block readers.
#pragma once

#include <cstdint>

// Written before every block in the video and the audio ring.
#pragma pack(push, 1)
struct BlockHeader {
    uint16_t length;
    int64_t pts;  // 90 kHz ticks, or NO_TIMESTAMP
};
#pragma pack(pop)
const int64_t NO_TIMESTAMP = 0;
static_assert(sizeof(BlockHeader) == 10, "block header is 10 bytes");

// One feeder's reading place in its ring; that feeder's thread only.
struct FeedState {
    BlockHeader header{};  // the next block's header, read ahead
    bool first = true;     // no header read ahead yet
};

// Most bytes a feeder places in one slot when more than one block goes in.
enum { VIDEO_FEED_LIMIT = 32768, AUDIO_FEED_LIMIT = 1024 };

void* videoThreadRunnable(void* unused);
void* audioThreadRunnable(void* unused);
int readVideoBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
int readAudioBlocks(uint8_t* dest, unsigned maxLen, int64_t& pts);
