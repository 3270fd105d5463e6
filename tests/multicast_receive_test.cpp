// One multicast receive step of the input thread over real sockets in a
// private network namespace: which socket is served, the sender check, the
// arrival check and every failure result.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "CapturedOutput.h"
#include "MulticastGroups.h"
#include "MulticastReceive.h"
#include "MulticastSockets.h"
#include "PlayerState.h"
#include "PrivateNetwork.h"
#include "libcommon.h"

namespace {

class MulticastReceiveTest : public MulticastSocketsTest {
protected:
    void sendVideo(uint16_t seq, size_t payloadBytes = 100)
    {
        // A failed ASSERT here leaves only this helper: the test itself runs on to its next line.
        ASSERT_TRUE(sendRtp(false, seq, 9000, payloadBytes));
    }

    void sendAudio(uint16_t seq, size_t payloadBytes = 100)
    {
        ASSERT_TRUE(sendRtp(true, seq, 9000, payloadBytes));
    }

    // Both datagrams must be waiting before the step, so that it has to choose.
    bool bothReadable()
    {
        // One deadline covers the whole wait. poll returns as soon as either socket is readable,
        // so its 100 ms limit cannot bound the loop.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pollfd both[2] = {{player.rtp.videoSocket, POLLIN, 0}, {player.rtp.audioSocket, POLLIN, 0}};
            poll(both, 2, 100);
            // Both flags must come from the same poll. With only one datagram there the loop asks
            // again.
            if ((both[0].revents & POLLIN) && (both[1].revents & POLLIN))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
        }
    }

    // One receive step and the datagram it releases, if any.
    ReceiveOutcome receive()
    {
        length = 0;
        kind = -1;
        ReceiveOutcome outcome = receiveMulticastChunk(locals);
        int64_t arrival = 0;
        int32_t lost = 0;
        RtpPacket* packet = outcome == RECEIVE_CHUNK ? nextDatagram(&kind, &arrival, &lost) : nullptr;
        if (packet)
            length = packet->payloadLength;
        return outcome;
    }

    // Receives one step and returns what it wrote to standard error.
    std::string receiveCapturingErrors(ReceiveOutcome* outcome)
    {
        // The capture spans the receive alone, so nothing the test prints around it mixes with the
        // text compared.
        CapturedOutput stderrCapture(STDERR_FILENO);
        *outcome = receive();
        return stderrCapture.finish();
    }

    uint32_t length = 0;
    int kind = -1;
};

TEST_F(MulticastReceiveTest, StreamsKeepTheirOwnSequenceAndAudioGoesFirst)
{
    joinAudio();
    struct Round {
        uint16_t videoSeq;
        uint16_t audioSeq;
    };
    const Round rounds[] = {
        {10, 500},
        {11, 501},
        {12, 502},
    };
    for (const Round& round : rounds) {
        sendVideo(round.videoSeq, 40);
        sendAudio(round.audioSeq, 30);
        ASSERT_TRUE(bothReadable());
        ReceiveOutcome outcome;
        EXPECT_EQ(receiveCapturingErrors(&outcome), "");
        EXPECT_EQ(outcome, RECEIVE_CHUNK);
        EXPECT_EQ(kind, INPUT_RTP_AUDIO);
        EXPECT_EQ(length, 30u);
        EXPECT_EQ(player.rtp.lastAudioSeq, round.audioSeq);
        EXPECT_EQ(receiveCapturingErrors(&outcome), "");
        EXPECT_EQ(outcome, RECEIVE_CHUNK);
        EXPECT_EQ(kind, INPUT_RTP_VIDEO);
        EXPECT_EQ(length, 40u);
        EXPECT_EQ(player.rtp.lastVideoSeq, round.videoSeq);
    }
}

// A datagram too short for its header, or empty, on either group is skipped:
// the step asks to wait again whatever errno held before, and the stream's
// sequence and arrival count stay as they were.
TEST_F(MulticastReceiveTest, ShortOrEmptyDatagramIsSkippedWithoutTouchingTheSequence)
{
    joinAudio();
    struct Row {
        bool audio;
        size_t bytes;
        int staleErrno;
    };
    // 15 bytes hold the 12-byte fixed RTP header but are one short of the 4-byte MPEG audio header
    // that follows it.
    const Row rows[] = {{false, 10, 0}, {false, 0, EIO}, {true, 0, ENOENT}, {true, 15, EIO}};
    uint16_t seq = 7;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.audio ? "audio " : "video ") + std::to_string(row.bytes) + " bytes");
        const char* group = row.audio ? TEST_AUDIO_GROUP : TEST_VIDEO_GROUP;
        int port = row.audio ? TEST_AUDIO_PORT : TEST_VIDEO_PORT;
        // A reference, so the checks below read the value as the step leaves it.
        int32_t& lastSeq = row.audio ? player.rtp.lastAudioSeq : player.rtp.lastVideoSeq;
        // A good datagram first gives the stream a known last number and count to compare with
        // after the short one.
        ASSERT_TRUE(sendDatagram(sender, group, port, rtpDatagram(seq, 1, 20)));
        ASSERT_EQ(receive(), RECEIVE_CHUNK);
        int counted = locals.packetsSinceCheck;
        // Number 99 is far from seq: had the step taken it from the 10- or 15-byte datagram,
        // lastSeq would show it.
        ASSERT_TRUE(sendDatagram(sender, group, port, rtpDatagram(99, 1, 0).substr(0, row.bytes)));
        // The successor is queued before the short datagram is read, so the step must leave it in
        // the socket for the next call.
        ASSERT_TRUE(sendDatagram(sender, group, port, rtpDatagram(uint16_t(seq + 1), 1, 30)));
        ReceiveOutcome outcome;
        // Set after the sends, which may change errno themselves, so the step starts with exactly
        // this value.
        errno = row.staleErrno;
        std::string err = receiveCapturingErrors(&outcome);
        EXPECT_NE(err.find("Dropped RTP datagram of " + std::to_string(row.bytes) + " bytes"), std::string::npos)
            << err;
        EXPECT_EQ(outcome, RECEIVE_AGAIN);
        EXPECT_EQ(locals.threadResult, 0);
        EXPECT_EQ(lastSeq, seq);
        EXPECT_EQ(locals.packetsSinceCheck, counted);
        EXPECT_EQ(receiveCapturingErrors(&outcome), "");
        EXPECT_EQ(outcome, RECEIVE_CHUNK);
        EXPECT_EQ(kind, row.audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO);
        EXPECT_EQ(length, 30u);
        EXPECT_EQ(lastSeq, seq + 1);
        // Each row uses two numbers, seq and seq + 1. The rows start at 7, 9, 11 and 13, so
        // neither stream sees a gap between its rows.
        seq = uint16_t(seq + 2);
    }
}

// The first sender holds the stream's place: another one on the group (here
// with the same SSRC, from another port) is dropped with one line, however
// often it sends; once the holder has been silent for a second while the
// other sends, the encoder restarted and the run ends with 25.
TEST_F(MulticastReceiveTest, AnotherSenderIsDroppedUntilTheHolderFallsSilent)
{
    int stranger = openMulticastSender();
    ASSERT_GE(stranger, 0);
    sendVideo(1);
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(length, 100u);
    std::string err;
    for (uint16_t seq = 500; seq < 503; ++seq) {
        ASSERT_TRUE(sendDatagram(stranger, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, rtpDatagram(seq, 1, 70)));
        ReceiveOutcome outcome;
        err += receiveCapturingErrors(&outcome);
        EXPECT_EQ(outcome, RECEIVE_AGAIN);
        sendVideo(uint16_t(seq - 498));
        err += receiveCapturingErrors(&outcome);
        EXPECT_EQ(outcome, RECEIVE_CHUNK);
        EXPECT_EQ(length, 100u);
    }
    EXPECT_EQ(err.find("Dropping RTP of another video sender (SSRC 00000000 from "), 0u) << err;
    EXPECT_EQ(err.find("Dropping", 1), std::string::npos) << "one line per sender:\n" << err;
    EXPECT_EQ(player.senders.video.dropped, 3u);

    player.senders.video.lastArrival -= SENDER_SILENT_USEC;
    ASSERT_TRUE(sendDatagram(stranger, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, rtpDatagram(503, 1, 70)));
    ReceiveOutcome outcome;
    err = receiveCapturingErrors(&outcome);
    EXPECT_EQ(outcome, RECEIVE_FAILED);
    EXPECT_EQ(locals.threadResult, -25);
    EXPECT_NE(err.find("the encoder restarted"), std::string::npos) << err;
    close(stranger);
}

// Steps 1 to 100 only count; the 101st looks at the arrival times and sets the count back to 0,
// whether or not it fails. An age of 4 s passes, 6 s fails, and so does an arrival time in the
// future.
TEST_F(MulticastReceiveTest, ArrivalCheckRunsOnEvery101stDatagram)
{
    const int64_t SECOND = 1000000;
    struct Row {
        const char* name;
        bool audioOpen;
        bool sendOnAudio;
        int64_t audioAge;  // how long ago audio last arrived; negative: in the future
        int64_t videoAge;
        bool fails;
    };
    const Row rows[] = {
        {"audio silent 6 s", true, false, 6 * SECOND, 0, true},
        {"audio 4 s ago", true, false, 4 * SECOND, 0, false},
        {"audio arrival in the future", true, false, -SECOND, 0, true},
        {"video silent 6 s", true, true, 0, 6 * SECOND, true},
        {"video only, audio time ignored", false, false, 6 * SECOND, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.audioOpen && player.rtp.audioSocket < 0)
            joinAudio();
        // Without an audio socket the audio arrival time must not count: the last row leaves it 6
        // s old and still expects a chunk.
        if (!row.audioOpen)
            leaveMulticastGroup(&player.rtp.audioSocket, &player.rtp.audioMembership);
        // A fresh count makes n and packetsSinceCheck agree, and clears the threadResult of a row
        // that failed.
        locals = InputThreadLocals();
        for (int n = 1; n <= 101; ++n) {
            if (n == 101) {
                // The ages are set right before the deciding step, so neither the 100 steps before
                // it nor the time they took can change them. A negative age gives a time ahead of
                // now.
                locals.lastAudioArrival = gettimeusec() - row.audioAge;
                locals.lastVideoArrival = gettimeusec() - row.videoAge;
            }
            if (row.sendOnAudio)
                sendAudio(static_cast<uint16_t>(n));
            else
                sendVideo(static_cast<uint16_t>(n));
            ReceiveOutcome outcome = receive();
            if (n < 101) {
                ASSERT_EQ(outcome, RECEIVE_CHUNK) << n;
                ASSERT_EQ(locals.packetsSinceCheck, n);
                continue;
            }
            EXPECT_EQ(outcome, row.fails ? RECEIVE_FAILED : RECEIVE_CHUNK);
            EXPECT_EQ(locals.threadResult, row.fails ? -23 : 0);
            EXPECT_EQ(locals.packetsSinceCheck, 0);
        }
        // The next row starts again at 1, which must not be compared with this row's 101.
        player.rtp.lastVideoSeq = player.rtp.lastAudioSeq = -1;
    }
}

// Nothing is sent, so the call blocks until its own timeout and ends with the same -23 as a failed
// arrival check. The lower bound leaves room for timer error, the upper one for a loaded machine.
TEST_F(MulticastReceiveTest, FiveSecondsWithoutDatagramsEndWith23)
{
    joinAudio();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receive(), RECEIVE_FAILED);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(locals.threadResult, -23);
    EXPECT_GE(waited, 4.5);
    EXPECT_LT(waited, 30.0);
}

// A connected datagram socket whose peer port is closed carries a pending
// error: select finds it readable and the receive fails.
int socketWithPendingError()
{
    // Bound with port 0, this socket gets a free port from the kernel. Closing it leaves a port
    // number that nobody listens on.
    int closedPort = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(closedPort, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(closedPort, reinterpret_cast<sockaddr*>(&address), &size);
    close(closedPort);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), size);
    // The closed port answers with an ICMP error, which the kernel keeps for the connected socket.
    send(fd, "x", 1, 0);
    pollfd wait = {fd, POLLIN, 0};
    // poll reports an error condition even though only POLLIN was asked for, so this returns once
    // the error is pending.
    poll(&wait, 1, 5000);
    return fd;
}

// Two different failures share the result -14: a receive that fails on a readable socket, and a
// select that is given a closed descriptor.
TEST_F(MulticastReceiveTest, SelectAndReceiveErrorsEndWith14)
{
    int videoSocket = player.rtp.videoSocket;
    player.rtp.videoSocket = socketWithPendingError();
    EXPECT_EQ(receive(), RECEIVE_FAILED);
    EXPECT_EQ(locals.threadResult, -14);
    close(player.rtp.videoSocket);

    // Clears the -14 of the first half, which would otherwise satisfy the second check by itself.
    locals = InputThreadLocals();
    // dup followed by close yields a descriptor number that is no longer open, while the fixture's
    // own socket stays intact.
    int closed = dup(videoSocket);
    close(closed);
    player.rtp.videoSocket = closed;
    EXPECT_EQ(receive(), RECEIVE_FAILED);
    EXPECT_EQ(locals.threadResult, -14);
    // The fixture gets its real socket back for whatever runs after the test body.
    player.rtp.videoSocket = videoSocket;
}

}  // namespace

// Datagrams of transport-stream packets without an RTP header on the video
// group carry both streams: the audio group is left, no sequence number is
// read, and what is not such a datagram is dropped from then on.
TEST_F(MulticastReceiveTest, TransportStreamDatagramsCarryVideoAndAudio)
{
    joinAudio();
    std::string packets;
    for (int i = 0; i < 7; ++i)
        packets += char(0x47) + std::string(187, char(i));
    ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, packets));
    CapturedOutput stdoutCapture;
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(stdoutCapture.finish(), "The video group carries an MPEG-2 transport stream: audio group left\n");
    EXPECT_EQ(kind, INPUT_TS_DATAGRAM);
    EXPECT_EQ(length, 7u * 188);
    EXPECT_EQ(player.rtp.packet.payloadLength, 7u * 188);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(player.rtp.packet.datagram), length), packets);
    EXPECT_EQ(player.rtp.audioSocket, -1);
    EXPECT_EQ(player.rtp.lastVideoSeq, -1);

    const std::string dropped[] = {rtpDatagram(1, 9000, 400), packets.substr(0, 200)};
    for (const std::string& datagram : dropped) {
        ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, datagram));
        EXPECT_EQ(receive(), RECEIVE_AGAIN);
    }
    ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, packets.substr(0, 2 * 188)));
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(kind, INPUT_TS_DATAGRAM);
    EXPECT_EQ(length, 2u * 188);
}

namespace {

// An RTP datagram of payload type 33: the fixed header, `csrcs` CSRC
// entries, a header extension of `extensionWords` words if not negative,
// the packets, and `padding` bytes of padding.
std::string tsInRtp(uint16_t seq, const std::string& packets, int csrcs = 0, int extensionWords = -1,
                    int padding = 0)
{
    std::string bytes = rtpDatagram(seq, 4242, 0).substr(0, 12);
    bytes[0] = char(0x80 | (padding > 0 ? 0x20 : 0) | (extensionWords >= 0 ? 0x10 : 0) | csrcs);
    bytes[1] = char(0x80 | 33);
    bytes += std::string(4 * size_t(csrcs), 'c');
    if (extensionWords >= 0)
        bytes += std::string("\xBE\xDE") + char(0) + char(extensionWords) +
                 std::string(4 * size_t(extensionWords), 'e');
    bytes += packets;
    if (padding > 0)
        bytes += std::string(size_t(padding - 1), '\0') + char(padding);
    return bytes;
}

std::string tsPackets(int count, char fill)
{
    std::string packets;
    for (int i = 0; i < count; ++i)
        packets += char(0x47) + std::string(187, char(fill + i));
    return packets;
}

}  // namespace

// A transport stream in RTP (payload type 33) on the video group carries both
// streams: the audio group is left; the datagrams go through the reorder
// stage in sequence, their packets (between the CSRC list or extension and
// the padding) handed on behind the 16 header bytes. A datagram of the
// sender that holds anything but whole packets is dropped, and datagrams
// without an RTP header are another sender's.
TEST_F(MulticastReceiveTest, TransportStreamInRtpGoesThroughTheReorderStage)
{
    joinAudio();
    CapturedOutput stdoutCapture;
    ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, tsInRtp(1, tsPackets(7, 'a'))));
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(stdoutCapture.finish(), "The video group carries an MPEG-2 transport stream in RTP: audio group left\n");
    EXPECT_EQ(kind, INPUT_TS_IN_RTP);
    EXPECT_EQ(length, 7u * 188);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(player.rtp.packet.datagram + RTP_HEADER_BYTES), length),
              tsPackets(7, 'a'));
    EXPECT_EQ(player.rtp.audioSocket, -1);
    EXPECT_EQ(player.rtp.lastVideoSeq, 1);

    struct Row {
        const char* name;
        std::string datagram;
        std::string packets;  // released with it; empty: dropped
        const char* error;
    };
    // The dropped ones leave no gap: the next keeps their number.
    std::string longExtension = tsInRtp(4, "", 0, 0);
    longExtension[15] = char(200);
    std::string longPadding = tsInRtp(4, tsPackets(1, 'e'), 0, -1, 5);
    longPadding.back() = char(255);
    const Row rows[] = {
        {"CSRC list and padding", tsInRtp(2, tsPackets(2, 'b'), 3, -1, 5), tsPackets(2, 'b'), ""},
        {"header extension", tsInRtp(3, tsPackets(5, 'c'), 0, 2), tsPackets(5, 'c'), ""},
        {"packets cut", tsInRtp(4, tsPackets(2, 'd').substr(0, 300)), "",
         "Dropped RTP datagram of 312 bytes: no whole transport-stream packets after its header.\n"},
        {"extension beyond the datagram", longExtension, "",
         "Dropped RTP datagram of 16 bytes: no whole transport-stream packets after its header.\n"},
        {"padding beyond the datagram", longPadding, "",
         "Dropped RTP datagram of 205 bytes: no whole transport-stream packets after its header.\n"},
        {"no RTP header", tsPackets(7, 'f'), "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, row.datagram));
        ReceiveOutcome outcome;
        EXPECT_EQ(receiveCapturingErrors(&outcome), row.error);
        if (row.packets.empty()) {
            EXPECT_EQ(outcome, RECEIVE_AGAIN);
            continue;
        }
        EXPECT_EQ(outcome, RECEIVE_CHUNK);
        EXPECT_EQ(kind, INPUT_TS_IN_RTP);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(player.rtp.packet.datagram + RTP_HEADER_BYTES), length),
                  row.packets);
    }
    EXPECT_EQ(player.senders.video.dropped, 1u) << "the datagram without an RTP header";

    // 5 before 4: held until 4 comes, then both in sequence.
    ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, tsInRtp(5, tsPackets(1, 'h'))));
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(kind, -1) << "held behind the gap";
    ASSERT_TRUE(sendDatagram(sender, TEST_VIDEO_GROUP, TEST_VIDEO_PORT, tsInRtp(4, tsPackets(1, 'g'))));
    ASSERT_EQ(receive(), RECEIVE_CHUNK);
    EXPECT_EQ(kind, INPUT_TS_IN_RTP);
    EXPECT_EQ(player.rtp.lastVideoSeq, 4);
    int64_t arrival = 0;
    int32_t lost = 0;
    RtpPacket* next = nextDatagram(&kind, &arrival, &lost);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(kind, INPUT_TS_IN_RTP);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(next->datagram + RTP_HEADER_BYTES), next->payloadLength),
              tsPackets(1, 'h'));
    EXPECT_EQ(player.rtp.lastVideoSeq, 5);
}
