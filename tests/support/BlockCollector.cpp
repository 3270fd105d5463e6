#include "BlockCollector.h"

#include <unistd.h>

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

static bool takeBlock(CircularBuffer* buffer, std::vector<Block>& blocks)
{
    BlockHeader header;
    if (buffer->readBlock(&header, sizeof header) != sizeof header)
        return false;
    Block block{header.length, header.pts, Bytes(header.length)};
    if (header.length > 0 && buffer->readBlock(block.bytes.data(), header.length) != header.length)
        return false;
    blocks.push_back(block);
    return true;
}

void* BlockCollector::run(void* self)
{
    BlockCollector* collector = static_cast<BlockCollector*>(self);
    CircularBuffer* buffer = collector->m_buffer;
    for (;;) {
        if (buffer->getDataInBuffer() <= 1) {
            if (collector->m_finishing)
                break;
            usleep(200);
            continue;
        }
        if (!takeBlock(buffer, collector->m_blocks))
            break;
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
    std::vector<Block> blocks;
    unsigned char last = 0;
    if (buffer->writeBlock(&last, 1) != 1)
        return blocks;
    while (buffer->getDataInBuffer() > 1 && takeBlock(buffer, blocks)) {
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
