// The jitter meter against a test clock: gaps, windows and publishing.
#include <gtest/gtest.h>

#include "JitterMeter.h"
#include "PlayerState.h"

namespace {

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
    void SetUp() override
    {
        resetPlayerState();
        setJitterClock(fakeClock);
        fakeNow = T0;
    }
    void TearDown() override { setJitterClock(nullptr); }

    void arriveAt(int64_t t)
    {
        fakeNow = t;
        measureArrivalJitter();
    }
};

TEST_F(JitterMeterTest, FirstCallStartsTheWindowWithAZeroGap)
{
    player.ethernetJitter = 12345;
    arriveAt(T0);
    EXPECT_EQ(player.lastArrival, T0);
    EXPECT_EQ(player.jitterWindowStart, T0);
    EXPECT_EQ(player.jitterMaxGap, 0);
    EXPECT_EQ(player.ethernetJitter, 0);
}

TEST_F(JitterMeterTest, AnalysisPublishesTheRunningMaximumAtTheArrivalThatEndsTheGap)
{
    int64_t t = T0;
    for (int i = 0; i < 20; ++i, t += 10 * MS)
        arriveAt(t);
    EXPECT_EQ(player.ethernetJitter, 10 * MS);
    t += 240 * MS;  // 250 ms since the previous arrival
    arriveAt(t);
    EXPECT_EQ(player.ethernetJitter, 250 * MS);
    for (int i = 0; i < 20; ++i) {
        t += 10 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.ethernetJitter, 250 * MS);
    EXPECT_EQ(player.jitterMaxGap, 250 * MS);
}

TEST_F(JitterMeterTest, WindowClosesAtSixtySecondsNotOneMicrosecondEarlier)
{
    struct Case {
        int64_t age;
        bool closes;
    } cases[] = {{59999999, false}, {60000000, true}, {60000001, true}};
    for (const Case& c : cases) {
        SetUp();
        player.playerPhase = PHASE_PREBUFFERING;
        arriveAt(T0);
        arriveAt(T0 + 30 * SECOND);  // a 30 s gap inside the window
        arriveAt(T0 + c.age);
        int64_t closingGap = c.age - 30 * SECOND;
        SCOPED_TRACE(c.age);
        if (c.closes) {
            EXPECT_EQ(player.ethernetJitter, closingGap);  // the closing gap still counts
            EXPECT_EQ(player.jitterMaxGap, 0);
            EXPECT_EQ(player.jitterWindowStart, T0 + c.age);
        } else {
            EXPECT_EQ(player.ethernetJitter, 0);
            EXPECT_EQ(player.jitterMaxGap, 30 * SECOND);
            EXPECT_EQ(player.jitterWindowStart, T0);
        }
        EXPECT_EQ(player.lastArrival, T0 + c.age);
    }
}

TEST_F(JitterMeterTest, LongPauseIsRecordedAndPublishedAtOnce)
{
    player.playerPhase = PHASE_PLAYING;
    arriveAt(T0);
    arriveAt(T0 + 10 * MS);
    arriveAt(T0 + 10 * MS + 90 * SECOND);
    EXPECT_EQ(player.ethernetJitter, 90 * SECOND);
    EXPECT_EQ(player.jitterMaxGap, 0);
    EXPECT_EQ(player.jitterWindowStart, T0 + 10 * MS + 90 * SECOND);
}

TEST_F(JitterMeterTest, AfterAnalysisALargerGapWaitsForTheWindowToClose)
{
    int64_t t = T0;
    for (int i = 0; i < 10; ++i, t += 40 * MS)
        arriveAt(t);
    EXPECT_EQ(player.ethernetJitter, 40 * MS);
    player.playerPhase = PHASE_PREBUFFERING;
    t += 460 * MS;  // a 500 ms gap
    arriveAt(t);
    EXPECT_EQ(player.jitterMaxGap, 500 * MS);
    EXPECT_EQ(player.ethernetJitter, 40 * MS);
    while (t - T0 <= 60 * SECOND) {
        t += 40 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.ethernetJitter, 500 * MS);
    // The next window had only 40 ms gaps: that is what it publishes.
    int64_t windowStart = player.jitterWindowStart;
    while (t - windowStart <= 60 * SECOND) {
        t += 40 * MS;
        arriveAt(t);
    }
    EXPECT_EQ(player.ethernetJitter, 40 * MS);
}

TEST_F(JitterMeterTest, ClockSteppingBackKeepsTheMaximumAndTheWindowOpen)
{
    arriveAt(T0);
    arriveAt(T0 + 20 * MS);
    arriveAt(T0 - 5 * SECOND);  // wall clock set back
    EXPECT_EQ(player.jitterMaxGap, 20 * MS);
    EXPECT_EQ(player.ethernetJitter, 20 * MS);
    arriveAt(T0 + 59 * SECOND);  // window age still below 60 s
    EXPECT_EQ(player.jitterWindowStart, T0);
    arriveAt(T0 + 60 * SECOND);
    EXPECT_EQ(player.jitterWindowStart, T0 + 60 * SECOND);
}

TEST_F(JitterMeterTest, WithoutAReplacementTheTimeOfDayIsUsed)
{
    setJitterClock(nullptr);
    int64_t before = timeOfDayUsec();
    measureArrivalJitter();
    int64_t after = timeOfDayUsec();
    EXPECT_GE(player.lastArrival, before);
    EXPECT_LE(player.lastArrival, after);
}

}  // namespace
