// The RTP sender that the multicast tests play against: what it puts on the
// groups is checked against ffmpeg's and ffprobe's reading of the same file,
// inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "MediaTools.h"
#include "PrivateNetwork.h"
#include "Process.h"

namespace {

// Each stream has its own group and port, so the receiving socket alone tells whether a datagram
// is video or audio.
const char* VIDEO_GROUP = "239.1.1.1";
const char* AUDIO_GROUP = "239.1.1.2";

// The raw bytes as received. The accessors index them without checking the length, so test the
// size first where short datagrams may occur, as SequenceFaultModes does.
struct Datagram {
    double at;  // seconds since the first datagram of either stream
    std::string bytes;

    // The casts to uint8_t matter: where char is signed, a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the other byte.
    int seq() const { return (uint8_t(bytes[2]) << 8) | uint8_t(bytes[3]); }
    // Big-endian as in every RTP header, widened before the shift so that a high first byte does
    // not overflow a signed int.
    uint32_t timestamp() const
    {
        return uint32_t(uint8_t(bytes[4])) << 24 | uint32_t(uint8_t(bytes[5])) << 16 |
               uint32_t(uint8_t(bytes[6])) << 8 | uint8_t(bytes[7]);
    }
    // The second byte holds the marker in its top bit and the payload type in the other seven:
    // 0xA0 is marker plus type 32, 0x0E is type 14 without a marker.
    bool marker() const { return uint8_t(bytes[1]) & 0x80; }
    int payloadType() const { return uint8_t(bytes[1]) & 0x7F; }
    // Skips the 12 bytes of the RTP header and the 4 bytes of MPEG header behind it. On fewer than
    // 16 bytes substr throws.
    std::string payload() const { return bytes.substr(16); }
};

struct Capture {
    int exitCode = -1;
    std::vector<Datagram> video;
    std::vector<Datagram> audio;
};

int openReceiver(const char* group, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    // The forced variant may go beyond the system's limit on receive buffers, but needs the
    // network admin capability. The 8 MiB take up bursts while the test is busy elsewhere.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // Binding to the group's address rather than to any address keeps datagrams for other
    // destinations on the same port out of this socket.
    inet_pton(AF_INET, group, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    // The zeroed interface field leaves the choice of interface to the kernel's routing.
    ip_mreq membership{};
    membership.imr_multiaddr = local.sin_addr;
    setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
    return fd;
}

class RtpSenderTest : public ::testing::Test {
protected:
    // Has to come before any socket is opened: a socket stays in the network namespace in which it
    // was created.
    void SetUp() override
    {
        enterPrivateNetworkWithMedia();
    }

    // Runs the sender on the file with the options (it must end by itself
    // within seconds) and collects what reaches both groups meanwhile.
    Capture send(const std::vector<std::string>& options, double seconds,
                 const std::string& file = mediaPath("pal.mpg"))
    {
        Capture capture;
        // Both groups are joined before the sender starts, or its first datagrams would be missed.
        // Index 0 is video and 1 is audio, which the receive loop relies on.
        pollfd receivers[2] = {{openReceiver(VIDEO_GROUP, 5000), POLLIN, 0}, {openReceiver(AUDIO_GROUP, 5002), POLLIN, 0}};
        std::vector<std::string> argv = {buildPath("rtp-sender")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {file, VIDEO_GROUP, "5000", AUDIO_GROUP, "5002"});
        auto start = std::chrono::steady_clock::now();
        ChildProcess sender = startProcess(argv);
        char buffer[4096];
        bool senderEnded = false;
        for (;;) {
            // Taken before the poll, so a datagram is stamped with the start of the wait that it
            // ended, up to 100 ms before it came.
            double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A limit for a sender that does not end by itself: with 3 seconds asked for,
            // collecting stops after 18.
            if (now > seconds + 15)
                break;
            int ready = poll(receivers, 2, 100);
            // The sender's end alone is not enough, since datagrams may still be queued in the
            // sockets; a further 100 ms without any must pass.
            if (ready == 0 && senderEnded)
                break;
            if (!senderEnded) {
                int status = 0;
                senderEnded = waitpid(sender.pid, &status, WNOHANG) == sender.pid;
                if (senderEnded) {
                    // A death by signal is reported the way a shell does, so SIGTERM (15) gives
                    // 143 and cannot be taken for a normal 0.
                    capture.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    // The process has been reaped here, and the system may give its pid to another
                    // one.
                    sender.pid = -1;
                }
            }
            for (int k = 0; k < 2 && ready > 0; ++k) {
                if (!(receivers[k].revents & POLLIN))
                    continue;
                // One datagram per ready socket and round; whatever is left makes the next poll
                // return at once.
                ssize_t n = recv(receivers[k].fd, buffer, sizeof buffer, 0);
                if (n > 0)
                    (k == 0 ? capture.video : capture.audio).push_back({now, std::string(buffer, size_t(n))});
            }
        }
        if (!senderEnded)
            capture.exitCode = waitExit(sender, 1000);
        // Only a starting value for the minimum. If nothing arrived, there is nothing to subtract
        // it from.
        double first = seconds + 2;
        for (const auto* stream : {&capture.video, &capture.audio})
            first = stream->empty() ? first : std::min(first, stream->front().at);
        // Both streams are shifted by the same amount, so their times stay comparable: first
        // arrivals at 0.4 and 0.5 s become 0 and 0.1.
        for (auto* stream : {&capture.video, &capture.audio})
            for (Datagram& d : *stream)
                d.at -= first;
        close(receivers[0].fd);
        close(receivers[1].fd);
        return capture;
    }
};

// Joined in order of arrival, so a lost, repeated or swapped datagram shows as a difference from
// the elementary stream.
std::string joinedPayloads(const std::vector<Datagram>& datagrams)
{
    std::string bytes;
    for (const Datagram& d : datagrams)
        bytes += d.payload();
    return bytes;
}

// One entry per picture: the timestamp shared by its datagrams, the last of
// which carries the marker bit.
std::vector<int64_t> pictureTimestamps(const std::vector<Datagram>& video)
{
    std::vector<int64_t> pictures;
    for (size_t k = 0; k < video.size(); ++k) {
        // A picture ends where the next datagram has another timestamp, or where the capture ends.
        // The marker must agree both ways: set on the last datagram and on no earlier one.
        bool last = k + 1 == video.size() || video[k + 1].timestamp() != video[k].timestamp();
        EXPECT_EQ(video[k].marker(), last) << "datagram " << k;
        if (last)
            pictures.push_back(video[k].timestamp());
    }
    return pictures;
}

// The numbers are taken modulo 65536, so 65535 is followed by 0. A failed ASSERT leaves only this
// helper; the calling test goes on.
void expectContiguous(const std::vector<Datagram>& datagrams, int first)
{
    for (size_t k = 0; k < datagrams.size(); ++k)
        ASSERT_EQ(datagrams[k].seq(), (first + int(k)) % 65536) << "datagram " << k;
}

TEST_F(RtpSenderTest, SendsVideoAndAudioAsTheEncoderDoes)
{
    Capture capture = send({"--duration", "3"}, 3);
    EXPECT_EQ(capture.exitCode, 0);
    ASSERT_GT(capture.video.size(), 100u);
    ASSERT_GT(capture.audio.size(), 20u);

    for (const auto* stream : {&capture.video, &capture.audio}) {
        for (const Datagram& d : *stream) {
            // RTP version 2 with no padding, no extension and no contributing sources, which is
            // what makes the fixed header offsets valid.
            ASSERT_EQ(uint8_t(d.bytes[0]), 0x80);
            ASSERT_EQ(d.payloadType(), stream == &capture.video ? 32 : 14);
            ASSERT_LE(d.bytes.size(), 16u + 1400u);
            ASSERT_GT(d.bytes.size(), 16u);
        }
    }
    expectContiguous(capture.video, 0);
    expectContiguous(capture.audio, 0);

    std::string video = joinedPayloads(capture.video);
    // The sender stops after 3 seconds, so only as much of the stream as was received is compared.
    EXPECT_EQ(video, extractElementaryStream(mediaPath("pal.mpg"), "v").substr(0, video.size()));
    std::string audio = joinedPayloads(capture.audio);
    EXPECT_EQ(audio, extractElementaryStream(mediaPath("pal.mpg"), "a").substr(0, audio.size()));

    std::vector<int64_t> pictures = pictureTimestamps(capture.video);
    std::vector<int64_t> probed = packetTimestamps(mediaPath("pal.mpg"), "v");
    // Guards the indexing of probed below. Pictures and probed packets are paired by position, and
    // packets without a probed timestamp are skipped.
    ASSERT_LE(pictures.size(), probed.size());
    for (size_t k = 0; k < pictures.size(); ++k) {
        if (probed[k] != NO_PROBED_VALUE) {
            EXPECT_EQ(pictures[k], probed[k]) << k;
        }
    }
    // Real time: about 25 pictures a second.
    EXPECT_GT(pictures.size(), 50u);
    EXPECT_LT(pictures.size(), 90u);

    // Audio timestamps are looked up in a set because datagrams and frames need not pair up one to
    // one.
    std::vector<int64_t> audioProbed = packetTimestamps(mediaPath("pal.mpg"), "a");
    std::set<int64_t> frameTimes(audioProbed.begin(), audioProbed.end());
    for (const Datagram& d : capture.audio)
        EXPECT_TRUE(frameTimes.count(d.timestamp())) << d.timestamp();
    EXPECT_EQ(capture.audio.front().timestamp(), audioProbed.front());
}

TEST_F(RtpSenderTest, LoopsWithContinuousNumbersAndTimestamps)
{
    // A clip of about 1.2 s, some 30 pictures, so that 3 seconds of sending cover two whole passes
    // and part of a third.
    std::string clip = makeTempDir("clip") + "/clip.mpg";
    ASSERT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-i", mediaPath("pal.mpg"),
                          "-t", "1.2", "-c", "copy", "-f", "vob", clip},
                         {}, 60000),
              0);
    std::string es = extractElementaryStream(clip, "v");
    ASSERT_FALSE(es.empty());
    Capture capture = send({"--duration", "3"}, 3, clip);
    EXPECT_EQ(capture.exitCode, 0);
    expectContiguous(capture.video, 0);
    std::string video = joinedPayloads(capture.video);
    ASSERT_GT(video.size(), 2 * es.size());
    EXPECT_EQ(video.substr(0, 2 * es.size()), es + es);

    std::vector<int64_t> pictures = pictureTimestamps(capture.video);
    std::vector<int64_t> probed = packetTimestamps(clip, "v");
    // Strictly more than two passes, which also keeps the index k + probed.size() below within
    // range.
    ASSERT_GT(pictures.size(), 2 * probed.size());
    // One picture lasts 90000 / 25 = 3600 ticks, so a pass of 30 pictures moves the next one on by
    // 108000.
    int64_t span = int64_t(probed.size()) * 3600;
    for (size_t k = 0; k < probed.size(); ++k) {
        if (probed[k] == NO_PROBED_VALUE)
            continue;
        EXPECT_EQ(pictures[k], probed[k]);
        EXPECT_EQ(pictures[k + probed.size()], probed[k] + span);
    }
}

TEST_F(RtpSenderTest, SequenceFaultModes)
{
    struct Row {
        std::vector<std::string> options;
        std::vector<int> expected;  // first video datagrams: numbers, -1 for a short one
    };
    // With a period of 4 the fault falls on numbers 3 and 7: left out, sent twice, or sent after
    // their successor. A dropped datagram still uses up its number, while the short one comes
    // between 3 and 4 without taking any.
    const Row rows[] = {
        {{"--seq-start", "65532"}, {65532, 65533, 65534, 65535, 0, 1, 2}},
        {{"--drop-video", "3-4"}, {0, 1, 2, 5, 6, 7}},
        {{"--loss-every", "4"}, {0, 1, 2, 4, 5, 6, 8, 9}},
        {{"--duplicate", "4"}, {0, 1, 2, 3, 3, 4, 5, 6, 7, 7, 8}},
        {{"--reorder", "4"}, {0, 1, 2, 4, 3, 5, 6, 8, 7, 9}},
        {{"--short-every", "4"}, {0, 1, 2, 3, -1, 4, 5}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.options[0]);
        std::vector<std::string> options = row.options;
        options.insert(options.end(), {"--duration", "0.5"});
        Capture capture = send(options, 0.5);
        EXPECT_EQ(capture.exitCode, 0);
        std::vector<int> got;
        // Only as many datagrams as the row lists are compared. The size is tested before seq(),
        // which could not read a short datagram.
        for (size_t k = 0; k < capture.video.size() && got.size() < row.expected.size(); ++k)
            got.push_back(capture.video[k].bytes.size() < 16 ? -1 : capture.video[k].seq());
        EXPECT_EQ(got, row.expected);
    }
}

TEST_F(RtpSenderTest, RandomLossFollowsTheSeed)
{
    auto missing = [this](const char* seed) {
        Capture capture = send({"--loss-random", "0.2", "--seed", seed, "--duration", "1"}, 1);
        std::vector<int> lost;
        // Collects the numbers missing between neighbours: 5 followed by 8 gives 6 and 7. It
        // counts on numbers that rise without wrapping during the second.
        for (size_t k = 1; k < capture.video.size(); ++k) {
            for (int seq = capture.video[k - 1].seq() + 1; seq < capture.video[k].seq(); ++seq)
                lost.push_back(seq);
        }
        EXPECT_GT(capture.video.size(), 100u);
        // Wide bounds around a loss of one in five: with 400 datagrams received about 100 are
        // missing, and anything from 21 to 199 passes.
        EXPECT_GT(lost.size(), capture.video.size() / 20);
        EXPECT_LT(lost.size(), capture.video.size() / 2);
        // How much is sent in a second can differ between runs, so only the first 20 losses are
        // compared.
        lost.resize(std::min<size_t>(lost.size(), 20));
        return lost;
    };
    std::vector<int> first = missing("7");
    EXPECT_EQ(missing("7"), first);
    EXPECT_NE(missing("8"), first);
}

TEST_F(RtpSenderTest, TimestampsCanStartBeforeTheWrapAndAudioCanBeShifted)
{
    // The start lies 17296 ticks before the 32-bit wrap, fewer than five pictures of 3600 ticks,
    // so the wrap falls early in the run.
    Capture capture = send({"--timestamp-start", "4294950000", "--audio-offset", "1000000", "--duration", "1"}, 1);
    EXPECT_EQ(capture.exitCode, 0);
    std::vector<int64_t> probed = packetTimestamps(mediaPath("pal.mpg"), "v");
    std::vector<int64_t> audioProbed = packetTimestamps(mediaPath("pal.mpg"), "a");
    ASSERT_FALSE(probed.empty());
    ASSERT_FALSE(audioProbed.empty());
    // The earlier of the two streams' first timestamps becomes the one given.
    int64_t shift = 4294950000LL - std::min(probed[0], audioProbed[0]);
    std::vector<int64_t> pictures = pictureTimestamps(capture.video);
    ASSERT_GT(pictures.size(), 15u);
    for (size_t k = 0; k < pictures.size(); ++k) {
        if (probed[k] != NO_PROBED_VALUE) {
            EXPECT_EQ(pictures[k], (probed[k] + shift) % 4294967296LL) << k;
        }
    }
    // After a second the timestamps should be near 90000 - 17296 = 72704; a small value proves
    // that the wrap was crossed.
    EXPECT_LT(pictures.back(), 100000);
    ASSERT_FALSE(capture.audio.empty());
    // The audio offset comes on top of the common shift, and the sum is wrapped to 32 bits like
    // the video's.
    EXPECT_EQ(capture.audio.front().timestamp(), (audioProbed[0] + shift + 1000000) % 4294967296LL);
}

TEST_F(RtpSenderTest, AudioOrEverythingFallsSilent)
{
    Capture audioStops = send({"--audio-stop", "0.5", "--duration", "1.5"}, 1.5);
    EXPECT_EQ(audioStops.exitCode, 0);
    ASSERT_FALSE(audioStops.audio.empty());
    // Half a second of slack after the stop at 0.5, while the video must go on past 1.2 to show
    // that only the audio fell silent.
    EXPECT_LT(audioStops.audio.back().at, 1.0);
    EXPECT_GT(audioStops.video.back().at, 1.2);

    Capture allStop = send({"--stop-after", "0.5", "--duration", "1.5"}, 1.5);
    EXPECT_EQ(allStop.exitCode, 0);
    ASSERT_FALSE(allStop.video.empty());
    EXPECT_LT(allStop.video.back().at, 1.0);
    EXPECT_LT(allStop.audio.back().at, 1.0);
}

uint32_t ssrcOf(const Datagram& d)
{
    return uint32_t(uint8_t(d.bytes[8])) << 24 | uint32_t(uint8_t(d.bytes[9])) << 16 |
           uint32_t(uint8_t(d.bytes[10])) << 8 | uint8_t(d.bytes[11]);
}

// An encoder that restarts: a second of silence on both streams, then each
// on a new SSRC, a new timestamp base and new sequence numbers, the pictures
// and frames going on where they were.
TEST_F(RtpSenderTest, ARestartIsASecondOfSilenceAndANewSourceOnEachStream)
{
    Capture capture = send({"--restart-at", "0.5", "--duration", "2"}, 2);
    EXPECT_EQ(capture.exitCode, 0);
    for (const std::vector<Datagram>* stream : {&capture.video, &capture.audio}) {
        SCOPED_TRACE(stream == &capture.video ? "video" : "audio");
        // The first datagram whose SSRC differs from the one the stream began with.
        auto restart = std::find_if(stream->begin(), stream->end(),
                                    [&](const Datagram& d) { return ssrcOf(d) != ssrcOf(stream->front()); });
        // Equal to begin only for an empty stream. With the check against end, this makes restart
        // - 1 and restart valid below.
        ASSERT_NE(restart, stream->begin());
        ASSERT_NE(restart, stream->end());
        const Datagram& last = *(restart - 1);
        EXPECT_LT(last.at, 0.6);
        EXPECT_GT(restart->at - last.at, 0.95) << "a second of silence";
        EXPECT_LT(restart->at - last.at, 1.2);
        EXPECT_NE(restart->seq(), (last.seq() + 1) % 65536);
        // Another base: the timestamps go on from where they were (the pause
        // holds the sending back, not the stream's clock) plus the new base,
        // which the default seed puts seconds away.
        int64_t step = int32_t(restart->timestamp() - last.timestamp());
        // The difference is read as a signed 32-bit number, so a base on either side of the wrap
        // gives the short way round; it must exceed one second of 90 kHz ticks.
        EXPECT_GT(std::abs(step), 90000);
        for (auto d = restart; d != stream->end(); ++d)
            EXPECT_EQ(ssrcOf(*d), ssrcOf(*restart)) << "one restart only";
    }
}

TEST_F(RtpSenderTest, EndsCleanlyOnSignals)
{
    for (int sig : {SIGINT, SIGTERM}) {
        // Started without a duration, so that it is the signal which ends it.
        ChildProcess sender = startProcess({buildPath("rtp-sender"), mediaPath("pal.mpg"), VIDEO_GROUP, "5000"});
        // The signal is sent only after this line has appeared, so it reaches a sender that has
        // already read the file's frame rate.
        ASSERT_TRUE(waitForText(sender.stdoutPath, "pictures at 25.000 fps", 20000));
        sendSignal(sender, sig);
        EXPECT_EQ(waitExit(sender, 10000), 0);
        // The closing line shows that the sender ran through to its summary and was not simply cut
        // off.
        EXPECT_NE(readFile(sender.stdoutPath).find("rtp-sender: sent "), std::string::npos);
    }
}

TEST_F(RtpSenderTest, RefusesNonMulticastTargets)
{
    std::string err;
    // A unicast target must be refused with status 2 and the reason on standard error.
    EXPECT_EQ(runProcess({buildPath("rtp-sender"), mediaPath("pal.mpg"), "127.0.0.1", "5000"}, {}, 10000, nullptr, &err),
              2);
    EXPECT_NE(err.find("not a dotted multicast address"), std::string::npos);
}

}  // namespace
