// CircularBuffer through its public calls: block reads and writes, wrapping,
// fill limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "CircularBuffer.h"
#include "libcommon.h"

namespace {

class CircularBufferTest : public ::testing::Test {
protected:
    void SetUp() override { setRunning(1); }
    void TearDown() override { setRunning(0); }
};

std::vector<unsigned char> pattern(int n, int seed = 0)
{
    std::vector<unsigned char> bytes(n);
    for (int i = 0; i < n; ++i)
        bytes[i] = (unsigned char)(seed * 31 + i * 7 + 1);
    return bytes;
}

TEST_F(CircularBufferTest, ReadNeedsMoreBytesThanItTakes)
{
    CircularBuffer buffer(64);
    auto data = pattern(11);
    ASSERT_EQ(buffer.writeBlock(data.data(), 10), 10);
    unsigned char out[16] = {};
    EXPECT_EQ(buffer.read(out, 10), 0);
    EXPECT_EQ(buffer.getDataInBuffer(), 10);
    ASSERT_EQ(buffer.writeBlock(data.data() + 10, 1), 1);
    EXPECT_EQ(buffer.read(out, 10), 10);
    EXPECT_EQ(0, memcmp(out, data.data(), 10));
    EXPECT_EQ(buffer.getDataInBuffer(), 1);
}

TEST_F(CircularBufferTest, WriteNeedsMoreFreeSpaceThanItWrites)
{
    CircularBuffer buffer(16);
    auto data = pattern(16);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 10), 10);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 6), -1);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 5), 5);
    EXPECT_EQ(buffer.getDataInBuffer(), 15);
}

// A chunk that ends at the last byte leaves its position at the start: the
// next bytes go there and come back intact, and the count holds.
TEST_F(CircularBufferTest, ChunkEndingAtTheEndLeavesPositionZero)
{
    CircularBuffer buffer(16);
    auto data = pattern(16);
    unsigned char out[16];
    ASSERT_EQ(buffer.writeBlock(data.data(), 12), 12);
    ASSERT_EQ(buffer.read(out, 4), 4);
    ASSERT_EQ(buffer.writeBlock(data.data() + 12, 4), 4);  // the write ends at the end
    EXPECT_EQ(buffer.getDataInBuffer(), 12);
    ASSERT_EQ(buffer.writeBlock(data.data(), 1), 1);
    ASSERT_EQ(buffer.read(out, 12), 12);  // the read ends at the end
    EXPECT_EQ(0, memcmp(out, data.data() + 4, 12));
    EXPECT_EQ(buffer.getDataInBuffer(), 1);
    ASSERT_EQ(buffer.writeBlock(data.data() + 1, 3), 3);
    ASSERT_EQ(buffer.read(out, 3), 3);
    EXPECT_EQ(0, memcmp(out, data.data(), 3));
    EXPECT_EQ(buffer.getDataInBuffer(), 1);
}

TEST_F(CircularBufferTest, DataCrossingTheEndComesBackIntact)
{
    CircularBuffer buffer(32);
    auto stream = pattern(20 * 13 + 1);
    ASSERT_EQ(buffer.writeBlock(stream.data(), 1), 1);  // one byte ahead, so each read can take all 13
    unsigned char out[13];
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(buffer.writeBlock(stream.data() + 1 + round * 13, 13), 13);
        ASSERT_EQ(buffer.read(out, 13), 13) << "round " << round;
        ASSERT_EQ(0, memcmp(out, stream.data() + round * 13, 13)) << "round " << round;
        ASSERT_EQ(buffer.getDataInBuffer(), 1);
    }
    ASSERT_EQ(buffer.writeBlock(stream.data(), 1), 1);
    unsigned char last = 0;
    ASSERT_EQ(buffer.readBlock(&last, 1), 1u);
    EXPECT_EQ(last, stream[20 * 13]);
}

TEST_F(CircularBufferTest, HeldBytesOnWrappedData)
{
    CircularBuffer buffer(16);
    auto data = pattern(16);
    unsigned char out[16];
    ASSERT_EQ(buffer.writeBlock(data.data(), 12), 12);
    ASSERT_EQ(buffer.read(out, 10), 10);
    ASSERT_EQ(buffer.writeBlock(data.data(), 8), 8);  // ends at 4, behind the reader at 10
    EXPECT_EQ(buffer.getDataInBuffer(), 10);
    ASSERT_EQ(buffer.read(out, 9), 9);
    EXPECT_EQ(0, memcmp(out, data.data() + 10, 2));
    EXPECT_EQ(0, memcmp(out + 2, data.data(), 7));
}

TEST_F(CircularBufferTest, ZeroLengthBlocksTouchNothing)
{
    CircularBuffer buffer(16);
    EXPECT_EQ(buffer.readBlock(nullptr, 0), 0u);
    EXPECT_EQ(buffer.writeBlock(nullptr, 0), 0);
    EXPECT_EQ(buffer.getDataInBuffer(), 0);
}

TEST_F(CircularBufferTest, StoppedPlayerEndsEveryOperationAtOnce)
{
    CircularBuffer buffer(16);
    auto data = pattern(8);
    ASSERT_EQ(buffer.writeBlock(data.data(), 4), 4);
    setRunning(0);
    unsigned char out[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffer.readBlock(out, 2), 0u);
    EXPECT_EQ(buffer.read(out, 2), 0);
    EXPECT_EQ(buffer.writeBlock(data.data(), 2), 0);
    EXPECT_EQ(buffer.writeBlock(data.data(), 1, data.data(), 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(buffer.getDataInBuffer(), 4);
}

TEST_F(CircularBufferTest, FillLimitBelowHeldBytesBlocksWritesUntilDrained)
{
    CircularBuffer buffer(64);
    auto data = pattern(40);
    unsigned char out[64];
    ASSERT_EQ(buffer.writeBlock(data.data(), 30), 30);
    buffer.setMaxFill(20);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 1), -1);
    ASSERT_EQ(buffer.read(out, 10), 10);  // 20 held: still no room under the limit
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 1), -1);
    ASSERT_EQ(buffer.read(out, 5), 5);  // 15 held: 5 free, a 4-byte write fits
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 5), -1);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 4), 4);
}

// Moves both positions to `at`, leaving one byte held there (a read leaves
// one behind): the ring as a reader that has taken everything else left it.
void standAt(CircularBuffer& buffer, int at, const unsigned char* bytes)
{
    unsigned char out[64];
    ASSERT_EQ(buffer.writeBlock(bytes, unsigned(at + 1)), at + 1);
    ASSERT_EQ(buffer.read(out, unsigned(at)), at);
}

// Buffers whose positions stand anywhere, so that the written data wraps at
// every possible point: a writer stops at the fill limit, and held data above
// a lowered limit (wrapped or not) refuses writes until drained.
TEST_F(CircularBufferTest, FillLimitHoldsInEveryPosition)
{
    const int SIZE = 64, LIMIT = 20;
    auto data = pattern(SIZE);
    unsigned char out[SIZE];
    for (int chunk : {1, 7, LIMIT - 2}) {  // the largest fits once beside the byte left standing
        for (int start = 0; start < SIZE - 1; ++start) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " start " + std::to_string(start));
            CircularBuffer buffer(SIZE);
            standAt(buffer, start, data.data());
            buffer.setMaxFill(LIMIT);
            while (writeUnlessFull(&buffer, data.data(), unsigned(chunk)) == chunk) {
            }
            int held = buffer.getDataInBuffer();
            ASSERT_LT(held, LIMIT);
            ASSERT_GE(held + chunk, LIMIT) << "stopped before the limit";
            ASSERT_EQ(buffer.read(out, unsigned(held - 1)), held - 1);  // the byte left standing, then the chunks
            ASSERT_EQ(0, memcmp(out + 1, data.data(), held - 2 < chunk ? held - 2 : chunk));
        }
    }
    for (int start = 0; start < SIZE - 1; ++start) {
        SCOPED_TRACE("held 30 from " + std::to_string(start));
        CircularBuffer buffer(SIZE);
        standAt(buffer, start, data.data());
        ASSERT_EQ(buffer.writeBlock(data.data(), 29), 29);
        buffer.setMaxFill(LIMIT);
        EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 1), -1);
        ASSERT_EQ(buffer.read(out, 11), 11);  // 19 held: one byte free is not more than one
        EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 1), -1);
        ASSERT_EQ(buffer.read(out, 1), 1);
        EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 1), 1);
    }
}

TEST_F(CircularBufferTest, WriteLargerThanFillLimitIsCutAndNeverFitsUnwrapped)
{
    CircularBuffer buffer(64);
    buffer.setMaxFill(16);
    auto data = pattern(40);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 40), -1);
    EXPECT_EQ(writeUnlessFull(&buffer, data.data(), 15), 15);
}

TEST_F(CircularBufferTest, FillLimitAboveCapacityStillStopsShortOfTheReader)
{
    CircularBuffer buffer(32);
    buffer.setMaxFill(1000);
    auto data = pattern(32);
    for (int i = 0; i < 40; ++i)
        writeUnlessFull(&buffer, data.data(), 1);
    EXPECT_EQ(buffer.getDataInBuffer(), 31);
    unsigned char out[32];
    ASSERT_EQ(buffer.read(out, 20), 20);  // wrap the data, then fill again
    for (int i = 0; i < 40; ++i)
        writeUnlessFull(&buffer, data.data(), 3);
    EXPECT_LE(buffer.getDataInBuffer(), 31);
    EXPECT_GT(buffer.getDataInBuffer(), 0) << "the writer caught up with the reader: a full ring reads as empty";
}

TEST_F(CircularBufferTest, IdleReaderPrintsOneTimeoutLinePerSecond)
{
    CircularBuffer buffer(64);
    std::atomic<bool> done{false};
    unsigned got = 99;
    CapturedOutput stdoutCapture;
    std::thread reader([&] {
        unsigned char out[4];
        got = buffer.readBlock(out, 4);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    setRunning(0);
    buffer.releaseLocks();
    reader.join();
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(got, 0u);
    EXPECT_NE(out.find("Timeout in CircularBuffer::waitForDataWritten\n"), std::string::npos);
}

// Data that arrives without a wake-up (here: written without a hand-over) is
// still found after the next slice, not only after the next write.
TEST_F(CircularBufferTest, ReaderRetriesAfterAMissedWakeUp)
{
    CircularBuffer buffer(64);
    std::atomic<unsigned> got{0};
    unsigned char out[4] = {};
    std::thread reader([&] { got = buffer.readBlock(out, 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(buffer.writeBlock("abcde", 5), 5);
    for (int i = 0; i < 100 && got == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setRunning(0);
    buffer.releaseLocks();
    reader.join();
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(0, memcmp(out, "abcd", 4));
}

}  // namespace
