// One receive step of the multicast variant: a datagram of either group, its
// sequence test and the silence check; RTCP of either group on the side.
// Input thread.
#include "MulticastReceive.h"

#include <sys/select.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ExitCode.h"
#include "MulticastGroups.h"
#include "PlayerState.h"
#include "Rtcp.h"
#include "libcommon.h"

enum {
    SILENCE_LIMIT_USEC = 5000000,
    DATAGRAMS_PER_ARRIVAL_CHECK = 101,
    RTP_SSRC_AT = 8,
};

static ReceiveOutcome fail(InputThreadLocals& locals, ExitCode code)
{
    locals.threadResult = failedThread(code);
    return RECEIVE_FAILED;
}

// Reports a datagram that is not the successor of the previous one; the
// datagram is processed all the same.
static void testSequence(int32_t* lastSeq, uint16_t sequenceNumber, const char* stream)
{
    if (*lastSeq != -1) {
        int expected = (*lastSeq + 1) % 65536;
        if (sequenceNumber != expected) {
            logTo(stderr, LOG_DEBUG, "%s packet lost! Got %d, expected %d.", stream, sequenceNumber, expected);
        }
    }
    *lastSeq = sequenceNumber;
}

static bool silentTooLong(int64_t now, int64_t lastArrival)
{
    // Unsigned, so that a clock that went backwards counts as silence too.
    return static_cast<uint64_t>(now - lastArrival) > static_cast<uint64_t>(SILENCE_LIMIT_USEC);
}

// Every 101st datagram of both streams together: has either stream been
// silent for more than 5 s?
static bool arrivalCheckFails(InputThreadLocals& locals, bool withAudio)
{
    if (++locals.packetsSinceCheck < DATAGRAMS_PER_ARRIVAL_CHECK)
        return false;
    locals.packetsSinceCheck = 0;
    int64_t now = gettimeusec();
    return (withAudio && silentTooLong(now, locals.lastAudioArrival)) || silentTooLong(now, locals.lastVideoArrival);
}

static void watch(int socketFd, fd_set* readable, int* highest)
{
    if (socketFd < 0)
        return;
    FD_SET(socketFd, readable);
    if (socketFd > *highest)
        *highest = socketFd;
}

// RTCP keeps no stream alive: the silence check runs on each datagram.
static ReceiveOutcome receiveRtcp(InputThreadLocals& locals, bool audio, bool withAudio)
{
    ssize_t received = recv(audio ? player.audioRtcpSocket : player.videoRtcpSocket, player.rtcpDatagram,
                            RTCP_DATAGRAM_BYTES, 0);
    if (received >= 0)
        takeRtcp(audio, size_t(received));
    int64_t now = gettimeusec();
    if ((withAudio && silentTooLong(now, locals.lastAudioArrival)) || silentTooLong(now, locals.lastVideoArrival)) {
        syslog(LOG_DEBUG, "read timeout for audio or video multicast");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }
    return RECEIVE_AGAIN;
}

static uint32_t rtpSsrc(const RtpPacket& packet)
{
    const unsigned char* bytes = packet.datagram + RTP_SSRC_AT;
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals, uint32_t* length, int* kind)
{
    bool withAudio = player.audioSocket >= 0;
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    watch(player.videoSocket, &readable, &highest);
    if (withAudio)
        watch(player.audioSocket, &readable, &highest);
    watch(player.videoRtcpSocket, &readable, &highest);
    watch(player.audioRtcpSocket, &readable, &highest);
    timeval timeout{5, 0};
    int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EINTR)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "select() Read error (%d %s)", errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }
    if (ready == 0) {
        syslog(LOG_DEBUG, "select timeout/EOF.");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }

    for (bool rtcpOfAudio : {false, true}) {
        int rtcpSocket = rtcpOfAudio ? player.audioRtcpSocket : player.videoRtcpSocket;
        if (rtcpSocket >= 0 && FD_ISSET(rtcpSocket, &readable))
            return receiveRtcp(locals, rtcpOfAudio, withAudio);
    }
    bool audio = withAudio && FD_ISSET(player.audioSocket, &readable);
    const char* stream = audio ? "audio" : "video";
    if (!getRTPPacket(audio ? player.audioSocket : player.videoSocket, &player.rtpPacket)) {
        if (errno == EBADMSG)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "getRTPPacket() %s Read error (%d %s)", stream, errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }

    int64_t now = gettimeusec();
    if (audio) {
        testSequence(&player.lastAudioSeq, player.rtpPacket.sequenceNumber, "Audio");
        locals.lastAudioArrival = now;
    } else {
        testSequence(&player.lastVideoSeq, player.rtpPacket.sequenceNumber, "Video");
        locals.lastVideoArrival = now;
    }
    noteRtpArrival(audio, rtpSsrc(player.rtpPacket), player.rtpPacket.timestamp, now);
    updateAudioTimeline(now);
    *length = player.rtpPacket.payloadLength;
    *kind = audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO;

    if (arrivalCheckFails(locals, withAudio)) {
        syslog(LOG_DEBUG, "read timeout for audio or video multicast");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }
    return RECEIVE_CHUNK;
}
