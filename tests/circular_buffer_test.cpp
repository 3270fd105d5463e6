// CircularBuffer on one thread: block reads and writes, wrapping, fill limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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
    ASSERT_EQ(buffer.write(data.data(), 10), 10);
    unsigned char out[16] = {};
    EXPECT_EQ(buffer.read(out, 10), 0);
    EXPECT_EQ(buffer.getDataInBuffer(), 10);
    ASSERT_EQ(buffer.write(data.data() + 10, 1), 1);
    EXPECT_EQ(buffer.read(out, 10), 10);
    EXPECT_EQ(0, memcmp(out, data.data(), 10));
    EXPECT_EQ(buffer.getDataInBuffer(), 1);
}

TEST_F(CircularBufferTest, WriteNeedsMoreFreeSpaceThanItWrites)
{
    CircularBuffer buffer(16);
    auto data = pattern(16);
    EXPECT_EQ(buffer.write(data.data(), 10), 10);
    EXPECT_EQ(buffer.write(data.data(), 6), 0);
    EXPECT_EQ(buffer.write(data.data(), 5), 5);
    EXPECT_EQ(buffer.getDataInBuffer(), 15);
}

TEST_F(CircularBufferTest, ChunkEndingAtTheEndLeavesPositionZero)
{
    CircularBuffer buffer(16);
    auto data = pattern(12);
    unsigned char out[16];
    ASSERT_EQ(buffer.write(data.data(), 12), 12);
    ASSERT_EQ(buffer.read(out, 4), 4);
    ASSERT_EQ(buffer.write(data.data(), 4), 4);
    EXPECT_EQ(buffer.m_writePos, 0);
    ASSERT_EQ(buffer.write(data.data(), 1), 1);
    ASSERT_EQ(buffer.read(out, 12), 12);
    EXPECT_EQ(buffer.m_readPos, 0);
}

TEST_F(CircularBufferTest, DataCrossingTheEndComesBackIntact)
{
    CircularBuffer buffer(32);
    auto stream = pattern(20 * 13 + 1);
    ASSERT_EQ(buffer.write(stream.data(), 1), 1);  // one byte ahead, so each read can take all 13
    unsigned char out[13];
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(buffer.write(stream.data() + 1 + round * 13, 13), 13);
        ASSERT_EQ(buffer.read(out, 13), 13) << "round " << round;
        ASSERT_EQ(0, memcmp(out, stream.data() + round * 13, 13)) << "round " << round;
        ASSERT_EQ(buffer.getDataInBuffer(), 1);
    }
    ASSERT_EQ(buffer.write(stream.data(), 1), 1);
    EXPECT_EQ(buffer.rc(), stream[20 * 13]);
}

TEST_F(CircularBufferTest, HeldBytesOnWrappedData)
{
    CircularBuffer buffer(16);
    auto data = pattern(16);
    unsigned char out[16];
    ASSERT_EQ(buffer.write(data.data(), 12), 12);
    ASSERT_EQ(buffer.read(out, 10), 10);
    ASSERT_EQ(buffer.write(data.data(), 8), 8);
    ASSERT_GT(buffer.m_readPos, buffer.m_writePos);
    EXPECT_EQ(buffer.getDataInBuffer(), 16 - (buffer.m_readPos - buffer.m_writePos));
    EXPECT_EQ(buffer.getDataInBuffer(), 10);
}

TEST_F(CircularBufferTest, ZeroLengthBlocksTouchNothing)
{
    CircularBuffer buffer(16);
    EXPECT_EQ(buffer.readBlock(nullptr, 0), 0u);
    EXPECT_EQ(buffer.writeBlock(nullptr, 0), 0);
    EXPECT_EQ(buffer.m_readPos, 0);
    EXPECT_EQ(buffer.m_writePos, 0);
}

TEST_F(CircularBufferTest, StoppedPlayerEndsEveryOperationAtOnce)
{
    CircularBuffer buffer(16);
    auto data = pattern(8);
    ASSERT_EQ(buffer.write(data.data(), 4), 4);
    setRunning(0);
    unsigned char out[8];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(buffer.readBlock(out, 2), 0u);
    EXPECT_EQ(buffer.read(out, 2), 0);
    EXPECT_EQ(buffer.write(data.data(), 2), 0);
    EXPECT_EQ(buffer.writeBlock(data.data(), 2), 0);
    EXPECT_EQ(buffer.rc(), 0);
    buffer.waitForDataRead();
    buffer.waitForDataWritten();
    buffer.waitForDataWritten(0.9f);
    buffer.guarantee(10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(buffer.getDataInBuffer(), 4);
}

TEST_F(CircularBufferTest, FillLimitBelowHeldBytesBlocksWritesUntilDrained)
{
    CircularBuffer buffer(64);
    auto data = pattern(40);
    unsigned char out[64];
    ASSERT_EQ(buffer.write(data.data(), 30), 30);
    buffer.setMaxFill(20);
    EXPECT_EQ(buffer.getMaxFill(), 20);
    EXPECT_EQ(buffer.write(data.data(), 1), 0);
    ASSERT_EQ(buffer.read(out, 10), 10);  // 20 held: still no room under the limit
    EXPECT_EQ(buffer.write(data.data(), 1), 0);
    ASSERT_EQ(buffer.read(out, 5), 5);  // 15 held: 5 free, a 4-byte write fits
    EXPECT_EQ(buffer.write(data.data(), 5), 0);
    EXPECT_EQ(buffer.write(data.data(), 4), 4);
}

// Empty buffers whose positions stand anywhere, so that the written data
// wraps at every possible point: a writer stops at the fill limit, and held
// data above a lowered limit (wrapped or not) refuses writes until drained.
TEST_F(CircularBufferTest, FillLimitHoldsInEveryPosition)
{
    const int SIZE = 64, LIMIT = 20;
    auto data = pattern(SIZE);
    unsigned char out[SIZE];
    for (int chunk : {1, 7, 19}) {
        for (int start = 0; start < SIZE; ++start) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + " start " + std::to_string(start));
            CircularBuffer buffer(SIZE);
            buffer.m_readPos = buffer.m_writePos = start;
            buffer.setMaxFill(LIMIT);
            while (buffer.write(data.data(), chunk) == chunk) {
            }
            int held = buffer.getDataInBuffer();
            ASSERT_LT(held, LIMIT);
            ASSERT_GE(held + chunk, LIMIT) << "stopped before the limit";
            ASSERT_EQ(buffer.read(out, held - 1), held - 1);
            ASSERT_EQ(0, memcmp(out, data.data(), held - 1 < chunk ? held - 1 : chunk));
        }
    }
    for (int start = 0; start < SIZE; ++start) {
        SCOPED_TRACE("held 30 from " + std::to_string(start));
        CircularBuffer buffer(SIZE);
        buffer.m_readPos = buffer.m_writePos = start;
        ASSERT_EQ(buffer.write(data.data(), 30), 30);
        buffer.setMaxFill(LIMIT);
        EXPECT_EQ(buffer.write(data.data(), 1), 0);
        ASSERT_EQ(buffer.read(out, 11), 11);  // 19 held: one byte free is not more than one
        EXPECT_EQ(buffer.write(data.data(), 1), 0);
        ASSERT_EQ(buffer.read(out, 1), 1);
        EXPECT_EQ(buffer.write(data.data(), 1), 1);
    }
}

TEST_F(CircularBufferTest, WriteLargerThanFillLimitIsCutAndNeverFitsUnwrapped)
{
    CircularBuffer buffer(64);
    buffer.setMaxFill(16);
    auto data = pattern(40);
    EXPECT_EQ(buffer.write(data.data(), 40), 0);
    EXPECT_EQ(buffer.write(data.data(), 15), 15);
}

TEST_F(CircularBufferTest, FillLimitAboveCapacityStillStopsShortOfTheReader)
{
    CircularBuffer buffer(32);
    buffer.setMaxFill(1000);
    auto data = pattern(32);
    for (int i = 0; i < 40; ++i)
        buffer.write(data.data(), 1);
    EXPECT_EQ(buffer.getDataInBuffer(), 31);
    unsigned char out[32];
    ASSERT_EQ(buffer.read(out, 20), 20);  // wrap the data, then fill again
    for (int i = 0; i < 40; ++i)
        buffer.write(data.data(), 3);
    EXPECT_LE(buffer.getDataInBuffer(), 31);
    EXPECT_NE(buffer.m_writePos, buffer.m_readPos);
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

// Data that arrives without a wake-up (here: placed behind the reader's back)
// is still found after the next slice, not only after the next write.
TEST_F(CircularBufferTest, ReaderRetriesAfterAMissedWakeUp)
{
    CircularBuffer buffer(64);
    std::atomic<unsigned> got{0};
    unsigned char out[4] = {};
    std::thread reader([&] { got = buffer.readBlock(out, 4); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    memcpy(buffer.m_buffer, "abcde", 5);
    __atomic_store_n(&buffer.m_writePos, 5, __ATOMIC_SEQ_CST);
    for (int i = 0; i < 100 && got == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    setRunning(0);
    buffer.releaseLocks();
    reader.join();
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(0, memcmp(out, "abcd", 4));
}

TEST_F(CircularBufferTest, GuaranteeAndFractionWaitReturnOnceEnoughIsHeld)
{
    CircularBuffer buffer(100);
    auto data = pattern(60);
    std::atomic<int> stage{0};
    std::thread waiter([&] {
        buffer.guarantee(20);
        stage = 1;
        buffer.waitForDataWritten(0.5f);
        stage = 2;
    });
    ASSERT_EQ(buffer.write(data.data(), 25), 25);
    buffer.handOver();
    for (int i = 0; i < 100 && stage < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage, 1);
    ASSERT_EQ(buffer.write(data.data(), 25), 25);
    buffer.handOver();
    for (int i = 0; i < 100 && stage < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(stage, 2);
    setRunning(0);
    buffer.releaseLocks();
    waiter.join();
}

}  // namespace
