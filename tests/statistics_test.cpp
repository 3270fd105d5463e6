// Playback statistics: the tick schedule in picture-advancing chunks, the
// published rates and the verbose line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "CapturedOutput.h"
#include "PlayerState.h"
#include "Process.h"
#include "Statistics.h"
#include "libcommon.h"

namespace {

// Drives statisticsStep() one step at a time on the global player state, without waiting for real
// time. Tests bring the counter to 0 with stepsToNextTick(), backdate the last report with
// ageLastReport(), take one more step as the tick, and read what it published from the status
// folder.
class StatisticsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp is also called directly from a loop below, so each case gets an empty folder and a
        // freshly reset state.
        statusDir = makeTempDir("stats");
        setenv("ZENDRO_STATUS_DIR", statusDir.c_str(), 1);
        resetPlayerState();
        // The frame period is in microseconds: 40000 is 40 ms, or 25 frames per second.
        player.analysis.framePeriod = 40000;
        // The id names the subfolder that statusValue() reads.
        player.config.statusId = 7;
        player.shared.phase = PHASE_PLAYING;
    }

    std::string statusValue(const std::string& key) { return readFile(statusDir + "/7/" + key); }

    // Steps until the counter is back at 0, i.e. the next step ticks.
    static int stepsToNextTick()
    {
        // At least one step is taken, so a call made while the counter is already 0 runs through a
        // whole period. The cap ends the loop if the counter never returns to 0.
        int steps = 0;
        do {
            statisticsStep();
            ++steps;
        } while (player.stats.reportCounter != 0 && steps < 100000);
        return steps;
    }

    // Makes the coming tick see `usec` since the last report.
    static void ageLastReport(int64_t usec) { player.stats.lastReportTime = gettimeusec() - usec; }

    std::string statusDir;
};

TEST_F(StatisticsTest, FirstTickPublishesNothingAndStartsTheClock)
{
    addReceivedBytes(1000);
    statisticsStep();
    EXPECT_NE(player.stats.startTime, 0);
    EXPECT_EQ(player.stats.lastReportTime, player.stats.startTime);
    EXPECT_EQ(player.stats.reportCounter, 1);
    EXPECT_EQ(statusValue("BitRate"), "");
    EXPECT_EQ(statusValue("FrameRate"), "");
}

TEST_F(StatisticsTest, ReportPeriodFollowsTheFramePeriod)
{
    const struct {
        double framePeriod;
        int32_t reportInterval;
        // The expected count is the interval in ms divided by the frame period in whole ms,
        // rounded down and at least 1: 33366.7 gives 33, and 30000 / 33 gives 909.
        int expectedSteps;
    } cases[] = {
        {40000, 30000, 750},
        {33366.7, 30000, 909},  // 29.97 frames per second: 33 ms
        {40000, 1000, 25},
        {40000, 10, 1},  // an interval shorter than a frame ticks on every step
        // Frame periods without whole milliseconds keep the period in force.
        {999.9, 30000, 40},
        {0, 30000, 40},
        {-40000, 30000, 40},
        {std::numeric_limits<double>::infinity(), 30000, 40},
        {std::numeric_limits<double>::quiet_NaN(), 30000, 40},
    };
    for (const auto& c : cases) {
        SetUp();
        player.analysis.framePeriod = c.framePeriod;
        player.config.reportInterval = c.reportInterval;
        // The counter starts at 0, so the first of these 40 steps is itself the first tick. It
        // leaves the starting period of 40 in force, whatever the case sets.
        ASSERT_EQ(stepsToNextTick(), 40) << "the first report comes 40 steps after the first tick";
        ageLastReport(1000000);
        EXPECT_EQ(stepsToNextTick(), c.expectedSteps) << "frame period " << c.framePeriod;
        ageLastReport(1000000);
        EXPECT_EQ(stepsToNextTick(), c.expectedSteps) << "frame period " << c.framePeriod;
    }
}

TEST_F(StatisticsTest, PublishesBitRateInUnitsOf1024BitsPerSecond)
{
    statisticsStep();
    // One step is already taken, so 39 complete the first period of 40.
    ASSERT_EQ(stepsToNextTick(), 39);
    // 5 000 000 bits per second over 10 s.
    addReceivedBytes(4294967295u);
    addReceivedBytes(6250001u);  // the count wraps at 2^32: 6 250 000 bytes
    // Set right before the tick, because the rate is rounded down: 5000000 / 1024 is 4882.8, and
    // under 2 ms of extra elapsed time would already give 4881.
    ageLastReport(10000000);
    statisticsStep();
    EXPECT_EQ(statusValue("BitRate"), std::to_string(5000000 / 1024));
    EXPECT_EQ(statusValue("FrameRate"), "0");

    // The counters start again from the report.
    ageLastReport(10000000);
    addReceivedBytes(1280500);  // 1 024 400 bits per second
    stepsToNextTick();
    statisticsStep();
    EXPECT_EQ(statusValue("BitRate"), "1000");
}

TEST_F(StatisticsTest, TickWithoutElapsedTimePublishesNothingAndResetsNothing)
{
    statisticsStep();
    stepsToNextTick();
    addReceivedBytes(41000);
    // A last report in the future makes the elapsed time negative.
    player.stats.lastReportTime = gettimeusec() + 60000000;  // the clock stepped back
    statisticsStep();
    EXPECT_EQ(statusValue("BitRate"), "");
    ageLastReport(10000000);
    stepsToNextTick();
    statisticsStep();
    // 41000 bytes over 10 s are 32800 bits per second, and 32800 / 1024 rounds down to 32.
    EXPECT_EQ(statusValue("BitRate"), "32") << "the bytes of the skipped report still count";
}

TEST_F(StatisticsTest, VerboseLineOfTheFirstTickShowsRatesAsZero)
{
    player.config.verbose = true;
    player.shared.pictureCount = 12;
    player.audio.framePosition = 10;
    // This is 2^33 - 1, the largest 33-bit timestamp. The videoPTS below lies 3600 past it and
    // audioPTS is negative, so the line has to print signed 64-bit values.
    player.demux.lastRawVideoPTS = 8589934591LL;
    player.demux.lastRawAudioPTS = 3600;
    player.demux.videoPTS = 8589938191LL;
    player.demux.audioPTS = -1800;
    CapturedOutput stdoutCapture;
    statisticsStep();
    EXPECT_EQ(stdoutCapture.finish(),
              "0(0)/(V:12 A:10) FIFO(0/0) (Vd:12 Ad:10 Vd-Ad:2 VF:0 AF:0) IFPS:0 OFPS:0 "
              "rVPTS:8589934591 rAPTS:3600 VPTS:8589938191 APTS:-1800\n");
}

TEST_F(StatisticsTest, VerboseLineRatesOverTheWholeRun)
{
    player.config.verbose = true;
    statisticsStep();
    stepsToNextTick();
    // The rate covers the time since startTime: 250 pictures in 10 s print as IFPS:25.
    player.stats.startTime = gettimeusec() - 10000000;
    player.shared.pictureCount = 250;
    player.audio.framePosition = 260;
    CapturedOutput stdoutCapture;
    statisticsStep();
    std::string line = stdoutCapture.finish();
    EXPECT_NE(line.find("(V:250 A:260) FIFO(0/0) (Vd:250 Ad:260 Vd-Ad:-10 VF:0 AF:0) IFPS:25 OFPS:0 "),
              std::string::npos)
        << line;
}

}  // namespace
