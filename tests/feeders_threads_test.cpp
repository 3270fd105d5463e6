// Feeders: packing of buffered blocks into DMA slots, and the two feeder
// threads against the stand-in decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Feeders.h"
#include "PlayerState.h"
#include "StreamBuilder.h"
#include "libcommon.h"

namespace {

// A start-code unit 00 00 01 code followed by filler bytes.
Bytes unit(uint8_t code, size_t length, uint8_t filler = 0x5A)
{
    Bytes bytes(length, filler);
    const uint8_t prefix[4] = {0, 0, 1, code};
    memcpy(bytes.data(), prefix, length < 4 ? length : 4);
    return bytes;
}

// An audio frame whose fourth byte is `fourth`.
Bytes audioBlock(size_t length, uint8_t fourth = 0x44, uint8_t filler = 0x33)
{
    Bytes bytes(length, filler);
    bytes[0] = 0xFF;
    bytes[1] = 0xFD;
    bytes[2] = 0x80;
    bytes[3] = fourth;
    return bytes;
}

void putBlock(CircularBuffer* buffer, const Bytes& block, int64_t pts = 0)
{
    BlockHeader header{uint16_t(block.size()), pts};
    ASSERT_EQ(buffer->writeBlock(&header, sizeof header), int(sizeof header));
    ASSERT_EQ(buffer->writeBlock(block.data(), block.size()), int(block.size()));
}

struct Feed {
    int bytes;
    int64_t pts;
    Bytes data;
};

Feed readFeed(bool video, unsigned maxLen)
{
    static uint8_t slot[65536];
    memset(slot, 0xEE, sizeof slot);
    Feed feed{0, -1, {}};
    feed.bytes = video ? readVideoBlocks(slot, maxLen, feed.pts) : readAudioBlocks(slot, maxLen, feed.pts);
    if (feed.bytes > 0)
        feed.data.assign(slot, slot + feed.bytes);
    return feed;
}

class BlockPackingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        setRunning(1);
    }
    void TearDown() override { setRunning(0); }
};

TEST_F(BlockPackingTest, VideoFeedEndsAfterThePictureHeader)
{
    Bytes sequence = unit(0xB3, 12), extension = unit(0xB5, 10), gop = unit(0xB8, 8), picture = unit(0x00, 8);
    Bytes codingExtension = unit(0xB5, 9), slice = unit(0x01, 500), picture2 = unit(0x00, 8, 0x11);
    CircularBuffer* buffer = player.videoBuffer;
    putBlock(buffer, sequence, 3600);
    putBlock(buffer, extension);
    putBlock(buffer, gop);
    putBlock(buffer, picture);
    putBlock(buffer, codingExtension);
    putBlock(buffer, slice);
    putBlock(buffer, picture2, 7200);
    putBlock(buffer, unit(0x01, 100));  // the header after the last feed must be readable

    Feed first = readFeed(true, VIDEO_FEED_LIMIT);
    EXPECT_EQ(first.bytes, 38);
    EXPECT_EQ(first.data, concat({sequence, extension, gop, picture}));
    EXPECT_EQ(first.pts, 3600);

    Feed second = readFeed(true, VIDEO_FEED_LIMIT);
    EXPECT_EQ(second.data, concat({codingExtension, slice, picture2}));
    EXPECT_EQ(second.pts, 7200);
    EXPECT_EQ(player.videoFeedHeader.length, 100) << "the next block's header stays read ahead";
}

TEST_F(BlockPackingTest, FurtherBlocksOnlyWhileBelowTheLimit)
{
    const struct {
        std::vector<size_t> blocks;
        std::vector<int> feeds;
    } cases[] = {
        {{32768, 100}, {32768, 100}},      // a full-size unit goes alone
        {{20000, 12768}, {20000, 12768}},  // 32768 is not below the limit
        {{20000, 12767}, {32767}},
        {{40000, 10}, {40000, 10}},  // the first block is taken whatever its length
        {{10, 10, 10}, {30}},
    };
    for (const auto& c : cases) {
        SetUp();
        for (size_t length : c.blocks)
            putBlock(player.videoBuffer, unit(0x01, length));
        putBlock(player.videoBuffer, unit(0x00, 40000));  // too large to join any feed
        std::string label = "blocks";
        for (size_t length : c.blocks)
            label += " " + std::to_string(length);
        SCOPED_TRACE(label);
        for (int expected : c.feeds)
            EXPECT_EQ(readFeed(true, VIDEO_FEED_LIMIT).bytes, expected);
    }
}

TEST_F(BlockPackingTest, AudioFramesPackUpToTheAudioLimit)
{
    CircularBuffer* buffer = player.audioBuffer;
    for (int i = 0; i < 5; ++i)
        putBlock(buffer, audioBlock(384, 0x44, uint8_t(i)), 9000 + 2160 * i);
    putBlock(buffer, audioBlock(1200));
    putBlock(buffer, audioBlock(384, 0x00));  // a zero fourth byte ends its feed
    putBlock(buffer, audioBlock(384));
    putBlock(buffer, audioBlock(2000));

    const int64_t pts[] = {9000 + 2160, 9000 + 3 * 2160, 9000 + 4 * 2160, 0, 0, 0};
    const int sizes[] = {768, 768, 384, 1200, 384, 384};
    for (int i = 0; i < 6; ++i) {
        Feed feed = readFeed(false, AUDIO_FEED_LIMIT);
        EXPECT_EQ(feed.bytes, sizes[i]) << "feed " << i;
        EXPECT_EQ(feed.pts, pts[i]) << "feed " << i;
    }
}

TEST_F(BlockPackingTest, ShortReadWhenThePlayerStops)
{
    putBlock(player.videoBuffer, unit(0x01, 50));
    putBlock(player.videoBuffer, unit(0x01, 50));
    setRunning(0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(readFeed(true, VIDEO_FEED_LIMIT).bytes, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Illegal size. Got 0, should be 10\n");
    EXPECT_TRUE(player.videoFeederFirst);
}

}  // namespace
