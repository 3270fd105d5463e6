// The jitter meter against a test clock: gaps, windows and publishing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "JitterMeter.h"
#include "Mpeg.h"
#include "PlayerState.h"

namespace {

// Shared by all the tests: arriveAt moves it, fakeClock reads it, so no time passes unless a test
// says so.
int64_t fakeNow = 0;

int64_t fakeClock()
{
    return fakeNow;
}

const int64_t T0 = 1700000000000000;  // an ordinary time of day, us
const int64_t MS = 1000;
const int64_t SECOND = 1000000;

class JitterMeterTest : public ::testing::Test {
protected:
    // Tests with several cases also call this themselves, so that no maximum, window or phase from
    // one case leaks into the next.
    void SetUp() override
    {
        resetPlayerState();
        setJitterClock(fakeClock);
        fakeNow = T0;
    }
    // Without this the installed clock would outlive the fixture, and code run later would read a
    // time that stands still.
    void TearDown() override { setJitterClock(nullptr); }

    // The time goes through jitterClockNow() rather than straight from t, so the installed clock
    // is exercised on every arrival.
    void arriveAt(int64_t t)
    {
        fakeNow = t;
        measureArrivalJitter(jitterClockNow());
    }
};

TEST_F(JitterMeterTest, FirstCallStartsTheWindowWithAZeroGap)
{
    // A stale value that the first arrival has to overwrite; starting from 0 would not show that
    // anything was published.
    player.jitter.ethernetJitter = 12345;
    arriveAt(T0);
    EXPECT_EQ(player.jitter.lastArrival, T0);
    EXPECT_EQ(player.jitter.windowStart, T0);
    EXPECT_EQ(player.jitter.maxGap, 0);
    EXPECT_EQ(player.jitter.ethernetJitter, 0);
}

TEST_F(JitterMeterTest, AnalysisPublishesTheRunningMaximumAtTheArrivalThatEndsTheGap)
{
    int64_t t = T0;
    for (int i = 0; i < 20; ++i, t += 10 * MS)
        arriveAt(t);
    EXPECT_EQ(player.jitter.ethernetJitter, 10 * MS);
    // The loop leaves t one step past its last arrival: that one came at T0 + 190 ms and t is T0 +
    // 200 ms, so adding 240 ms gives a gap of 250 ms.
    t += 240 * MS;  // 250 ms since the previous arrival
    arriveAt(t);
    EXPECT_EQ(player.jitter.ethernetJitter, 250 * MS);
    for (int i = 0; i < 20; ++i) {
        t += 10 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.jitter.ethernetJitter, 250 * MS);
    EXPECT_EQ(player.jitter.maxGap, 250 * MS);
}

TEST_F(JitterMeterTest, WindowClosesAtSixtySecondsNotOneMicrosecondEarlier)
{
    struct Case {
        int64_t age;
        bool closes;
    } cases[] = {{59999999, false}, {60000000, true}, {60000001, true}};
    for (const Case& c : cases) {
        SetUp();
        player.shared.phase = PHASE_PREBUFFERING;
        arriveAt(T0);
        arriveAt(T0 + 30 * SECOND);  // a 30 s gap inside the window
        arriveAt(T0 + c.age);
        // 29.999999 s, 30 s and 30.000001 s for the three ages. Where the window closes, this gap
        // is at least as long as the earlier 30 s one, so it is the window's maximum; in the first
        // case it is 1 us shorter and changes nothing.
        int64_t closingGap = c.age - 30 * SECOND;
        SCOPED_TRACE(c.age);
        if (c.closes) {
            EXPECT_EQ(player.jitter.ethernetJitter, closingGap);  // the closing gap still counts
            EXPECT_EQ(player.jitter.maxGap, 0);
            EXPECT_EQ(player.jitter.windowStart, T0 + c.age);
        } else {
            EXPECT_EQ(player.jitter.ethernetJitter, 30 * SECOND);  // a larger gap is published at once
            EXPECT_EQ(player.jitter.maxGap, 30 * SECOND);
            EXPECT_EQ(player.jitter.windowStart, T0);
        }
        EXPECT_EQ(player.jitter.lastArrival, T0 + c.age);
    }
}

TEST_F(JitterMeterTest, LongPauseIsRecordedAndPublishedAtOnce)
{
    player.shared.phase = PHASE_PLAYING;
    arriveAt(T0);
    arriveAt(T0 + 10 * MS);
    // This one arrival both brings the largest gap and finds the window older than 60 s, so the
    // gap is published, the maximum returns to 0 and a new window starts here.
    arriveAt(T0 + 10 * MS + 90 * SECOND);
    EXPECT_EQ(player.jitter.ethernetJitter, 90 * SECOND);
    EXPECT_EQ(player.jitter.maxGap, 0);
    EXPECT_EQ(player.jitter.windowStart, T0 + 10 * MS + 90 * SECOND);
}

TEST_F(JitterMeterTest, AfterAnalysisALargerGapIsPublishedAtOnceASmallerOneWithItsWindow)
{
    int64_t t = T0;
    for (int i = 0; i < 10; ++i, t += 40 * MS)
        arriveAt(t);
    EXPECT_EQ(player.jitter.ethernetJitter, 40 * MS);
    player.shared.phase = PHASE_PREBUFFERING;
    t += 460 * MS;  // a 500 ms gap
    arriveAt(t);
    EXPECT_EQ(player.jitter.maxGap, 500 * MS);
    EXPECT_EQ(player.jitter.ethernetJitter, 500 * MS);
    // Arrivals come at T0 + 860 ms plus multiples of 40 ms, so the window closes at T0 + 60.02 s,
    // still holding the 500 ms gap. That arrival also ends the loop.
    while (t - T0 <= 60 * SECOND) {
        t += 40 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.jitter.ethernetJitter, 500 * MS);
    // The next window had only 40 ms gaps: that is what it publishes.
    int64_t windowStart = player.jitter.windowStart;
    // windowStart is a copy taken before the loop. The meter's own field moves when the window
    // closes, so a condition reading it would never see more than 60 s and the loop would not end.
    while (t - windowStart <= 60 * SECOND) {
        t += 40 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.jitter.ethernetJitter, 40 * MS);
}

TEST_F(JitterMeterTest, ClockSteppingBackKeepsTheMaximumAndTheWindowOpen)
{
    arriveAt(T0);
    arriveAt(T0 + 20 * MS);
    // The gap is -5.02 s and the window's age -5 s; neither may lower the maximum or restart the
    // window.
    arriveAt(T0 - 5 * SECOND);  // wall clock set back
    EXPECT_EQ(player.jitter.maxGap, 20 * MS);
    EXPECT_EQ(player.jitter.ethernetJitter, 20 * MS);
    // The gap from the set-back arrival is 64 s, yet the window stays open, because its age counts
    // from T0 and not from the last arrival.
    arriveAt(T0 + 59 * SECOND);  // window age still below 60 s
    EXPECT_EQ(player.jitter.windowStart, T0);
    arriveAt(T0 + 60 * SECOND);
    EXPECT_EQ(player.jitter.windowStart, T0 + 60 * SECOND);
}

TEST_F(JitterMeterTest, WithoutAReplacementTheMonotonicClockIsUsed)
{
    setJitterClock(nullptr);
    // Real time cannot be predicted, so the arrival is bracketed between two readings of the clock
    // it should have used.
    int64_t before = gettimeusec();
    measureArrivalJitter(jitterClockNow());
    int64_t after = gettimeusec();
    EXPECT_GE(player.jitter.lastArrival, before);
    EXPECT_LE(player.jitter.lastArrival, after);
}

// Against the stream's clock: arrivals at ms after T0 with the stream time
// (ms) of the clock reference each brought.
struct ClockedArrival {
    int64_t atMs;
    // Transit is atMs minus streamMs. Only its changes count, so the two times need no common
    // zero.
    int64_t streamMs;
};

class StreamClockJitterTest : public JitterMeterTest {
protected:
    // The reference is noted before the arrival is measured, so that the measurement can take in
    // the reference this arrival brought. The modulo wraps ticks as the stream's own counter
    // would.
    void arriveWithClock(StreamClock clock, int64_t atMs, int64_t ticks, int64_t range, bool inOrder = false)
    {
        noteStreamClock(clock, ticks % range, range, inOrder);
        arriveAt(T0 + atMs * MS);
    }
    // The stream clock runs at 90 ticks per ms, so 40 ms of stream is 3600 ticks.
    void arrivePacks(const std::vector<ClockedArrival>& arrivals, int64_t startTicks = 1000000)
    {
        for (const ClockedArrival& a : arrivals)
            arriveWithClock(STREAM_CLOCK_PACKS, a.atMs, startTicks + a.streamMs * 90, PROGRAM_STREAM_RANGE);
    }
};

// A multiplexer's bursts: 300 ms of stream sent at once, then a pause. The
// gaps are large, the transit constant.
TEST_F(StreamClockJitterTest, BurstsOnTheStreamsOwnScheduleAreNoJitter)
{
    std::vector<ClockedArrival> arrivals;
    for (int64_t burst = 0; burst < 10; ++burst)
        for (int64_t pack = 0; pack < 5; ++pack)
            arrivals.push_back({burst * 400 + pack * 2, burst * 400 + pack * 2});
    arrivePacks(arrivals);
    // A burst's last pack comes at 8 ms and the next burst at 400 ms, a gap of 392 ms. Each pack's
    // arrival and stream times are equal, so the transit stays 0.
    EXPECT_GE(player.jitter.maxGap, 390 * MS);
    EXPECT_EQ(player.jitter.ethernetJitter, 0);
}

// Worked from the cases: transits of 0, 0, 100, 61, 40 spread over 100 ms; 0, -20, 0, 30 over 50
// ms; and a constant 100 ms has no spread, however late the stream is as a whole.
TEST_F(StreamClockJitterTest, TheSpreadOfTheTransitIsTheJitter)
{
    struct Case {
        const char* name;
        std::vector<ClockedArrival> arrivals;
        int64_t jitterMs;
    } cases[] = {
        {"one late pack", {{0, 0}, {40, 40}, {180, 80}, {181, 120}, {200, 160}}, 100},
        {"early then late", {{0, 0}, {20, 40}, {80, 80}, {150, 120}}, 50},
        {"late first", {{100, 0}, {140, 40}, {180, 80}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        arrivePacks(c.arrivals);
        EXPECT_EQ(player.jitter.ethernetJitter, c.jitterMs * MS);
    }
}

TEST_F(StreamClockJitterTest, TheProgramStreamClockWrapsWithoutAJump)
{
    // The first three packs lie 0, 3600 and 7200 ticks on, short of the 9000 left; the fourth, at
    // 10800, reads 1800 after the wrap.
    int64_t start = PROGRAM_STREAM_RANGE - 90 * 100;  // 100 ms before the wrap
    std::vector<ClockedArrival> arrivals;
    for (int64_t i = 0; i < 10; ++i)
        arrivals.push_back({i * 40, i * 40});
    arrivePacks(arrivals, start);
    EXPECT_EQ(player.jitter.ethernetJitter, 0);
}

TEST_F(StreamClockJitterTest, OnlyPicturesInDecodingOrderMeasureTheVideo)
{
    // I P B B P B B in decoding order, one picture each 40 ms, each sent at
    // its decoding time: the anchors' timestamps run 120 ms ahead.
    // The B pictures are found by their timestamps, or by the sender's word.
    const int64_t displayFrames[] = {2, 5, 3, 4, 8, 6, 7};
    for (bool senderSays : {false, true}) {
        SetUp();
        for (int64_t i = 0; i < 7; ++i) {
            // Frames 2, 5 and 8 are the anchors. Arrival slot minus display frame is -1 for each B
            // picture, but -2, -4 and -4 for the anchors, so measuring them too would show up to
            // 120 ms of false jitter.
            bool b = displayFrames[i] % 3 != 2;
            arriveWithClock(STREAM_CLOCK_VIDEO, i * 40, 900000 + displayFrames[i] * 3600, RTP_RANGE, senderSays && b);
        }
        EXPECT_EQ(player.jitter.ethernetJitter, 0) << senderSays;
    }
}

TEST_F(StreamClockJitterTest, WithoutBPicturesTheAnchorsMeasure)
{
    // The sixth picture comes at 230 ms instead of 200 ms. The longest gap is then 70 ms, so the
    // expected 30 ms can only come from the transit.
    for (int64_t i = 0; i < 10; ++i)
        arriveWithClock(STREAM_CLOCK_VIDEO, i * 40 + (i == 5 ? 30 : 0), 5000 + i * 3600, RTP_RANGE);
    EXPECT_EQ(player.jitter.ethernetJitter, 30 * MS);
}

TEST_F(StreamClockJitterTest, AudioAndVideoOnTheirOwnBasesEachMeasureTheirSpread)
{
    for (int64_t i = 0; i < 20; ++i) {
        arriveWithClock(STREAM_CLOCK_AUDIO, i * 24, 123456789 + i * 2160, RTP_RANGE);
        // The late picture arrives at 228 ms and the next audio at 192 ms, so the test clock also
        // steps back once. The two bases lie billions of ticks apart, so each clock needs a
        // transit of its own.
        arriveWithClock(STREAM_CLOCK_VIDEO, i * 24 + (i == 7 ? 60 : 0), 4000000000 + i * 2160, RTP_RANGE);
    }
    EXPECT_EQ(player.jitter.ethernetJitter, 60 * MS);
}

TEST_F(StreamClockJitterTest, AStrayTimestampIsPassedOverAndASustainedStepStartsAfresh)
{
    int64_t t = 0;
    // streamMs is copied before t advances, so audioAt(t) stamps the current slot. lateMs delays
    // the arrival but not the stamp.
    auto audioAt = [&](int64_t streamMs, int64_t lateMs = 0) {
        arriveWithClock(STREAM_CLOCK_AUDIO, t + lateMs, 90000 + streamMs * 90, RTP_RANGE);
        t += 24;
    };
    for (int i = 0; i < 10; ++i)
        audioAt(t, i == 3 ? 20 : 0);
    audioAt(t - 25000);  // one datagram stamped 25 s back
    for (int i = 0; i < 10; ++i)
        audioAt(t);
    EXPECT_EQ(player.jitter.ethernetJitter, 20 * MS);
    // The new stamps are ten minutes ahead but steady among themselves, so the fresh start leaves
    // no spread and drops the earlier 20 ms.
    for (int i = 0; i < 30; ++i)
        audioAt(t + 600000);  // the sender's clock jumped for good
    EXPECT_EQ(player.jitter.ethernetJitter, 0);
}

TEST_F(StreamClockJitterTest, AStreamWithoutClockReferencesFallsBackToTheGaps)
{
    CapturedOutput output;
    arriveAt(T0);
    arriveAt(T0 + 70 * MS);
    EXPECT_EQ(player.jitter.ethernetJitter, 70 * MS);
    reportJitterSource();
    EXPECT_NE(output.finish().find("No clock references in the stream"), std::string::npos);
}

TEST_F(StreamClockJitterTest, TheWindowPublishesTheSpreadAndStartsAfresh)
{
    player.shared.phase = PHASE_PLAYING;
    arrivePacks({{0, 0}, {140, 40}, {160, 80}});
    EXPECT_EQ(player.jitter.ethernetJitter, 100 * MS);  // a larger spread is published at once
    arrivePacks({{60001, 60000}});
    EXPECT_EQ(player.jitter.ethernetJitter, 100 * MS);
    // The first pair has a transit of 1 ms, the second 21 ms, and the second closes the window at
    // an age of 60.1 s. A result of 21 ms would mean that the first window's minimum of 0 had been
    // carried over.
    arrivePacks({{60041, 60040}, {120101, 120080}});
    EXPECT_EQ(player.jitter.ethernetJitter, 20 * MS) << "a smaller one when its window closes";
}

}  // namespace
