// Feeders: packing of buffered blocks into DMA slots, and the two feeder
// threads against the stand-in decoder.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "DecoderInit.h"
#include "Feeders.h"
#include "PlayerState.h"
#include "StreamBuilder.h"
#include "TestClock.h"
#include "libcommon.h"
#include "rua_standin.h"

namespace {

// A start-code unit 00 00 01 code followed by filler bytes.
Bytes unit(uint8_t code, size_t length, uint8_t filler = 0x5A)
{
    // The filler goes in first and the start code over it, so unit(0xB7, 4) is a bare start code.
    // A length below 4 copies only that much of the prefix, which keeps the copy inside the
    // vector.
    Bytes bytes(length, filler);
    const uint8_t prefix[4] = {0, 0, 1, code};
    memcpy(bytes.data(), prefix, length < 4 ? length : 4);
    return bytes;
}

// An audio frame whose fourth byte is `fourth`.
Bytes audioBlock(size_t length, uint8_t fourth = 0x44, uint8_t filler = 0x33)
{
    // The four header bytes are written by index, so length must be at least 4.
    Bytes bytes(length, filler);
    bytes[0] = 0xFF;
    bytes[1] = 0xFD;
    bytes[2] = 0x80;
    bytes[3] = fourth;
    return bytes;
}

// Writes one block as the packing code reads it back: the header with length and timestamp, then
// the payload, then handOver(). A pts of 0 stands for a block without a timestamp. A failed ASSERT
// leaves only this helper, and the calling test goes on.
void putBlock(CircularBuffer* buffer, const Bytes& block, int64_t pts = 0)
{
    // The length field has 16 bits, so a block must stay below 65536 bytes; the largest used here
    // has 40000.
    BlockHeader header{uint16_t(block.size()), pts};
    ASSERT_EQ(buffer->writeBlock(&header, sizeof header), int(sizeof header));
    ASSERT_EQ(buffer->writeBlock(block.data(), block.size()), int(block.size()));
    buffer->handOver();
}

// The outcome of one packing call: the returned count, which is negative on failure, the
// timestamp, and a copy of the packed bytes that stays empty unless the count is positive.
struct Feed {
    int bytes;
    int64_t pts;
    Bytes data;
};

// Runs one packing call on a slot filled with 0xEE, so bytes the call counts but does not write
// show up as 0xEE and not as leftovers of the call before.
Feed readFeed(bool video, unsigned maxLen)
{
    static uint8_t slot[65536];
    memset(slot, 0xEE, sizeof slot);
    // Starting at -1 keeps a timestamp that was left alone apart from 0, which means the feed has
    // none.
    Feed feed{0, -1, {}};
    feed.bytes = video ? readVideoBlocks(slot, maxLen, feed.pts) : readAudioBlocks(slot, maxLen, feed.pts);
    // A count of -1 would make the end pointer lie before the start of the slot.
    if (feed.bytes > 0)
        feed.data.assign(slot, slot + feed.bytes);
    return feed;
}

class BlockPackingTest : public ::testing::Test {
protected:
    // Also called by hand from a test that runs several cases, to drop what the case before left
    // in the buffers and in the read-ahead state.
    void SetUp() override
    {
        resetPlayerState();
        setRunning(1);
    }
    void TearDown() override { setRunning(0); }
};

// The first feed is 12 + 10 + 8 + 8 = 38 bytes and stops at the picture header, although the next
// block would still fit. The timestamp may come from any block of the feed: in the first feed the
// opening block has it, in the second the closing picture header.
TEST_F(BlockPackingTest, VideoFeedEndsAfterThePictureHeader)
{
    Bytes sequence = unit(0xB3, 12), extension = unit(0xB5, 10), gop = unit(0xB8, 8), picture = unit(0x00, 8);
    Bytes codingExtension = unit(0xB5, 9), slice = unit(0x01, 500), picture2 = unit(0x00, 8, 0x11);
    CircularBuffer* buffer = player.shared.videoBuffer;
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
    EXPECT_EQ(player.videoFeed.header.length, 100) << "the next block's header stays read ahead";
}

// At the end of a stream the player puts in a sequence end, and another one
// to carry it out of the ring: the feed ends at the first without waiting
// for a block after it.
TEST_F(BlockPackingTest, SequenceEndGoesOutWithoutABlockAfterIt)
{
    // An end unit is just its 4 start-code bytes, so the second feed is 304 bytes long, and the
    // second end unit stays in the buffer unread.
    Bytes picture = unit(0x00, 8), slice = unit(0x01, 300), end = unit(0xB7, 4);
    putBlock(player.shared.videoBuffer, picture, 3600);
    putBlock(player.shared.videoBuffer, slice);
    putBlock(player.shared.videoBuffer, end);
    putBlock(player.shared.videoBuffer, end);

    EXPECT_EQ(readFeed(true, VIDEO_FEED_LIMIT).data, picture);
    EXPECT_EQ(readFeed(true, VIDEO_FEED_LIMIT).data, concat({slice, end}));
    // When first is true no header is pending, and the next call has to begin by reading one from
    // the buffer.
    EXPECT_TRUE(player.videoFeed.first) << "no header read ahead";
}

// The units in the cases carry code 0x01, which does not end a feed, so only the size decides.
// 20000 + 12767 = 32767 still goes out as one feed, while 20000 + 12768 = 32768 is split in two.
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
        // The fixture ran SetUp once for the whole test, but each case leaves the 40000-byte unit
        // behind with its header already read. Without a new start the next case would begin with
        // that unit.
        SetUp();
        for (size_t length : c.blocks)
            putBlock(player.shared.videoBuffer, unit(0x01, length));
        // This unit also gives the last expected feed a following header to read; without it that
        // call would wait for more data.
        putBlock(player.shared.videoBuffer, unit(0x00, 40000));  // too large to join any feed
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
    // Two frames of 384 bytes make 768, and a third would make 1152, which is over the limit. The
    // fifth frame stays alone because the 1200-byte block after it does not fit, and that block
    // goes out alone as the first of its feed.
    CircularBuffer* buffer = player.shared.audioBuffer;
    for (int i = 0; i < 5; ++i)
        putBlock(buffer, audioBlock(384, 0x44, uint8_t(i)), 9000 + 2160 * i);
    putBlock(buffer, audioBlock(1200));
    putBlock(buffer, audioBlock(384, 0x00));  // a zero fourth byte ends its feed
    putBlock(buffer, audioBlock(384));
    putBlock(buffer, audioBlock(2000));

    // A feed of several frames carries its first frame's timestamp.
    const int64_t pts[] = {9000, 9000 + 2 * 2160, 9000 + 4 * 2160, 0, 0, 0};
    // The two single 384s at the end have different causes: the first is cut off by its zero
    // fourth byte, the second by the 2000-byte block that does not fit behind it.
    const int sizes[] = {768, 768, 384, 1200, 384, 384};
    for (int i = 0; i < 6; ++i) {
        Feed feed = readFeed(false, AUDIO_FEED_LIMIT);
        EXPECT_EQ(feed.bytes, sizes[i]) << "feed " << i;
        EXPECT_EQ(feed.pts, pts[i]) << "feed " << i;
    }
}

// Data is waiting in the buffer, yet with the player stopped the header read yields 0 of its 10
// bytes (2 for the length, 8 for the timestamp). The feed must then report -1 and not keep a
// header as read ahead.
TEST_F(BlockPackingTest, ShortReadWhenThePlayerStops)
{
    putBlock(player.shared.videoBuffer, unit(0x01, 50));
    putBlock(player.shared.videoBuffer, unit(0x01, 50));
    setRunning(0);
    CapturedOutput stdoutCapture;
    EXPECT_EQ(readFeed(true, VIDEO_FEED_LIMIT).bytes, -1);
    EXPECT_EQ(stdoutCapture.finish(), "Illegal size. Got 0, should be 10\n");
    EXPECT_TRUE(player.videoFeed.first);
}

}  // namespace

namespace {

// Past the 5 s a feeder waits for the decoder before it declares a lock.
const int64_t LOCK_SKIP_USEC = 6000000;

// The feeder threads against the stand-in decoder, opened by initDecoder.
class FeederThreadTest : public ::testing::Test {
protected:
    // The environment is settled before any test opens the decoder, so values set in the calling
    // shell do not reach initDecoder.
    void SetUp() override
    {
        resetPlayerState();
        setenv("ZENDRO_PARAMS", "/nonexistent", 1);
        unsetenv("ZENDRO_DECODER_DUMP");
        setRunning(1);
    }

    // The feeder has to be joined before the device is released, because it may still be calling
    // the decoder through this handle. The handle is null when opening failed, and it is cleared
    // so that it is not released twice.
    void TearDown() override
    {
        // Does nothing when the test has joined the thread itself; it matters when a failed ASSERT
        // left the test with the feeder still running.
        stopFeeder();
        unsetenv("ZENDRO_DECODER_FAULT");
        if (player.decoder.handle)
            RUA_ReleaseDevice(player.decoder.handle);
        player.decoder.handle = nullptr;
    }

    // The fault must be in the environment before initDecoder runs. TearDown removes it again, so
    // it holds for one test only.
    void openDecoder(const char* fault = nullptr)
    {
        if (fault)
            setenv("ZENDRO_DECODER_FAULT", fault, 1);
        CapturedOutput stdoutCapture;
        player.decoder.handle = initDecoder(true, true, 50);
        stdoutCapture.finish();
        ASSERT_NE(player.decoder.handle, nullptr);
        // Drops the calls made while opening, so the tests count and compare only what the feeder
        // does.
        ruaClearTrace();
    }

    // feederIsVideo is set first because openGate() picks its mutex, flag and condition by it.
    // running becomes true only after pthread_create succeeded, since the ASSERT returns before
    // that line otherwise.
    void startFeeder(bool video)
    {
        feederIsVideo = video;
        ASSERT_EQ(pthread_create(&thread, nullptr, video ? videoThreadRunnable : audioThreadRunnable, nullptr), 0);
        running = true;
    }

    // The flag is what counts: a signal sent while nobody waits is lost, and the thread may not
    // have reached the gate yet. Setting the flag under the mutex keeps the change from slipping
    // in between a feeder's check and its wait.
    void openGate()
    {
        pthread_mutex_t* mutex = feederIsVideo ? &player.shared.videoGoMutex : &player.shared.audioGoMutex;
        pthread_mutex_lock(mutex);
        (feederIsVideo ? player.shared.videoGo : player.shared.audioGo) = true;
        pthread_mutex_unlock(mutex);
        pthread_cond_signal(feederIsVideo ? &player.shared.videoGoCond : &player.shared.audioGoCond);
    }

    // Blocks until the thread ends, so the caller must first have given it a reason to end.
    // Clearing running prevents a second join, which would be undefined behaviour.
    int joinFeeder()
    {
        void* result = nullptr;
        pthread_join(thread, &result);
        running = false;
        return int(intptr_t(result));
    }

    // Stops the player as a signal does, and collects the feeder's result.
    int stopFeeder()
    {
        if (!running)
            return 0;
        // The running flag goes down before the wake-ups, so that a feeder woken from a buffer
        // wait or from the gate already sees the player stopped. All three wake-ups are given
        // because the feeder may be waiting at any of these places.
        setRunning(0);
        player.shared.videoBuffer->releaseLocks();
        player.shared.audioBuffer->releaseLocks();
        openGate();
        return joinFeeder();
    }

    static std::vector<RuaCall> calls(const std::string& operation)
    {
        std::vector<RuaCall> found;
        for (const RuaCall& call : ruaTrace())
            if (call.operation == operation)
                found.push_back(call);
        return found;
    }

    // A result of 0 means the decoder took the feed; refused attempts stay in the trace with
    // another result.
    static std::vector<RuaCall> acceptedFeeds()
    {
        std::vector<RuaCall> feeds;
        for (const RuaCall& call : calls("FEEDME_ASYNC"))
            if (call.result == 0)
                feeds.push_back(call);
        return feeds;
    }

    // Polls every 10 ms for up to 1000 rounds, at least ten seconds in all. It counts rounds and
    // reads no clock, so a jump of the test clock does not cut the wait short.
    template <class Condition>
    static bool waitUntil(Condition condition)
    {
        for (int i = 0; i < 1000; ++i) {
            if (condition())
                return true;
            usleep(10000);
        }
        return false;
    }

    static bool waitForFeeds(size_t count)
    {
        return waitUntil([count] { return acceptedFeeds().size() >= count; });
    }

    // Once the feeder has called the decoder with the operation it is inside
    // its lock time-out: the test clock jumps past the limit.
    void skipLockTimeAfter(const char* operation)
    {
        // The wait must come first: a jump made before the feeder starts its time-out would move
        // the starting point along with it. EXPECT lets the jump happen even after a failed wait,
        // so the join that follows can still end.
        EXPECT_TRUE(waitUntil([operation] { return !calls(operation).empty(); })) << operation;
        clock.skip(LOCK_SKIP_USEC);
    }

    TestClock clock;
    pthread_t thread{};
    // True from a successful start until the join; it tells stopFeeder() whether there is a thread
    // to stop.
    bool running = false;
    bool feederIsVideo = true;
};

// Reads the raw bytes handed over with a feed at fixed offsets. The bytes are owned as a copy, so
// a Descriptor stays valid after the trace entry is gone.
struct Descriptor {
    Bytes bytes;
    uint32_t address() const { return field<uint32_t>(12); }
    int32_t size() const { return field<int32_t>(16); }
    int64_t pts() const { return field<int64_t>(20); }
    uint16_t marker() const { return field<uint16_t>(40); }
    uint16_t audioFlag() const { return field<uint16_t>(42); }
    // Copies the value out because the offsets need not suit the type's alignment: the 8-byte
    // timestamp starts at byte 20.
    template <typename T> T field(size_t offset) const
    {
        T value;
        memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    // Every byte outside the five fields is zero.
    bool restZero() const
    {
        // Address, size and timestamp fill bytes 12 to 27 (4 + 4 + 8), marker and audio flag bytes
        // 40 to 43 (2 + 2). The total length of 68 is checked at the end as well.
        for (size_t i = 0; i < bytes.size(); ++i) {
            bool inField = (i >= 12 && i < 28) || (i >= 40 && i < 44);
            if (!inField && bytes[i] != 0)
                return false;
        }
        return bytes.size() == 68;
    }
};

Descriptor descriptorOf(const RuaCall& feed)
{
    return Descriptor{Bytes(feed.value.begin(), feed.value.end())};
}

// The player is stopped before the threads start, so each of them passes the gate, finds nothing
// to do and returns 0. The empty trace at the end covers both runs and shows that no slot was
// asked for.
TEST_F(FeederThreadTest, StoppedPlayerAtTheGateTakesNoSlot)
{
    openDecoder();
    setRunning(0);
    for (bool video : {true, false}) {
        // The capture starts before the thread does, or its first line could be missed.
        CapturedOutput stdoutCapture;
        startFeeder(video);
        openGate();
        EXPECT_EQ(joinFeeder(), 0);
        std::string out = stdoutCapture.finish();
        std::string name = video ? "Video" : "Audio";
        EXPECT_NE(out.find(name + " thread PID is " + std::to_string(getpid()) + " (ThreadID "), std::string::npos)
            << out;
        EXPECT_NE(out.find("Go " + name + "!\n"), std::string::npos) << out;
    }
    EXPECT_TRUE(ruaTrace().empty());
}

// All blocks are buffered before the thread starts, so where the feeds end does not depend on
// timing. The repeated 3600 must go out as 0, and the last coding extension and slice have no
// picture header behind them, so they do not make a fourth feed.
TEST_F(FeederThreadTest, VideoFeedsOnePictureAtATimeWithChangedTimestampsOnly)
{
    openDecoder();
    Bytes slice1 = slice(1, sliceContent(3000, 1));
    const struct {
        Bytes unit;
        int64_t pts;
    } blocks[] = {
        {sequenceHeader(), 0}, {sequenceExtension(), 0}, {gopHeader(), 0}, {pictureHeader(2, 1), 3600},
        {pictureCodingExtension(), 0}, {slice1, 0}, {pictureHeader(0, 3), 3600},  // same timestamp again
        {pictureCodingExtension(), 0}, {slice1, 0}, {pictureHeader(1, 3), 7200},
        {pictureCodingExtension(), 0}, {slice1, 0},
    };
    for (const auto& block : blocks)
        putBlock(player.shared.videoBuffer, block.unit, block.pts);
    startFeeder(true);
    openGate();
    ASSERT_TRUE(waitForFeeds(3));
    // Gives the feeder time to take its fourth slot and wait for data, and gives an unwanted
    // fourth feed time to show up.
    usleep(50000);
    EXPECT_EQ(stopFeeder(), 0);

    std::vector<RuaCall> feeds = acceptedFeeds();
    ASSERT_EQ(feeds.size(), 3u);
    const int64_t expectedPts[] = {3600, 0, 7200};
    const int32_t expectedSize[] = {
        int32_t(sequenceHeader().size() + sequenceExtension().size() + gopHeader().size() + pictureHeader(2, 1).size()),
        int32_t(pictureCodingExtension().size() + slice1.size() + pictureHeader(0, 3).size()),
        int32_t(pictureCodingExtension().size() + slice1.size() + pictureHeader(1, 3).size())};
    for (int i = 0; i < 3; ++i) {
        Descriptor d = descriptorOf(feeds[i]);
        EXPECT_EQ(feeds[i].set, uint32_t(RUA_STREAM_VIDEO));
        // In a feed entry id holds the flags: 2 when the descriptor carries a timestamp, 0 when it
        // does not.
        EXPECT_EQ(feeds[i].id, expectedPts[i] ? 2u : 0u) << "flags of feed " << i;
        EXPECT_EQ(d.address(), uint32_t(uintptr_t(player.decoder.dmaBase + i * player.decoder.m_RUAPacketSize)))
            << "feed " << i;
        EXPECT_EQ(d.size(), expectedSize[i]) << "feed " << i;
        EXPECT_EQ(d.pts(), expectedPts[i]) << "feed " << i;
        EXPECT_EQ(d.marker(), 0);
        EXPECT_EQ(d.audioFlag(), 0);
        EXPECT_TRUE(d.restZero()) << "feed " << i;
    }

    // Each slot: acquired, fed, released; the fourth was waiting for data
    // when the player stopped and goes back unfed.
    std::vector<std::string> sequence;
    // For the buffer operations set holds the slot's address; its distance from the base divided
    // by 65536 is the slot number, so base + 131072 is slot 2. Both operation names are cut to
    // their first seven letters.
    for (const RuaCall& call : ruaTrace()) {
        if (call.operation == "ACQUIRE_DMABUFFER" || call.operation == "RELEASE_DMABUFFER")
            sequence.push_back(call.operation.substr(0, 7) + " " +
                               std::to_string((call.set - uint32_t(uintptr_t(player.decoder.dmaBase))) / 65536));
        else if (call.operation == "FEEDME_ASYNC")
            sequence.push_back("FEED");
    }
    EXPECT_EQ(sequence, std::vector<std::string>({"ACQUIRE 0", "FEED", "RELEASE 0", "ACQUIRE 1", "FEED",
                                                  "RELEASE 1", "ACQUIRE 2", "FEED", "RELEASE 2", "ACQUIRE 3",
                                                  "RELEASE 3"}));
}

TEST_F(FeederThreadTest, AudioBeforeTheSyncPointIsDropped)
{
    openDecoder();
    player.shared.syncPTS = 9000;
    // 8999 and 8000 lie before the sync point and are dropped, while 9000 is not below it and is
    // fed. A timestamp of 0 means none, so that frame is fed too although 0 is less than 9000.
    const int64_t timestamps[] = {8999, 9000, 8000, 9000, 11160, 0, 0};  // the last one stays buffered
    for (size_t i = 0; i < 7; ++i)
        putBlock(player.shared.audioBuffer, audioFrame(AudioFields(), 0, uint8_t(i + 1)), timestamps[i]);
    CapturedOutput stdoutCapture;
    startFeeder(false);
    openGate();
    // The result is kept and asserted only after the feeder has stopped and the capture has ended,
    // so a failure does not leave the test in between.
    bool fed = waitForFeeds(4);
    usleep(50000);
    EXPECT_EQ(stopFeeder(), 0);
    std::string out = stdoutCapture.finish();
    ASSERT_TRUE(fed);
    EXPECT_NE(out.find("Dropping too early audio packet. 8999<9000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Dropping too early audio packet. 8000<9000\n"), std::string::npos) << out;

    std::vector<RuaCall> feeds = acceptedFeeds();
    ASSERT_EQ(feeds.size(), 4u);
    // 9000 fed; 8000 dropped without becoming the last timestamp, so the next
    // 9000 goes without one; then 11160; then a frame that has none.
    const int64_t expectedPts[] = {9000, 0, 11160, 0};
    for (int i = 0; i < 4; ++i) {
        Descriptor d = descriptorOf(feeds[i]);
        EXPECT_EQ(feeds[i].set, uint32_t(RUA_STREAM_AUDIO));
        EXPECT_EQ(feeds[i].id, expectedPts[i] ? 2u : 0u) << "flags of feed " << i;
        EXPECT_EQ(d.pts(), expectedPts[i]) << "feed " << i;
        EXPECT_EQ(d.size(), int32_t(audioFrameLength(AudioFields())));
        EXPECT_EQ(d.marker(), 0xFFFF);
        EXPECT_EQ(d.audioFlag(), 1);
        EXPECT_TRUE(d.restZero()) << "feed " << i;
        // Audio has slots 14 and 15 to itself; the video feeder works with 0 to 13.
        uint32_t slot = (d.address() - uint32_t(uintptr_t(player.decoder.dmaBase))) / 65536;
        EXPECT_TRUE(slot == 14 || slot == 15) << "slot " << slot;
    }
}

// Each refusal is followed by a wait for room, until the feeder gives up with -10 and stops the
// player. The test clock shortens the 5 s to a moment of real time.
TEST_F(FeederThreadTest, DecoderRefusingEveryFeedIsALock)
{
    openDecoder("refuse");
    putBlock(player.shared.videoBuffer, pictureHeader(0, 1), 3600);
    putBlock(player.shared.videoBuffer, slice(1, sliceContent(100, 2)));
    int64_t start = gettimeusec();
    startFeeder(true);
    openGate();
    skipLockTimeAfter("FEEDME_ASYNC");
    int result = joinFeeder();
    // gettimeusec follows the test clock, so the skipped 6 s count as elapsed and satisfy the
    // lower bound.
    int64_t elapsed = gettimeusec() - start;
    EXPECT_EQ(result, -10);
    EXPECT_EQ(isRunning(), 0) << "the feeder stops the player";
    EXPECT_GT(elapsed, 5000000);
    EXPECT_LT(elapsed, 20000000);

    std::vector<RuaCall> feeds = calls("FEEDME_ASYNC");
    EXPECT_GE(feeds.size(), 4u);
    // 50 waits of 100 ms fit into 5 s, so 60 leaves a little slack.
    EXPECT_LE(feeds.size(), 60u) << "a refused feed waits for room, not for a millisecond";
    for (const RuaCall& feed : feeds)
        EXPECT_NE(feed.result, 0);
    std::vector<RuaCall> waits = calls("WAIT");
    EXPECT_EQ(waits.size(), feeds.size()) << "a wait after every refusal";
    for (const RuaCall& wait : waits) {
        EXPECT_EQ(wait.set, uint32_t(RUA_EVENT_VIDEO_ROOM));
        // The lower bound of one microsecond rules out a wait of zero, which would turn the
        // retries into a busy loop.
        EXPECT_GE(wait.id, RUA_WAIT_UNITS_PER_USEC);
        EXPECT_LE(wait.id, 100000u * RUA_WAIT_UNITS_PER_USEC) << "the safety timeout is 100 ms";
    }
    EXPECT_TRUE(calls("RELEASE_DMABUFFER").empty()) << "a locked feeder leaves its slot as it is";
}

TEST_F(FeederThreadTest, NoSlotComingBackIsALock)
{
    openDecoder("norelease");
    // The first feed is one picture header and each later one a slice with the next picture
    // header, so 16 pictures are enough for 16 feeds, more than the 14 video slots.
    for (int i = 0; i < 16; ++i) {
        putBlock(player.shared.videoBuffer, pictureHeader(i % 8, 1), 3600 * (i + 1));
        putBlock(player.shared.videoBuffer, slice(1, sliceContent(200, i + 3)));
    }
    int64_t start = gettimeusec();
    startFeeder(true);
    openGate();
    // This call shows that the feeder has started to look for a slot to come back, and only then
    // does the jump count against its limit.
    skipLockTimeAfter("KERNEL_GET_PROPERTY");
    int result = joinFeeder();
    int64_t elapsed = gettimeusec() - start;
    EXPECT_EQ(result, -10);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_GT(elapsed, 5000000);
    EXPECT_LT(elapsed, 20000000);
    EXPECT_EQ(acceptedFeeds().size(), 14u) << "the video range is used up once";
}

}  // namespace
