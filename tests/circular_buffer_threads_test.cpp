// CircularBuffer with a writer and a reader thread: every byte arrives in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "CircularBuffer.h"
#include "libcommon.h"

namespace {

// Each block: 2-byte length, 4-byte sequence number, then length bytes that
// derive from the sequence number. The last header carries END_MARK and one
// byte of padding, since a read must leave at least one byte behind.
const uint16_t END_MARK = 0xFFFF;

// The i >> 8 term keeps the pattern from repeating every 256 bytes, as i * 7 alone would in one
// byte. For seq 1, byte 0 is 131 and byte 256 is 132, so data shifted by 256 bytes still shows up
// as wrong.
unsigned char blockByte(uint32_t seq, unsigned i)
{
    return (unsigned char)(seq * 131 + i * 7 + (i >> 8));
}

// Twice maxPayload plus the 6-byte header has to stay below the smaller of size and maxFill, or
// both threads can wait for each other. In the first case a reader waiting for 400 bytes may leave
// 400 held, and the other 600 under the limit of 1000 still take a move of 406.
struct StressCase {
    int size;
    int maxFill;
    int maxPayload;
    int blocks;
    int handOverEvery;  // blocks per hand-over; 0: only when the writer runs out of room
};

// GoogleTest finds this overload by its parameter type, so it has to stay in the namespace of
// StressCase.
void PrintTo(const StressCase& c, std::ostream* out)
{
    *out << c.blocks << " blocks up to " << c.maxPayload << " bytes, hand-over every " << c.handOverEvery;
}

struct StressResult {
    int blocksChecked = 0;
    int badBlocks = 0;
    long long bytes = 0;
    // Sampled once per block before its header is read, so this is the highest fill seen, not the
    // true peak.
    int mostHeld = 0;
};

// Stops at the first write that comes back short, which happens when the watchdog stops the
// player. The outcome goes into writerOk, since a thread function has no return value to collect.
void writeBlocks(CircularBuffer& buffer, const StressCase& c, std::atomic<bool>& writerOk)
{
    // Seeding from the case makes its block sizes repeatable. The two cases of size 4096 and limit
    // 1000 share the seed 32437224, so they send the same blocks and differ only in their
    // hand-overs.
    std::mt19937 rng(c.size * 7919 + c.maxFill);
    std::uniform_int_distribution<int> sizes(0, c.maxPayload);
    unsigned char payload[65536];
    bool ok = true;
    for (int seq = 0; seq < c.blocks && ok; ++seq) {
        // Zero is a possible length: the payload write then moves nothing and returns 0, which
        // still counts as success.
        uint16_t length = (uint16_t)sizes(rng);
        for (unsigned i = 0; i < length; ++i)
            payload[i] = blockByte(seq, i);
        unsigned char header[6];
        memcpy(header, &length, 2);
        uint32_t s = seq;
        memcpy(header + 2, &s, 4);
        // Odd blocks go in as header and payload in one move, even ones in two.
        if (seq % 2)
            ok = buffer.writeBlock(header, 6, payload, length) == 6 + length;
        else
            ok = buffer.writeBlock(header, 6) == 6 && buffer.writeBlock(payload, length) == length;
        // With 7, blocks 0, 7, 14 and so on are handed over. The test for > 0 comes first because
        // a modulo by 0 is undefined.
        if (c.handOverEvery > 0 && seq % c.handOverEvery == 0)
            buffer.handOver();
    }
    unsigned char end[7] = {0xFF, 0xFF, 0, 0, 0, 0, 0};
    writerOk = ok && buffer.writeBlock(end, 7) == 7;
    // Blocks written since the last regular hand-over, and the end mark, would otherwise leave a
    // sleeping reader waiting for its time slice.
    buffer.handOver();
}

// Ends at END_MARK or at the first short read. After a short read blocksChecked stays below the
// number of blocks sent, which is how the test notices lost data.
StressResult readBlocks(CircularBuffer& buffer)
{
    StressResult result;
    unsigned char payload[65536];
    for (uint32_t expected = 0;; ++expected) {
        result.mostHeld = std::max(result.mostHeld, buffer.getDataInBuffer());
        unsigned char header[6];
        if (buffer.readBlock(header, 6) != 6)
            break;
        uint16_t length;
        uint32_t seq;
        memcpy(&length, header, 2);
        memcpy(&seq, header + 2, 4);
        // Checked before the payload is read: 0xFFFF taken as a length would ask for 65535 bytes,
        // more than these rings can hold.
        if (length == END_MARK)
            break;
        if (buffer.readBlock(payload, length) != length)
            break;
        // A wrong sequence number already makes the block bad, and the byte loop is then skipped.
        bool good = seq == expected;
        for (unsigned i = 0; i < length && good; ++i)
            good = payload[i] == blockByte(seq, i);
        result.badBlocks += good ? 0 : 1;
        result.blocksChecked++;
        result.bytes += length;
    }
    return result;
}

class CircularBufferStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(CircularBufferStress, ReaderSeesEveryByteInOrder)
{
    const StressCase c = GetParam();
    CircularBuffer buffer(c.size);
    buffer.setMaxFill(c.maxFill);
    setRunning(1);

    std::atomic<bool> finished{false};
    std::atomic<bool> timedOut{false};
    // Without this thread a stuck ring would hang the joins below. After 150 s it stops the player
    // first and then releases the waiters, so that they find it stopped and return short.
    std::thread watchdog([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
        while (!finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!finished) {
            timedOut = true;
            setRunning(0);
            buffer.releaseLocks();
        }
    });

    std::atomic<bool> writerOk{false};
    StressResult result;
    std::thread reader([&] { result = readBlocks(buffer); });
    std::thread writer([&] { writeBlocks(buffer, c, writerOk); });
    // result is a plain struct written by the reader thread, so it may be read only after that
    // thread is joined.
    writer.join();
    reader.join();
    // Set before the join, or the watchdog would sit out its 150 s and report a timeout.
    finished = true;
    watchdog.join();
    setRunning(0);

    EXPECT_FALSE(timedOut);
    EXPECT_TRUE(writerOk);
    EXPECT_EQ(result.blocksChecked, c.blocks);
    EXPECT_EQ(result.badBlocks, 0);
    EXPECT_GT(result.bytes, 4LL * c.size);  // wrapped around many times
    // Strictly less, because a write needs more free space than it takes. The minimum covers the
    // case with limit 100000, where the capacity of 1500 is what counts.
    EXPECT_LT(result.mostHeld, std::min(c.maxFill, c.size)) << "the writer ran past the fill limit";
}

// Fill limit well below the capacity (as when playing), a limit at the
// capacity, and one above it; sizes that do not divide the capacity.
INSTANTIATE_TEST_SUITE_P(Limits, CircularBufferStress,
                         ::testing::Values(StressCase{4096, 1000, 400, 60000, 1}, StressCase{997, 997, 300, 60000, 7},
                                           StressCase{1500, 100000, 600, 30000, 1},
                                           StressCase{4096, 1000, 400, 60000, 0}),
                         [](const ::testing::TestParamInfo<StressCase>& info) {
                             // Test names must be unique and free of punctuation. The hand-over
                             // figure is needed because two cases share size 4096 and limit 1000.
                             return "size" + std::to_string(info.param.size) + "limit" +
                                    std::to_string(info.param.maxFill) + "handOver" +
                                    std::to_string(info.param.handOverEvery);
                         });

// Bytes written reach a sleeping reader at the hand-over, not at the write;
// the reader then takes everything handed over without sleeping again.
TEST(CircularBufferHandOver, ReaderSleepsUntilTheHandOver)
{
    CircularBuffer buffer(4096);
    setRunning(1);
    std::atomic<int> blocksRead{0};
    std::thread reader([&] {
        unsigned char block[100];
        for (int i = 0; i < 3; ++i) {
            if (buffer.readBlock(block, sizeof block) != sizeof block)
                return;
            blocksRead++;
        }
    });
    // Three blocks of 100 and one more byte, since the third read needs 101 bytes held to take its
    // 100.
    unsigned char bytes[301] = {};
    // Gives the reader time to fall asleep on the empty ring; data already there would be read
    // without any hand-over.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(buffer.writeBlock(bytes, 200), 200);
    ASSERT_EQ(buffer.writeBlock(bytes, 101), 101);
    // Together with the 100 ms above this stays within the reader's one-second slice, so its own
    // retry does not find the bytes yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(blocksRead, 0) << "a write alone woke the reader";
    auto handedOver = std::chrono::steady_clock::now();
    buffer.handOver();
    for (int i = 0; i < 200 && blocksRead < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(blocksRead, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - handedOver, std::chrono::milliseconds(900))
        << "the reader waited for its one-second slice instead of the hand-over";
    setRunning(0);
    buffer.releaseLocks();
    reader.join();
}

TEST(CircularBufferStop, StopWakesBlockedReaderAndWriter)
{
    CircularBuffer full(64);
    CircularBuffer empty(64);
    setRunning(1);
    unsigned char bytes[64] = {};
    // 60 of 64 bytes held leave 4 free, so the 20-byte write below has to wait, as does the read
    // from the empty ring.
    ASSERT_EQ(full.writeBlock(bytes, 60), 60);

    std::atomic<int> ended{0};
    std::thread writer([&] {
        full.writeBlock(bytes, 20);
        ended++;
    });
    std::thread reader([&] {
        empty.readBlock(bytes, 20);
        ended++;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Both calls must still be waiting here, otherwise their ending later would say nothing about
    // the stop.
    EXPECT_EQ(ended, 0);
    setRunning(0);
    full.releaseLocks();
    empty.releaseLocks();
    for (int i = 0; i < 100 && ended < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ended, 2);
    writer.join();
    reader.join();
}

}  // namespace
