// Latency controller: targets from jitter and reordering depth and their
// caps, the samples of pictures held, what is steered with and without
// audio, the evaluation schedule and the drop bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "CapturedOutput.h"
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
        player.analysis.framePeriod = PAL_FRAME_PERIOD;
        player.analysis.maxPTSDTSdiff = 2;
        player.shared.phase = PHASE_PREBUFFERING;
    }

    static void fillSamples(int32_t value)
    {
        for (int32_t& sample : player.latency.samples)
            sample = value;
    }

    // Pretends the previous target computation happened this long ago.
    static void ageLastUpdate(int64_t usec) { player.latency.lastUpdate = gettimeusec() - usec; }
};

struct TargetCase {
    double jitterFrames;
    double framePeriod;
    int32_t maxPTSDTSdiff;
    int64_t videoBitRate;
    int32_t videoLatency;
    int32_t audioLatency;
};

TEST_F(LatencyControllerTest, FirstComputationSetsTargetsFromJitterAndReordering)
{
    const TargetCase cases[] = {
        {0, PAL_FRAME_PERIOD, 2, 0, 5, 3},
        {2, PAL_FRAME_PERIOD, 2, 0, 7, 5},     // etherDelay 1.7
        {0.8, PAL_FRAME_PERIOD, 2, 0, 6, 4},   // etherDelay 0.5 is taken upward
        {0.79, PAL_FRAME_PERIOD, 2, 0, 5, 3},  // etherDelay 0.49
        {0.8, PAL_FRAME_PERIOD, 0, 0, 4, 4},
        {0.29, PAL_FRAME_PERIOD, 3, 0, 6, 3},  // a negative etherDelay counts as 0
        {0, 0, 2, 0, 5, 3},                    // no frame period yet
        {1, 0, 2, 0, 6, 4},                    // a reserved frame rate is timed at 25 fps: 40 ms of jitter
        {100, PAL_FRAME_PERIOD, 2, 0, 50, 50},         // a 4 s gap: both capped at 2 s
        {100, PAL_FRAME_PERIOD, 2, 8000000, 34, 50},   // 8 Mbit/s: the video ring holds 34 frames
        {10, PAL_FRAME_PERIOD, 2, 8000000, 15, 13},    // below the caps nothing changes
        {1e7, PAL_FRAME_PERIOD, 2, 400, 50, 50},       // an absurd jitter stays within 32 bits
    };
    for (const TargetCase& c : cases) {
        SetUp();
        player.analysis.framePeriod = c.framePeriod;
        player.jitter.ethernetJitter = int64_t(c.jitterFrames * PAL_FRAME_PERIOD);
        player.analysis.maxPTSDTSdiff = c.maxPTSDTSdiff;
        player.analysis.videoBitRate = c.videoBitRate;
        player.audio.bitRate = 192 << 10;
        ASSERT_TRUE(updateLatency());
        SCOPED_TRACE("jitter " + std::to_string(c.jitterFrames) + " frames, period " + std::to_string(c.framePeriod) +
                     ", " + std::to_string(c.videoBitRate) + " bit/s");
        EXPECT_EQ(player.latency.videoLatency, c.videoLatency);
        EXPECT_EQ(player.latency.audioLatency, c.audioLatency);
        EXPECT_EQ(player.latency.updateInterval, 2000000);
        EXPECT_NE(player.latency.lastUpdate, 0);
    }
}

TEST_F(LatencyControllerTest, FirstComputationFillsTheRingThenTheCallAddsOneSample)
{
    player.shared.pictureCount = 2;
    ASSERT_TRUE(updateLatency());
    // No decoder is open yet: every picture written is held.
    EXPECT_EQ(player.latency.samples[0], 2);
    for (int i = 1; i < LATENCY_SAMPLES; ++i)
        ASSERT_EQ(player.latency.samples[i], 5) << "slot " << i;
    EXPECT_EQ(player.latency.ringIndex, 1);
}

TEST_F(LatencyControllerTest, NoDecoderQueryWhileNoDecoderIsOpen)
{
    ruaClearTrace();
    ASSERT_TRUE(updateLatency());
    player.shared.phase = PHASE_PLAYING;
    ASSERT_TRUE(updateLatency());
    EXPECT_TRUE(ruaTrace().empty());
}

TEST_F(LatencyControllerTest, AGrowingJitterRaisesTheTargetsAtOnceALowerOneStepsThemDown)
{
    ASSERT_TRUE(updateLatency());
    ASSERT_EQ(player.latency.videoLatency, 5);
    ASSERT_EQ(player.latency.audioLatency, 3);

    ageLastUpdate(1900000);
    updateLatency();
    EXPECT_EQ(player.latency.videoLatency, 5) << "less than 2 s after the first computation";

    ageLastUpdate(2000000);
    updateLatency();
    EXPECT_EQ(player.latency.videoLatency, 5);
    EXPECT_EQ(player.latency.updateInterval, 30000000);

    player.jitter.ethernetJitter = int64_t(3 * PAL_FRAME_PERIOD);  // targets 8 and 6
    ageLastUpdate(1000000);
    updateLatency();
    EXPECT_EQ(player.latency.videoLatency, 8) << "a larger jitter raises the targets at once";
    EXPECT_EQ(player.latency.audioLatency, 6);

    player.jitter.ethernetJitter = 0;  // targets 5 and 3 again
    const int32_t expectedVideo[] = {8, 7, 6};
    const int32_t expectedAudio[] = {6, 5, 4};
    const int64_t ages[] = {2000000, 30000000, 30000000};
    for (int i = 0; i < 3; ++i) {
        ageLastUpdate(ages[i]);
        updateLatency();
        EXPECT_EQ(player.latency.videoLatency, expectedVideo[i]) << "lowering comes 30 s apart, a frame at a time";
        EXPECT_EQ(player.latency.audioLatency, expectedAudio[i]);
    }
    // Later computations never refill the ring.
    EXPECT_EQ(std::count(std::begin(player.latency.samples), std::end(player.latency.samples), 7), 0);
}

TEST_F(LatencyControllerTest, SampleIsThePicturesNotYetShownOrDroppedAndTheRingWraps)
{
    player.shared.pictureCount = 40;
    player.latency.ringIndex = 99;
    addLatencySample(31, 0);
    EXPECT_EQ(player.latency.samples[99], 9);
    EXPECT_EQ(player.latency.ringIndex, 0);
    addLatencySample(40, 0);
    EXPECT_EQ(player.latency.samples[0], 0);
    EXPECT_EQ(player.latency.ringIndex, 1);
    EXPECT_EQ(player.latency.audioSamples, 0) << "without audio no lead is measured";
}

struct SteerCase {
    int64_t sampleSum;
    int32_t adjustVideo;
};

TEST_F(LatencyControllerTest, WithoutAudioThePicturesHeldAreSteeredWithinHalfAFrame)
{
    const SteerCase cases[] = {{600, -2}, {551, -2}, {550, 0}, {500, 0}, {450, 0}, {449, 2}, {300, 2}};
    for (const SteerCase& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        fillSamples(int32_t(c.sampleSum / LATENCY_SAMPLES));
        player.latency.samples[0] += int32_t(c.sampleSum % LATENCY_SAMPLES);
        ASSERT_TRUE(evaluateLatency(1, 0));
        EXPECT_EQ(player.latency.adjustVideo, c.adjustVideo) << "samples summing to " << c.sampleSum;
        EXPECT_EQ(player.latency.adjustAudio, 0);
    }
}

const int32_t NO_PICTURES = INT32_MAX;

// One window of samples while the audio plays: the pictures held are the
// lead plus how far the audio is ahead of the display. With a slack, it is
// a window while playing in which every sample follows a picture completed
// that many frames before its place on the display.
void audioWindow(int32_t lead, int32_t ahead, int32_t slack = NO_PICTURES)
{
    if (slack != NO_PICTURES)
        player.shared.phase = PHASE_PLAYING;
    player.audio.present = true;
    player.shared.streamSynced = true;
    player.shared.pictureCount = 1000;
    player.audio.framePosition = player.shared.pictureCount - lead;
    for (int i = 0; i < LATENCY_SAMPLES; ++i) {
        int32_t displayed = player.audio.framePosition - ahead;
        if (slack != NO_PICTURES)
            player.analysis.completedDecodingLeast = displayed + slack;
        addLatencySample(displayed, gettimeusec());
    }
}

TEST_F(LatencyControllerTest, WithAudioTheAudioLeadOverTheDisplayIsSteeredAndTheVideoLeadIsAddedToTheHeading)
{
    struct {
        int32_t lead, ahead;
        double cover;  // what the pictures were measured to need, -1 before
        int32_t adjustAudio;
        double heading;
    } cases[] = {
        {10, 8, 0, -8, 13},  // the encoder's video delay: the audio target of 3 counts; 5 frames at once
        {10, 8, -1, 0, 13},  // no lowering before the pictures were measured
        {10, 3, -1, 0, 13},
        {10, 2, -1, 1, 13},
        {1, 3, -1, 1, 5},  // a small lead: the audio runs ahead by what the video target needs
        {1, 4, -1, 0, 5},
        {1, 5, 4, -1, 5},  // three quarters of a frame is the dead band
        {10, -4, 0, 11, 13},  // the audio fell behind the display: raised (0.6-frame audio frames), not lowered
    };
    for (const auto& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 3;
        player.latency.lateCover = c.cover;
        audioWindow(c.lead, c.ahead);
        EXPECT_EQ(player.latency.samples[5], c.lead + c.ahead);
        ASSERT_TRUE(evaluateLatency(1, 0));
        SCOPED_TRACE("lead " + std::to_string(c.lead) + ", audio ahead " + std::to_string(c.ahead) + ", cover " +
                     std::to_string(c.cover));
        EXPECT_EQ(player.latency.adjustAudio, c.adjustAudio);
        EXPECT_EQ(player.latency.adjustVideo, 0);
        EXPECT_DOUBLE_EQ(latencyHeading(), c.heading);
        EXPECT_EQ(player.latency.audioSamples, 0) << "each evaluation starts a new window";
    }

    // Left out, the audio no longer steers: the video clock does.
    SetUp();
    player.latency.videoLatency = 5;
    player.latency.lateCover = 0;
    audioWindow(10, 8);
    player.audio.suspended = true;
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_EQ(player.latency.adjustAudio, 0);
    EXPECT_EQ(player.latency.adjustVideo, -2);
    EXPECT_DOUBLE_EQ(latencyHeading(), 5);
}

// A lowering drops the audio frames that bring the lead to its target; the
// next window must show at least half of that, or the audio is held: the
// decoder's clock does not follow, and dropping more would starve it.
TEST_F(LatencyControllerTest, ALoweringTheLeadDoesNotFollowHoldsTheAudio)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    player.audio.frameTicks = 2160;  // 24 ms: 0.6 of a frame at 25 per second
    player.latency.lateCover = 0;
    audioWindow(10, 9);
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_EQ(player.latency.adjustAudio, -10);
    player.latency.adjustAudio = 0;
    CapturedOutput stdoutCapture;
    audioWindow(10, 7);  // 2 of the 6 frames expected
    ASSERT_TRUE(evaluateLatency(2, 0));
    EXPECT_NE(stdoutCapture.finish().find("did not follow the last step (9.0 -> 7.0 frame(s)): holding it"),
              std::string::npos);
    EXPECT_EQ(player.latency.adjustAudio, 0);
    for (int i = 0; i < 7; ++i) {
        audioWindow(10, 7);
        ASSERT_TRUE(evaluateLatency(3 + i, 0));
        EXPECT_EQ(player.latency.adjustAudio, 0) << "held, evaluation " << i;
    }
    audioWindow(10, 7);
    ASSERT_TRUE(evaluateLatency(20, 0));
    EXPECT_EQ(player.latency.adjustAudio, -6) << "the hold is over";

    // A lowering that the lead follows is no reason to hold.
    player.latency.adjustAudio = 0;
    audioWindow(10, 3);
    ASSERT_TRUE(evaluateLatency(21, 0));
    EXPECT_EQ(player.latency.audioHoldEvaluations, 0);

    // A held lowering does not hold a raise: audio that runs dry is raised.
    SetUp();
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    player.audio.frameTicks = 2160;
    player.latency.lateCover = 0;
    audioWindow(10, 9);
    ASSERT_TRUE(evaluateLatency(1, 0));
    player.latency.adjustAudio = 0;
    audioWindow(10, 8);
    ASSERT_TRUE(evaluateLatency(2, 0));
    ASSERT_GT(player.latency.audioHoldEvaluations, 0);
    player.latency.adjustAudio = 0;
    audioWindow(10, 0);
    ASSERT_TRUE(evaluateLatency(3, 0));
    EXPECT_EQ(player.latency.adjustAudio, 5);
}

// The same for a raise: repeated audio frames that do not raise the lead are
// not repeated again for a while.
TEST_F(LatencyControllerTest, ARaiseTheLeadDoesNotFollowHoldsTheAudio)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 6;
    player.audio.frameTicks = 2160;
    audioWindow(10, 3);
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_EQ(player.latency.adjustAudio, 5);
    player.latency.adjustAudio = 0;
    CapturedOutput stdoutCapture;
    audioWindow(10, 3);  // nothing of the 3 frames expected
    ASSERT_TRUE(evaluateLatency(2, 0));
    EXPECT_NE(stdoutCapture.finish().find("did not follow the last step (3.0 -> 3.0 frame(s)): holding it"),
              std::string::npos);
    EXPECT_EQ(player.latency.adjustAudio, 0) << "held";
    player.latency.audioHoldEvaluations = 0;
    audioWindow(10, 3);
    ASSERT_TRUE(evaluateLatency(3, 0));
    EXPECT_EQ(player.latency.adjustAudio, 5) << "the hold is over";

    // Held, but the newest audio came within a frame of the display (an
    // encoder whose clock runs slow drains it for as long as a hold lasts):
    // raised all the same.
    player.latency.adjustAudio = 0;
    audioWindow(10, 3, 5);
    ASSERT_TRUE(evaluateLatency(4, 0));
    ASSERT_GT(player.latency.audioHoldEvaluations, 0);
    EXPECT_EQ(player.latency.adjustAudio, 0) << "held";
    audioWindow(10, 1, 5);
    ASSERT_TRUE(evaluateLatency(5, 0));
    EXPECT_EQ(player.latency.adjustAudio, 8) << "running dry";
}

// Once on target, departures within a frame and a half are left alone.
TEST_F(LatencyControllerTest, OnceSettledTheLatencyIsHeld)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    struct {
        int32_t ahead;
        int32_t adjustAudio;
    } steps[] = {{2, 1}, {3, 0}, {2, 0}, {4, 0}, {1, 3}, {5, -3}};
    player.latency.lateCover = 0;
    for (const auto& step : steps) {
        player.latency.adjustAudio = 0;
        audioWindow(10, step.ahead);
        ASSERT_TRUE(evaluateLatency(1, 0));
        EXPECT_EQ(player.latency.adjustAudio, step.adjustAudio) << "audio ahead " << step.ahead;
    }
}

// An encoder whose clock runs slow takes the audio lead down steadily: once
// it has been three quarters of a frame short in two windows in a row, and
// its trend has sunk half a frame below where it settled, one audio frame is
// repeated, though no window left the wide band. Windows that only scatter
// around where it settled are noise, however far single ones dip.
TEST_F(LatencyControllerTest, ALeadThatStaysShortIsRaisedWithinTheWideBand)
{
    struct {
        const char* what;
        std::vector<int32_t> aheads;
        int32_t raisedAt;  // the window whose evaluation repeats a frame, -1: none
    } cases[] = {
        {"sinking a frame", {3, 2, 2, 2, 2}, 4},
        {"two windows short amid windows above it", {3, 2, 2, 4, 4, 2, 2, 4, 4}, -1},
        {"one window short", {3, 2, 3, 3, 3}, -1},
    };
    for (const auto& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 3;
        player.latency.lateCover = 0;
        for (size_t i = 0; i < c.aheads.size(); ++i) {
            player.latency.adjustAudio = 0;
            audioWindow(10, c.aheads[i]);
            ASSERT_TRUE(evaluateLatency(1, 0));
            EXPECT_EQ(player.latency.adjustAudio, int32_t(i) == c.raisedAt ? 1 : 0) << c.what << ", window " << i;
        }
    }

    // A target that rose as the pictures were measured longer, the lead
    // staying where it settled: not the lead sinking, left to the wide band.
    SetUp();
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    player.latency.lateCover = 0;
    audioWindow(10, 3);
    ASSERT_TRUE(evaluateLatency(1, 0));
    player.latency.audioLatency = 4;
    for (int i = 0; i < 3; ++i) {
        audioWindow(10, 3);
        ASSERT_TRUE(evaluateLatency(2 + i, 0));
        EXPECT_EQ(player.latency.adjustAudio, 0) << "window " << i;
    }

    // Sunk a frame below where it settled and the newest audio within a
    // frame of the display at some time: raised in the first window short.
    for (bool ranLow : {false, true}) {
        SetUp();
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 5;
        player.latency.lateCover = 0;
        audioWindow(10, 5, 5);
        ASSERT_TRUE(evaluateLatency(1, 0));
        audioWindow(10, 4, 5);
        if (ranLow)
            player.latency.audioAheadLeast = 1;
        ASSERT_TRUE(evaluateLatency(2, 0));
        EXPECT_EQ(player.latency.adjustAudio, ranLow ? 1 : 0) << (ranLow ? "about to run dry" : "one window short");
    }
}

// A multiplexer that sends a picture after its decoding time: the audio runs
// ahead of the display by what brings the latest picture of a window in time
// with a frame and a half to spare (here more than its own target and what
// the video target asks beyond the lead), from the second window of playing
// on, in windows the audio was not stepped in; the cover rises at once and
// comes down a frame per computation of the targets.
TEST_F(LatencyControllerTest, APictureCompleteLateRaisesWhatTheAudioRunsAhead)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    player.audio.frameTicks = 2160;  // 0.6 of a frame
    audioWindow(10, 3, -5);
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_EQ(player.latency.adjustAudio, 0) << "the first window of playing is left out";
    EXPECT_LT(player.latency.lateCover, 0);

    audioWindow(10, 3, -1);  // one frame late: 3 + 1.5 + 1
    ASSERT_TRUE(evaluateLatency(gettimeusec(), 0));
    EXPECT_DOUBLE_EQ(player.latency.lateCover, 5.5);
    EXPECT_EQ(player.latency.adjustAudio, 4) << "2.5 frames: four audio frames";

    player.latency.adjustAudio = 0;
    audioWindow(10, 5, -9);  // the window the step moved in, over before the step reached the display
    ASSERT_TRUE(evaluateLatency(gettimeusec(), 0));
    EXPECT_DOUBLE_EQ(player.latency.lateCover, 5.5) << "a window after a step is left out";

    audioWindow(10, 6, 3);  // plenty of room now: 4.5
    ASSERT_TRUE(evaluateLatency(4, 0));
    EXPECT_DOUBLE_EQ(player.latency.lateCover, 5.5) << "held until the targets are computed";
    EXPECT_EQ(player.latency.adjustAudio, 0);

    player.shared.phase = PHASE_PREBUFFERING;  // targets only, no evaluation
    for (int frames = 1; frames <= 2; ++frames) {
        player.jitter.ethernetJitter = int64_t(frames * PAL_FRAME_PERIOD);
        ageLastUpdate(1000000);
        ASSERT_TRUE(updateLatency());
        EXPECT_DOUBLE_EQ(player.latency.lateCover, 5.5) << "a jitter that grows between computations keeps the cover";
    }
    const double expected[] = {5.5, 4.5, 3.5};  // 5.5 was measured since the last computation; then nothing
    for (double cover : expected) {
        ageLastUpdate(30000000);
        ASSERT_TRUE(updateLatency());
        EXPECT_DOUBLE_EQ(player.latency.lateCover, cover) << "a frame at most per computation";
    }
}

// The window after a step starts again once the step has reached the
// display: what the step moved through is dropped, what comes after counts.
TEST_F(LatencyControllerTest, TheWindowAfterAStepStartsAgainOnceTheStepReachedTheDisplay)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    player.audio.frameTicks = 2160;
    player.latency.lateWindowsToSkip = 0;
    audioWindow(10, 6, 4);  // needs 6 - 2.5 = 3.5: lowered by four audio frames
    ASSERT_TRUE(evaluateLatency(gettimeusec(), 0));
    ASSERT_DOUBLE_EQ(player.latency.lateCover, 3.5);
    ASSERT_EQ(player.latency.adjustAudio, -4);

    player.latency.adjustAudio = 0;
    audioWindow(10, 5, -9);  // the clock jumping over the dropped frames
    player.latency.stepWindowsFrom = gettimeusec();  // the step has reached the display
    audioWindow(10, 4, 1);   // needs 4 + 0.5
    ASSERT_TRUE(evaluateLatency(gettimeusec(), 0));
    EXPECT_DOUBLE_EQ(player.latency.lateCover, 4.5);
    EXPECT_EQ(player.latency.adjustAudio, 0) << "4 is within the dead band of 4.5, and followed the step from 6";
}

// Until the pictures have been measured, the first window of playing (left
// out of the cover: it may hold an encoder's first seconds) bounds how far
// the audio is lowered, and raises nothing; the lowering aims a quarter of
// the dead band above it.
TEST_F(LatencyControllerTest, TheFirstWindowOfPlayingBoundsTheFirstLowering)
{
    struct {
        int32_t slack;
        int32_t adjustAudio;
    } cases[] = {
        {6, -7},    // needs 3.5: lowered from 8 to 3.8, near 3.5 + 0.375 (the pictures not yet measured)
        {2, 0},     // needs 7.5: held where it started
        {-10, 0},  // needs 19.5: nothing raised
    };
    for (const auto& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 3;
        player.audio.frameTicks = 2160;
        audioWindow(10, 8, c.slack);
        ASSERT_TRUE(evaluateLatency(1, 0));
        EXPECT_EQ(player.latency.adjustAudio, c.adjustAudio) << "slack " << c.slack;
        EXPECT_LT(player.latency.lateCover, 0);
    }
}

// Settled, a lead short of its target by less than a frame and a half is
// held, unless pictures are dropped while it is short of what they were
// measured to need.
TEST_F(LatencyControllerTest, DropsShortOfTheMeasuredCoverRaiseASettledLead)
{
    struct {
        double cover;
        int32_t dropped;
        int32_t adjustAudio;
    } cases[] = {
        {4.5, 0, 0},  // short by half a frame, nothing dropped: held
        {4.5, 2, 1},  // the same with drops: one audio frame
        {4.2, 2, 0},  // within a quarter frame of the cover: the drops are not the lead's
    };
    for (const auto& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 3;
        player.audio.frameTicks = 2160;
        player.latency.settled = true;
        player.latency.lateCover = c.cover;
        audioWindow(10, 4, 2);  // measures 3.5 frames needed: below the cover
        ASSERT_TRUE(evaluateLatency(1, c.dropped));
        EXPECT_EQ(player.latency.adjustAudio, c.adjustAudio) << "cover " << c.cover << ", dropped " << c.dropped;
    }
}

TEST_F(LatencyControllerTest, LeadEstimateMovesAQuarterOfTheWayEachWindow)
{
    player.latency.videoLatency = 5;
    player.latency.audioLatency = 3;
    audioWindow(10, 3);
    ASSERT_TRUE(evaluateLatency(1, 0));
    EXPECT_DOUBLE_EQ(player.latency.videoLead, 10) << "the first window sets it";
    audioWindow(14, 3);
    ASSERT_TRUE(evaluateLatency(2, 0));
    EXPECT_DOUBLE_EQ(player.latency.videoLead, 11);
}

TEST_F(LatencyControllerTest, FirstPlayingCallStartsTheScheduleThenEveryHundredFrames)
{
    ASSERT_TRUE(updateLatency());  // prebuffering: no evaluation
    EXPECT_EQ(player.latency.lastAdjustCheck, 0);
    fillSamples(9);  // held latency above the target of 5

    player.shared.phase = PHASE_PLAYING;
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.latency.adjustVideo, 0) << "the ring still holds prebuffering's samples";
    int64_t firstCheck = player.latency.lastAdjustCheck;
    EXPECT_NE(firstCheck, 0);

    fillSamples(9);
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.latency.adjustVideo, 0) << "less than 100 frame periods later";
    EXPECT_EQ(player.latency.lastAdjustCheck, firstCheck);

    fillSamples(9);
    player.latency.lastAdjustCheck = gettimeusec() - int64_t(100 * PAL_FRAME_PERIOD);
    ASSERT_TRUE(updateLatency());
    EXPECT_EQ(player.latency.adjustVideo, -2);
    EXPECT_GT(player.latency.lastAdjustCheck, firstCheck);
}

// Samples averaging 4.8 against a target of 5: inside the dead band, below target.
void fillJustBelowTarget()
{
    for (int i = 0; i < LATENCY_SAMPLES; ++i)
        player.latency.samples[i] = i < 80 ? 5 : 4;
}

TEST_F(LatencyControllerTest, ThirdDropEventBelowTargetRaisesLatency)
{
    player.latency.videoLatency = 5;
    player.audio.present = true;
    fillJustBelowTarget();
    for (int32_t dropped = 1; dropped <= 2; ++dropped) {
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
        EXPECT_EQ(player.latency.adjustAudio, 0);
        EXPECT_EQ(player.latency.dropEvents, dropped);
    }
    ASSERT_TRUE(evaluateLatency(3, 3));
    EXPECT_EQ(player.latency.adjustAudio, 1);
    EXPECT_EQ(player.latency.dropEvents, 0);
    EXPECT_EQ(player.latency.framesDropped, 3);

    // Without audio the video clock moves one frame later instead.
    SetUp();
    player.latency.videoLatency = 5;
    fillJustBelowTarget();
    for (int32_t dropped = 1; dropped <= 3; ++dropped)
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
    EXPECT_EQ(player.latency.adjustVideo, 2);
    EXPECT_EQ(player.latency.adjustAudio, 0);
}

TEST_F(LatencyControllerTest, DropsAtTargetAreCountedButNotAdjusted)
{
    player.latency.videoLatency = 5;
    player.audio.present = true;
    fillSamples(5);
    for (int32_t dropped = 1; dropped <= 4; ++dropped)
        ASSERT_TRUE(evaluateLatency(dropped, dropped));
    EXPECT_EQ(player.latency.adjustAudio, 0);
    EXPECT_EQ(player.latency.dropEvents, 4);
}

TEST_F(LatencyControllerTest, DropsRightAfterLoweringDoNotCountAsDropEvents)
{
    player.latency.videoLatency = 5;
    player.audio.present = true;
    fillSamples(6);
    ASSERT_TRUE(evaluateLatency(1, 0));  // too high: lowers
    fillJustBelowTarget();
    ASSERT_TRUE(evaluateLatency(2, 1));  // new drops right after lowering
    EXPECT_EQ(player.latency.dropEvents, 0);
    EXPECT_FALSE(player.latency.adjustedForLatency);
    ASSERT_TRUE(evaluateLatency(3, 2));
    ASSERT_TRUE(evaluateLatency(4, 3));
    EXPECT_EQ(player.latency.adjustAudio, -1) << "only two drop events since the lowering";
    ASSERT_TRUE(evaluateLatency(5, 4));
    EXPECT_EQ(player.latency.adjustAudio, 0);
}

// The way the player used to stop after two minutes: every evaluation too
// high, every lowering step costing a picture. Those drops are the
// controller's own; endless drops beyond what a step can cost still end it.
TEST_F(LatencyControllerTest, OnlyDropsBeyondTheLoweringStepsOwnCountTowardGivingUp)
{
    struct {
        int32_t dropsPerEvaluation;
        bool givesUp;
    } cases[] = {{1, false}, {2, false}, {3, true}, {25, true}};
    for (const auto& c : cases) {
        SetUp();
        player.latency.videoLatency = 5;
        player.audio.present = true;
        fillSamples(8);
        int32_t dropped = 0;
        bool stopped = false;
        for (int i = 1; i <= 50 && !stopped; ++i) {
            stopped = !evaluateLatency(i, dropped += c.dropsPerEvaluation);
            if (stopped) {
                EXPECT_EQ(i, 11) << "ten too-high evaluations with drops of their own, then the eleventh";
            }
        }
        EXPECT_EQ(stopped, c.givesUp) << c.dropsPerEvaluation << " drops per evaluation";
        EXPECT_EQ(player.latency.framesDropped, dropped);
    }
}

TEST_F(LatencyControllerTest, TooHighEvaluationsWithoutDropsOrAtTargetRestartTheGiveUpCount)
{
    player.latency.videoLatency = 5;
    fillSamples(8);
    int32_t dropped = 0;
    for (int i = 1; i <= 10; ++i) {
        ASSERT_TRUE(evaluateLatency(i, dropped += 5)) << "evaluation " << i;
        ASSERT_TRUE(evaluateLatency(i, dropped)) << "a too-high evaluation without drops changes nothing";
    }
    EXPECT_EQ(player.latency.dropsWhileRaising, 10);
    fillSamples(5);
    ASSERT_TRUE(evaluateLatency(20, dropped));
    EXPECT_EQ(player.latency.dropsWhileRaising, 0);
    fillSamples(8);
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(evaluateLatency(21, dropped += 5));
    EXPECT_FALSE(evaluateLatency(22, dropped += 5));
    EXPECT_EQ(player.latency.lastAdjustCheck, 22);
}

TEST_F(LatencyControllerTest, VerboseLines)
{
    player.config.verbose = true;
    player.audio.present = true;
    CapturedOutput stdoutCapture;
    updateLatency();
    EXPECT_EQ(stdoutCapture.finish(),
              "maxEthernetDiff:0.000000 etherDelay:0.000000 internalJitter:2 maxPTSDTSdiff:2\n"
              "\nMax VIDEO latency is: 5 frame(s)\n"
              "Max AUDIO latency is: 3 frame(s)\n");

    player.jitter.ethernetJitter = 80000;
    ageLastUpdate(2000000);
    stdoutCapture.start();
    updateLatency();
    EXPECT_EQ(stdoutCapture.finish(),
              "maxEthernetDiff:2.000000 etherDelay:1.700000 internalJitter:2 maxPTSDTSdiff:2\n"
              "\nMax VIDEO latency is: 7 frame(s)\n"
              "Max AUDIO latency is: 5 frame(s)\n");

    player.jitter.ethernetJitter = 4000000;
    ageLastUpdate(30000000);
    player.latency.lastUpdate = 0;
    stdoutCapture.start();
    updateLatency();
    EXPECT_EQ(stdoutCapture.finish(),
              "maxEthernetDiff:100.000000 etherDelay:50.000000 internalJitter:2 maxPTSDTSdiff:2\n"
              "Latency target of 55 frame(s) capped to 50 frame(s)\n"
              "Latency target of 53 frame(s) capped to 50 frame(s)\n"
              "\nMax VIDEO latency is: 50 frame(s)\n"
              "Max AUDIO latency is: 50 frame(s)\n");

    player.latency.videoLatency = 6;
    player.latency.audioLatency = 4;
    player.latency.lateCover = 0;  // measured, with no jitter on top
    player.latency.jitterFrames = 0;
    audioWindow(10, 6);
    stdoutCapture.start();
    evaluateLatency(1, 4);
    EXPECT_EQ(stdoutCapture.finish(),
              "Average latency: 16    LastFramesDropped:0    FramesDropped:4\n"
              ">>> Adjusting due to too high latency: adjustAudio=-3 adjustVideo=0\n"
              "Steering the audio lead over the display 6.0 toward 4.0 frame(s); pictures held 16.0, latency heading "
              "for 14.0 frame(s), the stream's video lead 10.0\n");

    player.audio.present = false;
    player.latency.adjustAudio = 0;
    fillSamples(6);
    player.latency.samples[0] = -4;
    player.latency.dropEvents = 2;
    stdoutCapture.start();
    evaluateLatency(2, 5);
    evaluateLatency(3, 6);
    EXPECT_EQ(stdoutCapture.finish(),
              "Average latency: 5    LastFramesDropped:4    FramesDropped:5\n"
              "Steering the pictures held 5.9 toward 6.0 frame(s); pictures held 5.9, latency heading for 6.0 "
              "frame(s), the stream's video lead 0.0\n"
              "Average latency: 5    LastFramesDropped:5    FramesDropped:6\n"
              ">>> Adjusting due to frame drop: adjustAudio=0 adjustVideo=2\n"
              "Steering the pictures held 5.9 toward 6.0 frame(s); pictures held 5.9, latency heading for 6.0 "
              "frame(s), the stream's video lead 0.0\n");
}

TEST_F(LatencyControllerTest, OpenDecoderIsAskedForThePicturesShownAndDropped)
{
    setenv("ZENDRO_PARAMS", "/nonexistent", 1);
    unsetenv("ZENDRO_DECODER_FAULT");
    CapturedOutput stdoutCapture;
    player.decoder.handle = initDecoder(true, true, 50);
    stdoutCapture.finish();
    ASSERT_NE(player.decoder.handle, nullptr);

    player.shared.pictureCount = 7;
    ruaClearTrace();
    ASSERT_TRUE(updateLatency());
    std::vector<RuaCall> trace = ruaTrace();
    RUA_ReleaseDevice(player.decoder.handle);
    player.decoder.handle = nullptr;

    ASSERT_EQ(trace.size(), 2u) << "two queries per sample";
    for (const RuaCall& call : trace) {
        EXPECT_EQ(call.operation, "GET_PROPERTY");
        EXPECT_EQ(call.set, 7u);
        EXPECT_EQ(call.size, 4u);
    }
    EXPECT_EQ(trace[0].id, 45u);
    EXPECT_EQ(trace[1].id, 24u);
    EXPECT_EQ(player.latency.samples[0], 7) << "nothing shown yet: every picture written is held";
}

}  // namespace
