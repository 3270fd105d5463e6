// Both variants play the ffmpeg-muxed pal.mpg with audio in real time for
// three minutes at once, in a private network namespace: zendro against
// encoder-sim, quillet against rtp-sender. The stand-in decoder writes the
// figures of each minute; the last one must show the latency held where the
// controller says it is heading, no audio underflow and at most one drop.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "PlayerRun.h"
#include "PrivateNetwork.h"

namespace {

const int MINUTE_SECONDS = 60;
const int MINUTES = 3;
const double FRAME_MS = 40;
// How far the held latency may wander from the heading before the settled
// controller steers it back.
const double SETTLED_DEPARTURE_FRAMES = 1.5;
// Each 20 s pass of pal.mpg holds 32 ms less audio than video, so at every
// loop of the simulators the audio clock jumps 32 ms and the decoder may
// drop the picture that is then late: up to three drops a minute that no
// player can avoid, beside the one the criterion allows.
const int LOOPS_PER_MINUTE = 3;
// Start-up (connection, analysis, prebuffering) on a loaded machine.
const int START_MS = 60000;

TEST(LongRun, BothVariantsHoldTheirLatencyForThreeMinutes)
{
    std::string reason;
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    PlayerRun unicast("unicast", MINUTE_SECONDS);
    PlayerRun multicast("multicast", MINUTE_SECONDS);
    unicast.startUnicast(mediaPath("pal.mpg"));
    multicast.startMulticast(mediaPath("pal.mpg"));

    // The stretch of standard output written during the last minute.
    size_t lastMinuteStart[2] = {0, 0};
    PlayerRun* runs[2] = {&unicast, &multicast};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(runs[i]->waitPeriods(MINUTES - 1, START_MS + (MINUTES - 1) * MINUTE_SECONDS * 1000))
            << runs[i]->name << ":\n" << runs[i]->out();
    }
    for (int i = 0; i < 2; ++i)
        lastMinuteStart[i] = runs[i]->out().size();
    for (int i = 0; i < 2; ++i) {
        PlayerRun& run = *runs[i];
        SCOPED_TRACE(run.name);
        ASSERT_TRUE(run.waitPeriods(MINUTES, 2 * MINUTE_SECONDS * 1000)) << run.out();
        EXPECT_EQ(run.stop(20000), 31) << "still playing at SIGINT\n" << run.out();

        DecoderPeriod last = run.periods()[MINUTES - 1];
        EXPECT_EQ(last.underflows, 0);
        EXPECT_LE(last.dropped, 1 + LOOPS_PER_MINUTE);
        EXPECT_GT(last.shown, 1400) << "about 25 pictures a second";

        ControllerFigures controller = run.controller(lastMinuteStart[i]);
        ASSERT_GE(controller.evaluations, 8) << "one evaluation every 4 s";
        // Once settled, the controller leaves a departure of up to 1.5 frames
        // alone (each step costs a picture); the lead estimate adds its noise.
        EXPECT_NEAR(controller.held, controller.heading, SETTLED_DEPARTURE_FRAMES + 0.25)
            << "pictures held against the heading";
        // The decoder counts from the feed, which comes once the whole
        // picture is in (up to a frame after the player counts it from its
        // header), and while its video FIFO is full a picture waits in the
        // player's ring before (it holds about 11 of pal.mpg's frames).
        double decoderFrames = last.heldMs / FRAME_MS;
        EXPECT_LE(decoderFrames, controller.heading + 1.0);
        if (&run == &multicast) {
            EXPECT_GE(decoderFrames, controller.heading - 2.0);
        }
    }
}

}  // namespace
