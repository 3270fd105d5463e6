// The real quillet against the real rtp-sender (and against ffmpeg's own RTP
// muxer), both inside a private network namespace that the test makes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FedAudio.h"
#include "FedStreams.h"
#include "MediaTools.h"
#include "PrivateNetwork.h"
#include "Process.h"

namespace {

// Plays MPEG streams over multicast between two child processes and judges the receiving one from
// outside: by its exit code, its output, its status files, its group memberships and the
// elementary streams it dumps. The fixture puts the test into the network namespace, so both
// children run there, and kills whatever a test leaves running. The player starts first, and a
// sender follows only once the video group is joined, since multicast is not kept for late
// joiners. Tests that end playback themselves wait for the dump to grow, send SIGINT and expect
// 31; the others wait for the player to end with a code of its own.
const char* VIDEO_GROUP = "239.1.1.1";
const char* AUDIO_GROUP = "239.1.1.2";
// An upper limit, not an expected duration: the waits return as soon as their condition holds.
const int TIMEOUT_MS = 60000;

// A file that cannot be examined counts as -1, so one the player has not created yet is smaller
// than any size waited for, zero included.
long fileSize(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? long(info.st_size) : -1;
}

// Polls the size and looks at the clock only when the file is still too small, so a file that is
// already large enough passes even with a timeout of 0. It watches the file alone: if the player
// has died, the wait still runs to its deadline.
bool waitFileSize(const std::string& path, long bytes, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (fileSize(path) < bytes) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class MulticastEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before any process is started, because children inherit the namespace their
        // parent is in at that moment.
        enterPrivateNetworkWithMedia();
        dir = makeTempDir("mcast");
    }

    void TearDown() override
    {
        // A failed ASSERT returns from the test body at once, and senders are told to run for up
        // to 60 s, so the children are killed here. Tests that start no sender leave that child
        // without a process, which the pid check passes over.
        for (ChildProcess* child : {&player, &sender}) {
            if (child->pid > 0) {
                sendSignal(*child, SIGKILL);
                waitExit(*child, 5000);
            }
        }
    }

    // quillet with its dump, status values and display queue in the test's folder.
    void startPlayer(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {buildPath("quillet")};
        argv.insert(argv.end(), args.begin(), args.end());
        // videoDump() and status() build their paths from the same folders, so a change here has
        // to be made there too.
        player = startProcess(argv, {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                                     "ZENDRO_OSD_KEYFILE=" + dir + "/no-display"});
    }

    // Waits until the player is a member of the group, then starts the sender.
    void startSender(const std::vector<std::string>& options, bool withAudio = true)
    {
        // Datagrams sent before the join would be lost and the stream would begin somewhere in its
        // middle. Only the video group is awaited; a test that needs the audio group checks it
        // itself. A failed ASSERT leaves this helper only, and the calling test carries on.
        ASSERT_TRUE(waitGroupJoined(VIDEO_GROUP, true, 20000)) << readFile(player.stdoutPath);
        std::vector<std::string> argv = {buildPath("rtp-sender")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {mediaPath("pal.mpg"), VIDEO_GROUP, "5000"});
        if (withAudio)
            argv.insert(argv.end(), {AUDIO_GROUP, "5002"});
        sender = startProcess(argv);
    }

    std::string videoDump() const { return dir + "/video.m2v"; }

    int stopPlayerWithSigint()
    {
        sendSignal(player, SIGINT);
        return waitExit(player, TIMEOUT_MS);
    }

    std::string playerOut() const { return readFile(player.stdoutPath); }
    std::string playerErr() const { return readFile(player.stderrPath); }
    std::string status(const std::string& key) const { return readFile(dir + "/status/0/" + key); }

    std::string dir;
    ChildProcess player;
    ChildProcess sender;
};

// The extraction runs once, on the first call, and the tests of this process share the result.
// That first call comes from a test body, after SetUp.
const std::string& sourceVideo()
{
    static const std::string video = extractElementaryStream(mediaPath("pal.mpg"), "v");
    return video;
}

TEST_F(MulticastEndToEndTest, VideoAndAudioPlayAndSigintLeavesTheGroups)
{
    startPlayer({VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"});
    startSender({"--duration", "30"});
    ASSERT_TRUE(waitGroupJoined(AUDIO_GROUP, true, 5000));
    ASSERT_TRUE(waitFileSize(videoDump(), 1000000, TIMEOUT_MS)) << playerOut() << playerErr();

    EXPECT_EQ(stopPlayerWithSigint(), 31);
    EXPECT_NE(playerOut().find("sigintSignaled:1 sighupSignaled:0\n"), std::string::npos) << playerOut();
    // Checked only after the player has exited, when its sockets are closed and their memberships
    // gone.
    EXPECT_FALSE(groupJoined(VIDEO_GROUP));
    EXPECT_FALSE(groupJoined(AUDIO_GROUP));
    EXPECT_EQ(playerErr().find("packet lost"), std::string::npos) << playerErr();
    EXPECT_NE(status("Audio"), "no");
    // An empty value would also differ from "no", so the check above needs this one beside it.
    EXPECT_FALSE(status("AudioFormat").empty());
    expectVideoFromASequenceHeader(readFile(videoDump()), sourceVideo(), 100000);
    // The first audio frames fed are frames of the source's audio.
    std::string audio = readFile(dir + "/audio.mp2");
    // Without this a short dump would give a shorter prefix, and an empty one would be found in
    // any source.
    ASSERT_GT(audio.size(), 2304u);
    EXPECT_NE(extractElementaryStream(mediaPath("pal.mpg"), "a").find(audio.substr(0, 2304)), std::string::npos);
    // A datagram's timestamp is its first frame's; every timestamp fed is the
    // own time of the frame that begins the feed.
    FedAudioTimes fed = compareFedAudioTimes(dir, mediaPath("pal.mpg"));
    EXPECT_EQ(fed.problem, "");
    // With no timed feeds the count of wrong ones would be 0 as well, so a minimum is required.
    EXPECT_GT(fed.timed, 40);
    EXPECT_EQ(fed.off, 0) << fed.timed << " timed feeds, average " << fed.averageMs << " ms off";
}

TEST_F(MulticastEndToEndTest, TwoArgumentsPlayVideoOnly)
{
    startPlayer({VIDEO_GROUP, "5000"});
    // The sender still sends audio, so the group stays unjoined because the player was given no
    // audio address, not for want of a stream.
    startSender({"--duration", "30"});
    ASSERT_TRUE(waitFileSize(videoDump(), 1000000, TIMEOUT_MS)) << playerOut() << playerErr();
    EXPECT_FALSE(groupJoined(AUDIO_GROUP));
    EXPECT_EQ(stopPlayerWithSigint(), 31);
    EXPECT_EQ(status("Audio"), "no");
    expectVideoFromASequenceHeader(readFile(videoDump()), sourceVideo(), 100000);
}

TEST_F(MulticastEndToEndTest, AudioGroupThatCannotBeJoinedStillPlaysVideo)
{
    startPlayer({VIDEO_GROUP, "5000", "240.0.0.1", "5002"});
    startSender({"--duration", "30"});
    ASSERT_TRUE(waitFileSize(videoDump(), 1000000, TIMEOUT_MS)) << playerOut() << playerErr();
    EXPECT_EQ(stopPlayerWithSigint(), 31);
    EXPECT_NE(playerOut().find("IP-Address is not multicast\n"), std::string::npos);
    expectVideoFromASequenceHeader(readFile(videoDump()), sourceVideo(), 100000);
}

TEST_F(MulticastEndToEndTest, LossIsReportedAndTheNumberWrapIsNot)
{
    startPlayer({VIDEO_GROUP, "5000"});
    // 65500 reaches 65535 -> 0 after 36 datagrams; 101 and 102 go missing.
    startSender({"--seq-start", "65500", "--drop-video", "101-102", "--duration", "30"}, false);
    ASSERT_TRUE(waitForText(player.stderrPath, "Video packet lost! Got 103, expected 101.\n", TIMEOUT_MS))
        << playerErr();
    ASSERT_TRUE(waitFileSize(videoDump(), 200000, TIMEOUT_MS)) << playerOut() << playerErr();
    EXPECT_EQ(stopPlayerWithSigint(), 31);
    std::string err = playerErr();
    // This is what a counter not cut to 16 bits would report: after 65535 it would expect 65536
    // and get 0.
    EXPECT_EQ(err.find("Got 0, expected 65536"), std::string::npos) << err;
    size_t first = err.find("packet lost");
    // The wait above has already seen one message, so first is a real position and the search from
    // first + 1 can find only a second one.
    EXPECT_EQ(err.find("packet lost", first + 1), std::string::npos) << "one loss message only:\n" << err;
}

// Timestamps that cross 2^32 two seconds in, datagrams too short for a
// header and empty datagrams to both groups change nothing in what is played.
TEST_F(MulticastEndToEndTest, TimestampWrapAndShortDatagramsPlayOn)
{
    startPlayer({VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"});
    // 2^32 - 4294787296 = 180000 ticks, which is 2 s at the 90 kHz clock of RTP video.
    startSender({"--timestamp-start", "4294787296", "--short-every", "20", "--duration", "30"});
    // Playback has to be under way before the empty datagrams go out; the larger size awaited
    // after them shows that it went on.
    ASSERT_TRUE(waitFileSize(videoDump(), 500000, TIMEOUT_MS)) << playerOut() << playerErr();
    int stranger = openMulticastSender();
    ASSERT_GE(stranger, 0);
    for (int i = 0; i < 3; ++i) {
        // UDP allows an empty payload, and receiving one returns 0, which on a stream socket would
        // mean that the peer had closed.
        EXPECT_TRUE(sendDatagram(stranger, VIDEO_GROUP, 5000, ""));
        EXPECT_TRUE(sendDatagram(stranger, AUDIO_GROUP, 5002, ""));
    }
    close(stranger);
    ASSERT_TRUE(waitFileSize(videoDump(), 1500000, TIMEOUT_MS)) << playerOut() << playerErr();
    EXPECT_EQ(stopPlayerWithSigint(), 31);
    EXPECT_NE(playerOut().find("Video wrap detected."), std::string::npos) << playerOut();
    EXPECT_EQ(playerOut().find("Too early wrap"), std::string::npos) << playerOut();
    // The 10-byte datagrams come from --short-every and fall short of the 12 bytes of a fixed RTP
    // header; the 0-byte ones come from the extra socket.
    EXPECT_NE(playerErr().find("Dropped RTP datagram of 10 bytes"), std::string::npos);
    EXPECT_NE(playerErr().find("Dropped RTP datagram of 0 bytes"), std::string::npos);
    EXPECT_EQ(playerErr().find("packet lost"), std::string::npos) << playerErr();
    expectVideoFromASequenceHeader(readFile(videoDump()), sourceVideo(), 100000);
}

TEST_F(MulticastEndToEndTest, AudioThatStopsEndsWith23)
{
    startPlayer({VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"});
    // Video goes on for 60 s, so the exit can only be due to the missing audio.
    startSender({"--audio-stop", "4", "--duration", "60"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitExit(player, TIMEOUT_MS), 23) << playerOut() << playerErr();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 4 s of audio, then more than 5 s of silence before a check notices.
    EXPECT_GT(seconds, 8.5);
    EXPECT_TRUE(fileSize(videoDump()) > 0) << "video played while audio came";
}

TEST_F(MulticastEndToEndTest, EverythingThatStopsEndsWith23)
{
    startPlayer({VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"});
    // Here the video stops as well, and the code is the same as for audio alone.
    startSender({"--stop-after", "4", "--duration", "60"});
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitExit(player, TIMEOUT_MS), 23) << playerOut() << playerErr();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(seconds, 8.5);
}

TEST_F(MulticastEndToEndTest, RefusedVideoGroupEndsWith11)
{
    startPlayer({"240.0.0.0", "5000"});
    EXPECT_EQ(waitExit(player, TIMEOUT_MS), 11);
    EXPECT_NE(playerOut().find("IP-Address is not multicast\n"), std::string::npos) << playerOut();
}

TEST_F(MulticastEndToEndTest, PortOptionIsNoOptionOfTheMulticastVariant)
{
    startPlayer({"-P", "81", VIDEO_GROUP, "5000"});
    EXPECT_EQ(waitExit(player, TIMEOUT_MS), 13);
    EXPECT_NE(playerOut().find("Usage: quillet"), std::string::npos) << playerOut();
    EXPECT_FALSE(groupJoined(VIDEO_GROUP));
}

// ffmpeg starts its timestamps and sequence numbers at random values and
// packs the pictures its own way.
TEST_F(MulticastEndToEndTest, FfmpegRtpMuxerIsARealPeer)
{
    std::string ffmpeg = findProgram("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    startPlayer({VIDEO_GROUP, "5000"});
    ASSERT_TRUE(waitGroupJoined(VIDEO_GROUP, true, 20000)) << playerOut();
    // -re sends at playing speed instead of as fast as the file can be read, -c copy keeps the
    // video bytes comparable with the source, and ttl=0 keeps the datagrams on this host.
    sender = startProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-re", "-i", mediaPath("pal.mpg"), "-map",
                           "0:v", "-c", "copy", "-f", "rtp", std::string("rtp://") + VIDEO_GROUP + ":5000?ttl=0"});
    ASSERT_TRUE(waitFileSize(videoDump(), 1000000, TIMEOUT_MS)) << playerOut() << playerErr();
    EXPECT_EQ(stopPlayerWithSigint(), 31);
    EXPECT_EQ(playerErr().find("packet lost"), std::string::npos) << playerErr();
    expectVideoFromASequenceHeader(readFile(videoDump()), sourceVideo(), 100000);
}

}  // namespace
