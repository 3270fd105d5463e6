// Reads back the blocks the stream analysis wrote to a ring.
#include "BlockCollector.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "PlayerState.h"
#include "libcommon.h"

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

// Left in a drained ring behind its blocks, since a read leaves a byte
// behind, and passed over by the next drain: a header no block has.
static const BlockHeader DRAIN_MARK = {0, INT64_MIN};

static bool isDrainMark(const BlockHeader& header)
{
    return header.length == DRAIN_MARK.length && header.pts == DRAIN_MARK.pts;
}

// The bytes held but the last go first, then the mark written behind the
// last lets it follow. A stopped player ends the ring's calls, so the stop
// is held off meanwhile.
std::vector<Block> drainBlocks(CircularBuffer* buffer)
{
    int count = buffer->getDataInBuffer();
    if (count == 0)
        return {};
    Bytes held(size_t(count), 0);
    int running = isRunning();
    setRunning(1);
    bool taken = buffer->readBlock(held.data(), unsigned(count - 1)) == unsigned(count - 1) &&
                 buffer->writeBlock(&DRAIN_MARK, sizeof DRAIN_MARK) == int(sizeof DRAIN_MARK) &&
                 buffer->readBlock(&held[size_t(count - 1)], 1) == 1;
    setRunning(running);
    if (!taken)
        return {};

    std::vector<Block> blocks;
    size_t at = 0;
    while (at + sizeof(BlockHeader) <= held.size()) {
        BlockHeader header;
        memcpy(&header, held.data() + at, sizeof header);
        at += sizeof header;
        if (isDrainMark(header))
            continue;
        size_t end = std::min(held.size(), at + header.length);
        blocks.push_back(Block{header.length, header.pts, Bytes(held.begin() + at, held.begin() + end)});
        at = end;
    }
    return blocks;
}

int writeUnlessFull(CircularBuffer* buffer, const void* bytes, unsigned length)
{
    for (;;) {
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            for (int i = 0; i < 10 && !done; ++i)
                usleep(1000);
            if (!done) {
                setRunning(0);
                buffer->releaseLocks();
            }
        });
        int written = buffer->writeBlock(bytes, length);
        bool waited = buffer->takeWriterWaited();
        done = true;
        stopper.join();
        setRunning(1);
        if (waited)
            return -1;
        // Stopped before a write that fitted was through: again.
        if (written == int(length))
            return written;
    }
}

Bytes joinBlocks(const std::vector<Block>& blocks)
{
    Bytes all;
    for (const Block& block : blocks)
        append(all, block.bytes);
    return all;
}
