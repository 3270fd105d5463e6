// The real players against the simulators' network faults: jitter, one long
// silence during the analysis, a delay that grows for good, audio that ends
// early and RTP audio on another timestamp base. Each ends in playback (or, where it says, a
// defined exit) within a bounded time, with its line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"

namespace {

const int START_MS = 40000;
const int EXIT_MS = 20000;

// The first number after `prefix` in text, or -1.
double numberAfter(const std::string& text, const std::string& prefix)
{
    size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : atof(text.c_str() + at + prefix.size());
}

class LatencyEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!enterPrivateNetwork(&reason))
            GTEST_SKIP() << "no private network namespace: " << reason;
    }
};

TEST_F(LatencyEndToEndTest, JitterOf100MsRaisesTheTargetsAndPlaybackHolds)
{
    PlayerRun unicast("jitter-unicast", 30);
    PlayerRun multicast("jitter-multicast", 30);
    unicast.startUnicast(mediaPath("pal.mpg"), {"--jitter", "100", "--seed", "5"});
    multicast.startMulticast(mediaPath("pal.mpg"), {"--jitter", "100", "--seed", "5"});
    for (PlayerRun* run : {&unicast, &multicast}) {
        SCOPED_TRACE(run->name);
        ASSERT_TRUE(run->waitPeriods(2, START_MS + 60000)) << run->out();
        EXPECT_EQ(run->stop(EXIT_MS), 31);
        std::string out = run->out();
        // The analysis lasts about a second, a few draws of the delay.
        EXPECT_GE(numberAfter(out, "Measured ethernet jitter is "), 50000) << "the jitter is measured";
        double etherDelay = numberAfter(out, "etherDelay:");
        EXPECT_GE(etherDelay, 0.95);
        EXPECT_EQ(numberAfter(out, "Max VIDEO latency is: "), int(etherDelay + 2 + 2 + 1.5)) << "the targets cover it";
        EXPECT_EQ(numberAfter(out, "Max AUDIO latency is: "), int(etherDelay + 2 + 1.5));
        DecoderPeriod second = run->periods()[1];
        EXPECT_LE(second.dropped, 1);
        EXPECT_EQ(second.underflows, 0);
        EXPECT_GT(second.shown, 700);
    }
}

TEST_F(LatencyEndToEndTest, FourSecondSilenceDuringTheAnalysisCapsTheTargetsAndPlays)
{
    PlayerRun run("gap", 5);
    // The analysis ends 0.3 s after the first arrival at the soonest: the gap falls into it.
    run.startUnicast(mediaPath("pal.mpg"), {"--gap-at", "0.1", "--gap", "4000"});
    ASSERT_TRUE(waitForText(run.player.stdoutPath, "We are GO!", START_MS)) << run.out();
    ASSERT_TRUE(run.waitPeriods(2, 30000)) << run.out();
    EXPECT_EQ(run.stop(EXIT_MS), 31);
    std::string out = run.out();
    EXPECT_GE(numberAfter(out, "Measured ethernet jitter is "), 3500000) << out;
    EXPECT_NE(out.find("capped to 50 frame(s)\n"), std::string::npos) << out;
    EXPECT_EQ(numberAfter(out, "Max VIDEO latency is: "), 50);
    EXPECT_GT(run.periods()[1].shown, 100) << "pictures are shown";
}

// A route that grows 0.8 s longer for good 3 s into playback: the audio
// comes later than the clock it started for the rest of the run (a static
// scene, whose audio leads little). The sound comes back within seconds and
// stays on: the audio takes the clock, the pictures wait for it once, and the
// controller raises the audio lead it finds behind the display instead of
// taking it for no audio at all.
TEST_F(LatencyEndToEndTest, ADelayThatGrowsForGoodKeepsTheSoundOn)
{
    PlayerRun run("delay-step", 10);
    run.startUnicast(mediaPath("matrix/static-4M-default.mpg"), {"--gap-at", "3", "--gap", "800", "--gap-kept"});
    ASSERT_TRUE(run.waitPeriods(3, START_MS + 30000)) << run.out();
    EXPECT_EQ(run.stop(EXIT_MS), 31);
    std::string summary = readFile(run.dir + "/summary.txt");
    long played = summaryFigure(summary, "audio frames played");
    long skipped = summaryFigure(summary, "audio frames skipped");
    EXPECT_GT(played, 10 * skipped) << summary;
    std::vector<DecoderPeriod> periods = run.periods();
    EXPECT_EQ(periods[2].underflows, 0) << summary;
    EXPECT_LE(periods[2].dropped, 1) << summary;
}

// Eight seconds of picture with one second of tone: the audio ends long
// before the video and comes back at every loop of the simulator (its clock
// jumps by 7 s then, within what the demultiplexer takes as a step).
std::string streamWithShortAudio(const std::string& dir)
{
    std::string path = dir + "/short-audio.mpg";
    std::string err;
    int code = runProcess({findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                           "testsrc2=size=352x288:rate=25", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=48000:duration=1", "-t", "8", "-c:v", "mpeg2video", "-b:v",
                           "2M", "-g", "12", "-bf", "2", "-c:a", "mp2", "-b:a", "192k", "-f", "vob", path},
                          {}, 120000, nullptr, &err);
    EXPECT_EQ(code, 0) << err;
    return path;
}

TEST_F(LatencyEndToEndTest, AudioThatEndsEarlyLeavesTheVideoAloneUntilItComesBack)
{
    PlayerRun run("short-audio", 5);
    std::string media = streamWithShortAudio(run.dir);
    run.startUnicast(media);
    ASSERT_TRUE(waitForText(run.player.stdoutPath, "We are GO!", START_MS)) << run.out();
    // The player starts within the second of tone; the audio then ends.
    EXPECT_TRUE(waitForText(run.player.stdoutPath,
                            "s behind the video's (the audio ended or has another timestamp base): playing video alone\n",
                            15000))
        << run.out();
    EXPECT_TRUE(waitForText(run.player.stdoutPath, "Audio clock lines up with the video's again: playing audio\n",
                            40000))
        << "the next loop brings the audio back\n" << run.out();
    EXPECT_EQ(run.stop(EXIT_MS), 31);
}

// Audio on a timestamp base of its own, without sender reports: after the
// wait for reports the audio is lined up with the video by arrival and plays,
// with the sound on throughout and the latency of a stream on one base (the
// video of the wait is not buffered: held for good, it read 0.55 s).
TEST_F(LatencyEndToEndTest, RtpAudioOnAnotherTimestampBaseIsLinedUpByArrival)
{
    const double SHARED_BASE_HELD_MS = 400;  // about 230 ms on one base
    for (const char* offset : {"-900000", "900000"}) {
        SCOPED_TRACE(offset);
        PlayerRun run("audio-base", 5);
        // Timestamps far from the 32-bit wrap, so that the offset reads as it is.
        run.startMulticast(mediaPath("pal.mpg"), {"--timestamp-start", "1000000000", "--audio-offset", offset});
        ASSERT_TRUE(waitForText(run.player.stdoutPath, "We are GO!", START_MS)) << run.out();
        ASSERT_TRUE(run.waitPeriods(4, 40000)) << run.out();
        EXPECT_EQ(run.stop(EXIT_MS), 31);
        std::string out = run.out();
        EXPECT_NE(out.find("audio lined up with the video by arrival"), std::string::npos) << out;
        EXPECT_EQ(out.find("playing video alone"), std::string::npos) << out;
        std::string summary = readFile(run.dir + "/summary.txt");
        EXPECT_GT(summaryFigure(summary, "audio frames played"), 400) << "the sound plays\n" << summary;
        // Once the start's surplus is lowered.
        DecoderPeriod fourth = run.periods()[3];
        EXPECT_GT(fourth.shown, 100);
        EXPECT_LE(fourth.dropped, 1);
        EXPECT_LT(fourth.heldMs, SHARED_BASE_HELD_MS);
    }
}

}  // namespace
