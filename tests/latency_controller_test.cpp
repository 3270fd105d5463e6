// Latency controller: targets from jitter and reordering depth, the sample
// ring, the evaluation schedule and the drop bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "DecoderInit.h"
#include "LatencyController.h"
#include "PlayerState.h"
#include "StreamBuilder.h"
#include "rua_standin.h"

namespace {

const double PAL_FRAME_PERIOD = 40000;

class LatencyControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        player.framePeriod = PAL_FRAME_PERIOD;
        player.maxPTSDTSdiff = 2;
        player.playerPhase = PHASE_PREBUFFERING;
    }

    static void fillSamples(int32_t value)
    {
        for (int32_t& sample : player.latencySamples)
            sample = value;
    }

    // Pretends the previous target computation happened this long ago.
    static void ageLastUpdate(int64_t usec) { player.lastLatencyUpdate = timeOfDayUsec() - usec; }
};

struct TargetCase {
    double jitterFrames;
    double framePeriod;
    int32_t maxPTSDTSdiff;
    int32_t videoLatency;
    int32_t audioLatency;
};

TEST_F(LatencyControllerTest, FirstComputationSetsTargetsFromJitterAndReordering)
{
    const TargetCase cases[] = {
        {0, PAL_FRAME_PERIOD, 2, 5, 3},
        {2, PAL_FRAME_PERIOD, 2, 7, 5},     // etherDelay 1.7
        {0.8, PAL_FRAME_PERIOD, 2, 6, 4},   // etherDelay 0.5 is taken upward
        {0.79, PAL_FRAME_PERIOD, 2, 5, 3},  // etherDelay 0.49
        {0.8, PAL_FRAME_PERIOD, 0, 4, 4},
        {0.29, PAL_FRAME_PERIOD, 3, 6, 3},  // a negative etherDelay counts as 0
        {0, 0, 2, 5, 3},                    // no frame period yet: 0 / 0 is not a number
        {1, 0, 2, 1000000001, 1000000001},  // an infinite jitter in frames stays within 32 bits
    };
    for (const TargetCase& c : cases) {
        SetUp();
        player.framePeriod = c.framePeriod;
        player.ethernetJitter = int64_t(c.jitterFrames * PAL_FRAME_PERIOD);
        player.maxPTSDTSdiff = c.maxPTSDTSdiff;
        ASSERT_TRUE(updateLatency());
        SCOPED_TRACE("jitter " + std::to_string(c.jitterFrames) + " frames, period " + std::to_string(c.framePeriod));
        EXPECT_EQ(player.videoLatency, c.videoLatency);
        EXPECT_EQ(player.audioLatency, c.audioLatency);
        EXPECT_EQ(player.latencyUpdateInterval, 2000000);
        EXPECT_NE(player.lastLatencyUpdate, 0);
    }
}

TEST_F(LatencyControllerTest, FirstComputationFillsTheRingThenTheCallAddsOneSample)
{
    ASSERT_TRUE(updateLatency());
    // No decoder is open yet: the sample is taken with a FIFO fill of 0.
    EXPECT_EQ(player.latencySamples[0], player.maxPTSDTSdiff + 1);
    for (int i = 1; i < LATENCY_SAMPLES; ++i)
        ASSERT_EQ(player.latencySamples[i], 5) << "slot " << i;
    EXPECT_EQ(player.latencyRingIndex, 1);
}

TEST_F(LatencyControllerTest, NoDecoderQueryWhileNoDecoderIsOpen)
{
    ruaClearTrace();
    ASSERT_TRUE(updateLatency());
    player.playerPhase = PHASE_PLAYING;
    ASSERT_TRUE(updateLatency());
    EXPECT_TRUE(ruaTrace().empty());
}

TEST_F(LatencyControllerTest, LaterComputationsMoveTargetsOneFrameAtATime)
{
    ASSERT_TRUE(updateLatency());
    ASSERT_EQ(player.videoLatency, 5);
    ASSERT_EQ(player.audioLatency, 3);
    player.ethernetJitter = int64_t(3 * PAL_FRAME_PERIOD);  // targets 8 and 6

    ageLastUpdate(1900000);
    updateLatency();
    EXPECT_EQ(player.videoLatency, 5) << "less than 2 s after the first computation";

    ageLastUpdate(2000000);
    updateLatency();
    EXPECT_EQ(player.videoLatency, 6);
    EXPECT_EQ(player.audioLatency, 4);
    EXPECT_EQ(player.latencyUpdateInterval, 30000000);

    ageLastUpdate(2000000);
    updateLatency();
    EXPECT_EQ(player.videoLatency, 6) << "later computations come 30 s apart";

    const int32_t expectedVideo[] = {7, 8, 8};
    const int32_t expectedAudio[] = {5, 6, 6};
    for (int i = 0; i < 3; ++i) {
        ageLastUpdate(30000000);
        updateLatency();
        EXPECT_EQ(player.videoLatency, expectedVideo[i]);
        EXPECT_EQ(player.audioLatency, expectedAudio[i]);
    }

    player.ethernetJitter = 0;  // targets 5 and 3 again
    ageLastUpdate(30000000);
    updateLatency();
    EXPECT_EQ(player.videoLatency, 7);
    EXPECT_EQ(player.audioLatency, 5);
    // Later computations never refill the ring.
    EXPECT_EQ(std::count(std::begin(player.latencySamples), std::end(player.latencySamples), 7), 0);
}

TEST_F(LatencyControllerTest, SampleCountsThePictureIntervalsTheFifoHolds)
{
    const int32_t sizes[] = {20000, 18000, 25000};
    struct {
        int32_t fill;
        int32_t count;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {20000, 1}, {20001, 2}, {30000, 2}, {63000, 3}, {63001, 32}, {2000000000, 32}};
    for (auto c : cases) {
        SetUp();
        std::copy(std::begin(sizes), std::end(sizes), player.pictureSizes);
        addLatencySample(c.fill);
        EXPECT_EQ(player.latencySamples[0], player.maxPTSDTSdiff + c.count + 1) << "fill " << c.fill;
    }
}

TEST_F(LatencyControllerTest, SampleRingWrapsAfterOneHundred)
{
    player.latencyRingIndex = 99;
    addLatencySample(0);
    EXPECT_EQ(player.latencySamples[99], 3);
    EXPECT_EQ(player.latencyRingIndex, 0);
    addLatencySample(0);
    EXPECT_EQ(player.latencySamples[0], 3);
    EXPECT_EQ(player.latencyRingIndex, 1);
}

TEST_F(LatencyControllerTest, AverageTruncatesTowardZero)
{
    fillSamples(6);
    player.latencySamples[0] = 5;  // sum 599: average 5
    player.videoLatency = 5;
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_EQ(player.adjustAudio, 0);
    EXPECT_EQ(player.adjustVideo, 0);

    player.videoLatency = 4;
    ASSERT_TRUE(evaluateLatency(2, 0));
    EXPECT_EQ(player.adjustVideo, -2) << "too high without audio moves the video clock one frame earlier";
    EXPECT_EQ(player.lastAdjustCheck, 2);
}

TEST_F(LatencyControllerTest, FirstPlayingCallEvaluatesAtOnceThenEveryHundredFrames)
{
    player.audioPresent = true;
    ASSERT_TRUE(updateLatency());  // prebuffering: no evaluation
    EXPECT_EQ(player.lastAdjustCheck, 0);
    fillSamples(9);  // held latency above the target of 5

    player.playerPhase = PHASE_PLAYING;
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.adjustAudio, -1);
    EXPECT_TRUE(player.adjustedForLatency);
    EXPECT_EQ(player.dropsWhileRaising, 0) << "the first evaluation sees no new drops";
    int64_t firstCheck = player.lastAdjustCheck;
    EXPECT_NE(firstCheck, 0);

    fillSamples(9);
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.adjustAudio, -1) << "less than 100 frame periods later";
    EXPECT_EQ(player.lastAdjustCheck, firstCheck);

    fillSamples(9);
    player.lastAdjustCheck = timeOfDayUsec() - int64_t(100 * PAL_FRAME_PERIOD);
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.adjustAudio, -2);
    EXPECT_GT(player.lastAdjustCheck, firstCheck);
}

TEST_F(LatencyControllerTest, ThirdDropEventBelowTargetRaisesLatency)
{
    player.videoLatency = 5;
    player.audioPresent = true;
    fillSamples(4);
    for (int32_t dropped = 1; dropped <= 2; ++dropped) {
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
        EXPECT_EQ(player.adjustAudio, 0);
        EXPECT_EQ(player.dropEvents, dropped);
    }
    ASSERT_TRUE(evaluateLatency(3, 3));
    EXPECT_EQ(player.adjustAudio, 1);
    EXPECT_EQ(player.dropEvents, 0);
    EXPECT_EQ(player.framesDropped, 3);

    // Without audio the video clock moves one frame later instead.
    SetUp();
    player.videoLatency = 5;
    fillSamples(4);
    for (int32_t dropped = 1; dropped <= 3; ++dropped)
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
    EXPECT_EQ(player.adjustVideo, 2);
    EXPECT_EQ(player.adjustAudio, 0);
}

TEST_F(LatencyControllerTest, DropsAtTargetAreCountedButNotAdjusted)
{
    player.videoLatency = 5;
    player.audioPresent = true;
    fillSamples(5);
    for (int32_t dropped = 1; dropped <= 4; ++dropped)
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
    EXPECT_EQ(player.adjustAudio, 0);
    EXPECT_EQ(player.dropEvents, 4);
}

TEST_F(LatencyControllerTest, DropsRightAfterLoweringDoNotCountAsDropEvents)
{
    player.videoLatency = 5;
    player.audioPresent = true;
    fillSamples(6);
    ASSERT_TRUE(evaluateLatency(1, 0));  // too high: lowers
    fillSamples(4);
    ASSERT_TRUE(evaluateLatency(2, 1));  // new drops right after lowering
    EXPECT_EQ(player.dropEvents, 0);
    EXPECT_FALSE(player.adjustedForLatency);
    ASSERT_TRUE(evaluateLatency(3, 2));
    ASSERT_TRUE(evaluateLatency(4, 3));
    EXPECT_EQ(player.adjustAudio, -1) << "only two drop events since the lowering";
    ASSERT_TRUE(evaluateLatency(5, 4));
    EXPECT_EQ(player.adjustAudio, 0);
}

TEST_F(LatencyControllerTest, ElevenTooHighEvaluationsWithDropsGiveUp)
{
    player.videoLatency = 5;
    player.audioPresent = true;
    fillSamples(8);
    int32_t dropped = 0;
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(evaluateLatency(i, ++dropped)) << "evaluation " << i;
        ASSERT_TRUE(evaluateLatency(i, dropped)) << "a too-high evaluation without drops changes nothing";
    }
    EXPECT_EQ(player.dropsWhileRaising, 10);
    EXPECT_FALSE(evaluateLatency(11, ++dropped));
    EXPECT_EQ(player.framesDropped, dropped);
    EXPECT_EQ(player.lastAdjustCheck, 11);
}

TEST_F(LatencyControllerTest, EvaluationAtTargetRestartsTheGiveUpCount)
{
    player.videoLatency = 5;
    fillSamples(8);
    int32_t dropped = 0;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(evaluateLatency(1, ++dropped));
    fillSamples(5);
    ASSERT_TRUE(evaluateLatency(2, dropped));
    EXPECT_EQ(player.dropsWhileRaising, 0);
    fillSamples(8);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(evaluateLatency(3, ++dropped));
    EXPECT_FALSE(evaluateLatency(4, ++dropped));
}

TEST_F(LatencyControllerTest, VerboseLines)
{
    player.verbose = true;
    player.audioPresent = true;
    testing::internal::CaptureStdout();
    updateLatency();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "maxEthernetDiff:0.000000 etherDelay:0.000000 internalJitter:2 maxPTSDTSdiff:2\n"
              "\nMax VIDEO latency is: 5 frame(s)\n"
              "Max AUDIO latency is: 3 frame(s)\n");

    player.ethernetJitter = 80000;
    ageLastUpdate(2000000);
    testing::internal::CaptureStdout();
    updateLatency();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "maxEthernetDiff:2.000000 etherDelay:1.700000 internalJitter:2 maxPTSDTSdiff:2\n"
              "\nMax VIDEO latency is: 6 frame(s)\n"
              "Max AUDIO latency is: 4 frame(s)\n");

    fillSamples(9);
    testing::internal::CaptureStdout();
    evaluateLatency(1, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Average latency: 9    LastFramesDropped:0    FramesDropped:4\n"
              ">>> Adjusting due to too high latency: adjustAudio=-1 adjustVideo=0\n");

    fillSamples(3);
    player.dropEvents = 2;
    testing::internal::CaptureStdout();
    evaluateLatency(2, 5);
    evaluateLatency(3, 6);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Average latency: 3    LastFramesDropped:4    FramesDropped:5\n"
              "Average latency: 3    LastFramesDropped:5    FramesDropped:6\n"
              ">>> Adjusting due to frame drop: adjustAudio=0 adjustVideo=0\n");
}

TEST_F(LatencyControllerTest, OpenDecoderIsAskedForItsVideoFifoFill)
{
    setenv("ZENDRO_PARAMS", "/nonexistent", 1);
    unsetenv("ZENDRO_DECODER_FAULT");
    testing::internal::CaptureStdout();
    player.decoderHandle = initDecoder(true, true, 50);
    testing::internal::GetCapturedStdout();
    ASSERT_NE(player.decoderHandle, nullptr);

    // 40000 bytes waiting in the decoder: no picture ends in them.
    Bytes bytes = concat({sequenceHeader(), sequenceExtension(), gopHeader(), slice(1, sliceContent(39000, 5))});
    uint8_t* slot = player.dmaBase;
    memcpy(slot, bytes.data(), bytes.size());
    FeedDescriptor feed;
    memset(&feed, 0, sizeof feed);
    feed.m_address = uint32_t(uintptr_t(slot));
    feed.m_size = int32_t(bytes.size());
    ASSERT_EQ(RUA_DECODER_FEEDME_ASYNC(player.decoderHandle, RUA_STREAM_VIDEO, 0, &feed), 0);

    const int32_t sizes[] = {20000, 18000, 25000};
    std::copy(std::begin(sizes), std::end(sizes), player.pictureSizes);
    ruaClearTrace();
    ASSERT_TRUE(updateLatency());
    std::vector<RuaCall> trace = ruaTrace();
    RUA_ReleaseDevice(player.decoderHandle);
    player.decoderHandle = nullptr;

    ASSERT_EQ(trace.size(), 1u) << "one query per sample while prebuffering";
    EXPECT_EQ(trace[0].operation, "GET_PROPERTY");
    EXPECT_EQ(trace[0].set, 14u);
    EXPECT_EQ(trace[0].id, 14u);
    EXPECT_EQ(trace[0].size, 28u);
    int32_t fill = 0;
    memcpy(&fill, trace[0].value.data() + 24, 4);
    EXPECT_EQ(fill, int32_t(bytes.size()));
    EXPECT_EQ(player.latencySamples[0], player.maxPTSDTSdiff + 3 + 1) << "20000 + 18000 < 40000 <= 63000";
}

}  // namespace
