// Reads back the blocks the stream analysis wrote to a ring.
#include "BlockCollector.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "PlayerState.h"

bool operator==(const Block& a, const Block& b)
{
    return a.length == b.length && a.pts == b.pts && a.bytes == b.bytes;
}

BlockCollector::BlockCollector(CircularBuffer* buffer) : m_buffer(buffer)
{
    pthread_create(&m_thread, nullptr, run, this);
}

BlockCollector::~BlockCollector()
{
    finish();
}

// Waits, polling, until the ring holds more than `bytes` (a read leaves one
// byte behind), so that the collector needs no hand-over from the code under
// test. False once the writer has finished and no more will come.
static bool awaitBytes(CircularBuffer* buffer, unsigned bytes, const std::atomic<bool>& finishing)
{
    while (buffer->getDataInBuffer() <= int(bytes)) {
        if (finishing)
            return false;
        usleep(200);
    }
    return true;
}

static bool takeBlock(CircularBuffer* buffer, std::vector<Block>& blocks, const std::atomic<bool>& finishing)
{
    BlockHeader header;
    if (!awaitBytes(buffer, sizeof header, finishing) || buffer->readBlock(&header, sizeof header) != sizeof header)
        return false;
    Block block{header.length, header.pts, Bytes(header.length)};
    if (header.length > 0 && (!awaitBytes(buffer, header.length, finishing) ||
                              buffer->readBlock(block.bytes.data(), header.length) != header.length))
        return false;
    blocks.push_back(block);
    return true;
}

void* BlockCollector::run(void* self)
{
    BlockCollector* collector = static_cast<BlockCollector*>(self);
    while (takeBlock(collector->m_buffer, collector->m_blocks, collector->m_finishing)) {
    }
    return nullptr;
}

std::vector<Block> BlockCollector::finish()
{
    if (!m_joined) {
        unsigned char last = 0;
        m_buffer->writeBlock(&last, 1);
        m_finishing = true;
        pthread_join(m_thread, nullptr);
        m_joined = true;
    }
    return m_blocks;
}

std::vector<Block> drainBlocks(CircularBuffer* buffer)
{
    // No thread reads this buffer: take every byte held straight from the ring.
    pthread_mutex_lock(&buffer->m_mutex);
    Bytes held;
    for (int pos = buffer->m_readPos; pos != buffer->m_writePos; pos = (pos + 1) % buffer->m_bufferSize)
        held.push_back(buffer->m_buffer[pos]);
    buffer->m_readPos = buffer->m_writePos;
    pthread_mutex_unlock(&buffer->m_mutex);

    std::vector<Block> blocks;
    size_t at = 0;
    while (at + sizeof(BlockHeader) <= held.size()) {
        BlockHeader header;
        memcpy(&header, held.data() + at, sizeof header);
        at += sizeof header;
        size_t end = std::min(held.size(), at + header.length);
        blocks.push_back(Block{header.length, header.pts, Bytes(held.begin() + at, held.begin() + end)});
        at = end;
    }
    return blocks;
}

Bytes joinBlocks(const std::vector<Block>& blocks)
{
    Bytes all;
    for (const Block& block : blocks)
        append(all, block.bytes);
    return all;
}
