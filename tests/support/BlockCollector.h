// Reads back what the stream analysis wrote to videoBuffer or audioBuffer: a
// thread takes every BlockHeader and its block while the test feeds data.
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
std::vector<Block> drainBlocks(CircularBuffer* buffer);

// All the blocks' bytes, one after the other.
Bytes joinBlocks(const std::vector<Block>& blocks);
