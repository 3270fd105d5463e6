// Reads back what the stream analysis wrote to videoBuffer or audioBuffer: a
// thread takes every BlockHeader and its block while the test feeds data.
// Also a block write that does not wait, for the fill limits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "CircularBuffer.h"
#include "StreamBuilder.h"

struct Block {
    uint16_t length;
    int64_t pts;
    Bytes bytes;
};

bool operator==(const Block& a, const Block& b);

// Needs the running flag set. finish() writes one byte behind the last block
// (a read needs more bytes held than it takes) and returns every block before it.
class BlockCollector {
public:
    explicit BlockCollector(CircularBuffer* buffer);
    ~BlockCollector();
    std::vector<Block> finish();

private:
    static void* run(void* self);
    CircularBuffer* m_buffer;
    pthread_t m_thread;
    std::atomic<bool> m_finishing{false};
    bool m_joined = false;
    std::vector<Block> m_blocks;
};

// Without a thread, for data that fits in the buffer: takes every block held.
// A read needs one more byte held than it takes, so it leaves a header of its
// own in the ring, which the next drain passes over (a collector would not).
std::vector<Block> drainBlocks(CircularBuffer* buffer);

// A writeBlock that does not wait: when the block finds no room, the player
// is stopped a few milliseconds later, so that the write ends without it, and
// runs again. The bytes written, or -1 when the block had to wait for room.
// For a ring no other thread uses; leaves the running flag set.
int writeUnlessFull(CircularBuffer* buffer, const void* bytes, unsigned length);

// All the blocks' bytes, one after the other.
Bytes joinBlocks(const std::vector<Block>& blocks);
