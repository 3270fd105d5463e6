// The end of prebuffering and the audio gate: every way prebuffering ends,
// with its line, and audio left out while its clock is far from the video's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AudioGate.h"
#include "CapturedOutput.h"
#include "JitterMeter.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "Prebuffering.h"
#include "libcommon.h"

namespace {

const int64_t SECOND = CLOCK_HZ;

class PrebufferingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        setRunning(1);
        player.latency.videoLatency = 5;
        player.latency.audioLatency = 3;
        player.demux.firstVideoPTS = false;
        player.demux.videoPTS = 100 * SECOND;
        player.shared.streamSynced = true;
    }
    void TearDown() override { setRunning(0); }

    // Audio whose newest frame is `offset` ticks from the video clock.
    static void audioAt(int64_t offset)
    {
        player.audio.present = true;
        player.demux.firstAudioPTS = false;
        player.demux.audioPTS = player.demux.videoPTS + offset;
    }

    static PrebufferOutcome outcome(std::string* out)
    {
        CapturedOutput stdoutCapture;
        PrebufferOutcome result = prebufferOutcome();
        *out = stdoutCapture.finish();
        return result;
    }
};

struct ReadyCase {
    const char* what;
    int32_t pictures;
    bool audio;
    int64_t audioOffset;
    int32_t audioPosition;
    PrebufferOutcome expected;
    const char* line;  // "" for none
};

TEST_F(PrebufferingTest, EndsWhenTheTargetsAreReachedOrTheAudioCannotStart)
{
    const ReadyCase cases[] = {
        {"too few pictures", 5, false, 0, 0, PREBUFFER_WAIT, ""},
        {"no audio", 6, false, 0, 0, PREBUFFER_DONE, "No audio in the stream: playing video alone\n"},
        // The audio starts the clock: two frames beyond its target of 3.
        {"audio ready", 6, true, -SECOND / 2, 6, PREBUFFER_DONE, ""},
        {"audio not ready yet", 6, true, -SECOND / 2, 5, PREBUFFER_WAIT, ""},
        {"audio 10 s behind", 6, true, -10 * SECOND, -240, PREBUFFER_DONE,
         "Audio clock 10.0 s behind the video's (the audio ended or has another timestamp base): playing video "
         "alone\nVideo ready, audio cannot start: playing video alone\n"},
        {"audio 10 s ahead", 6, true, 10 * SECOND, 260, PREBUFFER_DONE,
         "Audio clock 10.0 s ahead of the video's (another timestamp base): playing video alone\n"
         "Video ready, audio cannot start: playing video alone\n"},
    };
    for (const ReadyCase& c : cases) {
        SetUp();
        player.shared.pictureCount = c.pictures;
        if (c.audio)
            audioAt(c.audioOffset);
        player.audio.framePosition = c.audioPosition;
        std::string out;
        EXPECT_EQ(outcome(&out), c.expected) << c.what;
        EXPECT_EQ(out, c.line) << c.what;
    }
}

// In a program stream the display does not start ahead of the stream's own
// clock: the newest pack's SCR must have passed the first picture's time by
// a frame and a half (60 ms at 25 fps; no jitter here). An SCR more than 2 s
// behind is no clock the stream is sent by.
TEST_F(PrebufferingTest, AProgramStreamWaitsForItsClockToPassTheFirstPicture)
{
    const struct {
        const char* what;
        int64_t firstPicture;         // its PTS
        int64_t scrFromFirstPicture;  // ticks
        PrebufferOutcome expected;
    } cases[] = {
        {"SCR 0.1 s behind", 100 * SECOND, -SECOND / 10, PREBUFFER_WAIT},
        {"SCR 50 ms on", 100 * SECOND, SECOND / 20, PREBUFFER_WAIT},
        {"SCR 60 ms on", 100 * SECOND, SECOND * 6 / 100, PREBUFFER_DONE},
        {"SCR 0.5 s on, across the wrap", PROGRAM_STREAM_RANGE - SECOND / 4, SECOND / 2, PREBUFFER_DONE},
        {"SCR 3 s behind", 100 * SECOND, -3 * SECOND, PREBUFFER_DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        player.shared.pictureCount = 6;
        player.shared.syncPTS = c.firstPicture;
        StreamClockTrack& packs = player.jitter.streamClocks[STREAM_CLOCK_PACKS];
        packs.started = true;
        packs.lastRaw = (c.firstPicture + c.scrFromFirstPicture) & (PROGRAM_STREAM_RANGE - 1);
        std::string out;
        EXPECT_EQ(outcome(&out), c.expected);
    }
}

TEST_F(PrebufferingTest, EndsBeforeARingCouldBlockTheInputThread)
{
    player.shared.pictureCount = 2;
    audioAt(0);
    std::vector<unsigned char> bytes(VIDEO_BUFFER_BYTES - 262144, 0);
    std::string out;
    ASSERT_EQ(player.shared.videoBuffer->writeBlock(bytes.data(), unsigned(bytes.size())), int(bytes.size()));
    EXPECT_EQ(outcome(&out), PREBUFFER_WAIT) << "a whole chunk still fits";
    ASSERT_EQ(player.shared.videoBuffer->writeBlock(bytes.data(), 1), 1);
    EXPECT_EQ(outcome(&out), PREBUFFER_DONE);
    EXPECT_EQ(out, "Prebuffering ended (buffers full): starting with 2 picture(s), video target 5\n");

    SetUp();
    player.shared.pictureCount = 2;
    const int fill = AUDIO_BUFFER_BYTES - 262143;
    ASSERT_EQ(player.shared.audioBuffer->writeBlock(bytes.data(), fill), fill);
    EXPECT_EQ(outcome(&out), PREBUFFER_DONE) << "the audio ring too";
}

TEST_F(PrebufferingTest, EndsAfterFiveSecondsWithAPictureOrStopsWithout)
{
    std::string out;
    player.shared.streamSynced = false;
    EXPECT_EQ(outcome(&out), PREBUFFER_WAIT);
    EXPECT_EQ(player.prebuffer.start, 0) << "the time counts from the sync point";
    player.shared.streamSynced = true;
    EXPECT_EQ(outcome(&out), PREBUFFER_WAIT);
    player.prebuffer.start = gettimeusec() - 4900000;
    EXPECT_EQ(outcome(&out), PREBUFFER_WAIT);
    player.prebuffer.start = gettimeusec() - 5000001;
    EXPECT_EQ(outcome(&out), PREBUFFER_FAILED);
    EXPECT_EQ(out, "Prebuffering ended (time limit of 5 s) without a picture, bailing out\n");
    player.shared.pictureCount = 1;
    EXPECT_EQ(outcome(&out), PREBUFFER_DONE);
    EXPECT_EQ(out, "Prebuffering ended (time limit of 5 s): starting with 1 picture(s), video target 5\n");
}

TEST_F(PrebufferingTest, AudioGateClosesOutsideItsLimitsAndOpensWellInside)
{
    struct Step {
        double seconds;
        bool open;
    } steps[] = {
        {-0.5, true}, {-1.0, true}, {-1.01, false}, {-0.8, false}, {-0.75, true},
        {0.5, true},  {0.51, false}, {0.4, false},  {0.375, true}, {-30, false},
    };
    audioAt(0);
    for (const Step& step : steps) {
        player.demux.audioPTS = player.demux.videoPTS + int64_t(step.seconds * SECOND);
        player.audio.fill = 100;
        player.latency.adjustAudio = -2;
        bool wasOpen = !player.audio.suspended;
        CapturedOutput stdoutCapture;
        EXPECT_EQ(updateAudioGate(), step.open) << step.seconds << " s";
        stdoutCapture.finish();
        EXPECT_EQ(player.audio.suspended, !step.open);
        if (!wasOpen && step.open) {
            EXPECT_EQ(player.audio.fill, 0u) << "bytes held from before are dropped";
        }
        if (wasOpen && !step.open) {
            EXPECT_EQ(player.latency.adjustAudio, 0) << "adjustments waiting for the audio are dropped";
        }
    }

    SetUp();
    player.demux.audioPTS = 0;
    EXPECT_TRUE(updateAudioGate()) << "no judgement before the audio is there";
}

// A sender that stamps only some pictures leaves the video's last timestamp
// up to a second behind its newest picture: the gate measures the audio
// against where the pictures stand (the last stamped one and the pictures
// after it), never against less than the last timestamp.
TEST_F(PrebufferingTest, AudioGateMeasuresFromTheNewestPicture)
{
    audioAt(0);
    player.analysis.frameRate = 25;
    player.analysis.videoPositionKnown = true;
    player.analysis.videoPositionPTS = player.demux.videoPTS;
    player.analysis.videoFramePosition = 100;
    const struct {
        int32_t pictures;        // after the last stamped one
        double audioAheadOfPTS;  // seconds ahead of the last timestamp
        bool open;
    } cases[] = {
        {0, 0.6, false},   // nothing after the stamped picture: 0.6 s ahead
        {20, 0.9, true},   // 0.8 s of pictures since: 0.1 s ahead
        {20, 1.4, false},  // 0.6 s ahead of the newest picture
        {0, -0.9, true},   // behind, within its limit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pictures << " pictures, " << c.audioAheadOfPTS << " s");
        player.audio.suspended = false;
        player.shared.pictureCount = player.analysis.videoFramePosition + c.pictures;
        player.demux.audioPTS = player.demux.videoPTS + int64_t(c.audioAheadOfPTS * SECOND);
        CapturedOutput stdoutCapture;
        EXPECT_EQ(updateAudioGate(), c.open);
        stdoutCapture.finish();
    }
}

}  // namespace
