// quillet against RTP peers nobody here wrote (ffmpeg's RTP muxer, GStreamer
// with and without rtpbin) and against rtp-sender with RTCP and a stray
// timestamp, each for a minute inside a private network namespace. With
// rtp-sender on the flash-and-beep stream the decoder writes what it shows
// and plays, and each flash must be heard with its beep.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "LipSync.h"
#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"
#include "Process.h"

namespace {

const char* VIDEO_GROUP = "239.1.1.1";
const char* AUDIO_GROUP = "239.1.1.2";
const int RUN_SECONDS = 60;
const int SETTLE_SECONDS = 10;  // the analysis, the prebuffering and the first steering
const char* FLASH_STREAM = "matrix/flash-4M-default.mpg";
const double AUDIO_FRAME_MS = 24;  // rtp-sender's are exact: one audio frame
// The decoder shows pictures on its own 40-ms grid, so a flash is seen up to
// one picture after its beep once a step of the audio lead moved the clock.
const double ONE_PICTURE_MS = 40;

struct PeerCase {
    const char* name;
    const char* media;
    const char* sender;   // ffmpeg, gst-rtpbin, gst, rtp-sender
    const char* mapping;  // the line that says how the audio found its place
    std::vector<std::string> senderOptions;  // ffmpeg's go before its input
    double lipSyncMs = 0;  // flash-and-beep stream: the largest offset allowed; 0: not measured
};

std::vector<std::string> senderCommand(const PeerCase& c, const std::string& media)
{
    std::string v = std::string(VIDEO_GROUP), a = std::string(AUDIO_GROUP);
    std::string kind = c.sender;
    if (kind == "ffmpeg") {
        std::vector<std::string> argv = {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-re"};
        argv.insert(argv.end(), c.senderOptions.begin(), c.senderOptions.end());
        argv.insert(argv.end(), {"-i", media, "-map", "0:v", "-c", "copy", "-f", "rtp", "rtp://" + v + ":5000?ttl=0",
                                 "-map", "0:a", "-c", "copy", "-f", "rtp", "rtp://" + a + ":5002?ttl=0"});
        return argv;
    }
    if (kind == "rtp-sender") {
        std::vector<std::string> argv = {buildPath("rtp-sender")};
        argv.insert(argv.end(), c.senderOptions.begin(), c.senderOptions.end());
        argv.insert(argv.end(), {media, v, "5000", a, "5002"});
        return argv;
    }
    std::string video = "d. ! queue ! mpegvideoparse ! rtpmpvpay";
    std::string audio = "d. ! queue ! mpegaudioparse ! rtpmpapay";
    auto sink = [](const std::string& group, int port, bool rtcp) {
        return "udpsink host=" + group + " port=" + std::to_string(port) + " ttl-mc=0 auto-multicast=true" +
               (rtcp ? " sync=false async=false" : "");
    };
    std::string pipeline = "filesrc location=" + media + " ! mpegpsdemux name=d ";
    if (kind == "gst-rtpbin")
        pipeline += "rtpbin name=rb " + video + " ! rb.send_rtp_sink_0 rb.send_rtp_src_0 ! " + sink(v, 5000, false) +
                    " rb.send_rtcp_src_0 ! " + sink(v, 5001, true) + " " + audio +
                    " ! rb.send_rtp_sink_1 rb.send_rtp_src_1 ! " + sink(a, 5002, false) + " rb.send_rtcp_src_1 ! " +
                    sink(a, 5003, true);
    else
        pipeline += video + " ! " + sink(v, 5000, false) + " " + audio + " ! " + sink(a, 5002, false);
    std::vector<std::string> argv = {findProgram("gst-launch-1.0"), "-q"};
    std::string word;
    for (char ch : pipeline + " ") {
        if (ch != ' ') {
            word += ch;
        } else if (!word.empty()) {
            argv.push_back(word);
            word.clear();
        }
    }
    return argv;
}

class PeerTest : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override
    {
        std::string reason;
        if (!enterPrivateNetwork(&reason))
            GTEST_SKIP() << "no private network namespace: " << reason;
        ASSERT_FALSE(readFile(mediaPath(GetParam().media)).empty()) << "test streams missing: make media";
        dir = makeTempDir("peer");
    }

    void TearDown() override
    {
        for (ChildProcess* child : {&player, &sender}) {
            if (child->pid > 0) {
                sendSignal(*child, SIGKILL);
                waitExit(*child, 5000);
            }
        }
    }

    // Every flash shown from SETTLE_SECONDS after the first picture on is
    // heard with its beep within boundMs, a flash a second.
    void expectLipSync(double boundMs)
    {
        std::vector<ShownEvent> shown = readShownLog(dir + "/shown.log");
        auto first = std::find_if(shown.begin(), shown.end(), [](const ShownEvent& e) { return e.what == "show"; });
        ASSERT_NE(first, shown.end()) << "no picture shown";
        int64_t fromUs = first->atUs + SETTLE_SECONDS * 1000000LL;
        std::vector<double> offsets;
        for (const LipSyncPair& pair : readLipSync(dir)) {
            if (pair.flashUs < fromUs)
                continue;
            offsets.push_back(pair.offsetMs);
            EXPECT_LE(std::abs(pair.offsetMs), boundMs) << "flash at " << pair.flashUs << " us";
        }
        // The last second may end before its flash.
        int64_t seconds = (shown.back().atUs - fromUs) / 1000000;
        EXPECT_GE(int64_t(offsets.size()), seconds - 1) << "a pair a second over " << seconds << " s";
        ASSERT_FALSE(offsets.empty());
        std::sort(offsets.begin(), offsets.end());
        printf("[ lip-sync ] %zu pairs after %d s: min %.1f ms, median %.1f ms, max %.1f ms\n", offsets.size(),
               SETTLE_SECONDS, offsets.front(), offsets[offsets.size() / 2], offsets.back());
    }

    std::string dir;
    ChildProcess player;
    ChildProcess sender;
};

TEST_P(PeerTest, PlaysAMinuteWithSoundOnTheVideosTimeline)
{
    const PeerCase& c = GetParam();
    std::vector<std::string> environment =
        c.lipSyncMs > 0 ? lipSyncEnvironment(dir) : std::vector<std::string>{"ZENDRO_DECODER_FIGURES_ONLY=1"};
    environment.insert(environment.end(), {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                                           "ZENDRO_OSD_KEYFILE=" + dir + "/no-display"});
    player = startProcess({buildPath("quillet"), "-v", VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"}, environment);
    ASSERT_TRUE(waitGroupJoined(AUDIO_GROUP, true, 20000)) << readFile(player.stdoutPath);
    sender = startProcess(senderCommand(c, mediaPath(c.media)));
    sleep(RUN_SECONDS);
    sendSignal(player, SIGINT);
    int code = waitExit(player, 60000);
    std::string out = readFile(player.stdoutPath);
    std::string err = readFile(player.stderrPath);
    EXPECT_EQ(code, 31) << out.substr(out.size() > 6000 ? out.size() - 6000 : 0) << err;
    EXPECT_NE(out.find(c.mapping), std::string::npos) << out.substr(0, 4000);
    // Before the stream is synced nothing plays: the gate may wait for the
    // video's clock there (GStreamer sends a still scene's pictures in bursts).
    size_t synced = out.find("Stream is synced");
    ASSERT_NE(synced, std::string::npos);
    EXPECT_EQ(out.find("playing video alone", synced), std::string::npos);
    EXPECT_EQ(out.find("Too early wrap"), std::string::npos);
    std::string summary = readFile(dir + "/summary.txt");
    // About 41.7 audio frames a second at 48 kHz: most of the minute sounded.
    EXPECT_GT(summaryFigure(summary, "audio frames played"), 40 * (RUN_SECONDS - 10)) << summary;
    EXPECT_GT(summaryFigure(summary, "pictures shown"), 25 * (RUN_SECONDS - 10)) << summary;
    if (c.lipSyncMs > 0)
        expectLipSync(c.lipSyncMs);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerTest,
    testing::Values(
        PeerCase{"FfmpegMoving", "peer-moving.mpg", "ffmpeg", "RTCP sender reports map the audio", {}},
        PeerCase{"FfmpegSmallPictures", "peer-small.mpg", "ffmpeg", "RTCP sender reports map the audio", {}},
        PeerCase{"FfmpegStaticScene", "peer-static.mpg", "ffmpeg", "RTCP sender reports map the audio", {}},
        // Left to itself ffmpeg moves each RTP output's timestamps so that
        // its own first decoding time is 0: here the video's by 30 ms, which
        // nothing it sends tells. -copyts keeps the source's timestamps.
        PeerCase{"FfmpegFlashAndBeep", FLASH_STREAM, "ffmpeg", "RTCP sender reports map the audio", {"-copyts"},
                 ONE_PICTURE_MS},
        PeerCase{"GstreamerRtpbin", "peer-moving.mpg", "gst-rtpbin", "RTCP sender reports map the audio", {}},
        // A still scene: GStreamer packs several small pictures into a
        // datagram under the timestamp of one of them.
        PeerCase{"GstreamerRtpbinStillScene", FLASH_STREAM, "gst-rtpbin", "RTCP sender reports map the audio", {},
                 ONE_PICTURE_MS},
        PeerCase{"GstreamerWithoutRtcp", "peer-moving.mpg", "gst", "audio lined up with the video by arrival", {}},
        PeerCase{"RtpSenderRtcpOffsetAndStray", FLASH_STREAM, "rtp-sender", "RTCP sender reports map the audio",
                 {"--rtcp", "--random-base", "--audio-offset", "30000", "--stray-at", "20"}, AUDIO_FRAME_MS}),
    [](const testing::TestParamInfo<PeerCase>& info) { return std::string(info.param.name); });

}  // namespace
