// The receive steps of the multicast variant, one datagram at a time until
// the player plays, in batches from then on: a datagram of either group, its
// sequence test and the silence check; RTCP of either group on the side.
// Input thread.
#include "MulticastReceive.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ExitCode.h"
#include "MulticastGroups.h"
#include "PlayerState.h"
#include "Rtcp.h"
#include "TsDemux.h"
#include "libcommon.h"

enum {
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
    return static_cast<uint64_t>(now - lastArrival) > static_cast<uint64_t>(MULTICAST_SILENCE_USEC);
}

// Every 101st datagram of both streams together: has either stream been
// silent for more than 5 s?
static bool arrivalCheckFails(InputThreadLocals& locals, bool withAudio)
{
    if (++locals.packetsSinceCheck < DATAGRAMS_PER_ARRIVAL_CHECK)
        return false;
    locals.packetsSinceCheck = 0;
    int64_t now = player.rtp.clock();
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
    ssize_t received = recv(audio ? player.rtp.audioRtcpSocket : player.rtp.videoRtcpSocket, player.rtcp.datagram,
                            RTCP_DATAGRAM_BYTES, 0);
    if (received >= 0)
        takeRtcp(audio, size_t(received));
    int64_t now = player.rtp.clock();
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

// The sequence test and the arrival notes of a datagram taken.
static void noteDatagram(InputThreadLocals& locals, bool audio, const RtpPacket& packet, int64_t arrival)
{
    if (audio) {
        testSequence(&player.rtp.lastAudioSeq, packet.sequenceNumber, "Audio");
        locals.lastAudioArrival = arrival;
    } else {
        testSequence(&player.rtp.lastVideoSeq, packet.sequenceNumber, "Video");
        locals.lastVideoArrival = arrival;
    }
    noteRtpArrival(audio, rtpSsrc(packet), packet.timestamp, arrival);
    updateAudioTimeline(arrival);
}

// A datagram of transport-stream packets without an RTP header (the sync
// byte first, whole packets) on the video group carries the video and the
// audio: the audio group is left. It has no sequence number; the packets'
// continuity counters tell of losses. Datagrams the audio group still
// brings are dropped.
static bool takeTransportStream(InputThreadLocals& locals, bool audio, RtpPacket& packet, int64_t arrival)
{
    uint32_t received = uint32_t(packet.payloadLength) + RTP_HEADER_BYTES;
    if (audio || !isTransportStreamDatagram(packet.datagram, received))
        return false;
    packet.payloadLength = uint16_t(received);
    locals.lastVideoArrival = arrival;
    if (player.ts.datagrams)
        return true;
    player.ts.datagrams = true;
    logTo(stdout, LOG_INFO, "The video group carries an MPEG-2 transport stream%s",
          player.rtp.audioSocket >= 0 ? ": audio group left" : "");
    leaveMulticastGroup(&player.rtp.audioRtcpSocket, &player.rtp.audioMembership);
    leaveMulticastGroup(&player.rtp.audioSocket, &player.rtp.audioMembership);
    return true;
}

ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals, uint32_t* length, int* kind)
{
    bool withAudio = player.rtp.audioSocket >= 0;
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    watch(player.rtp.videoSocket, &readable, &highest);
    if (withAudio)
        watch(player.rtp.audioSocket, &readable, &highest);
    watch(player.rtp.videoRtcpSocket, &readable, &highest);
    watch(player.rtp.audioRtcpSocket, &readable, &highest);
    timeval timeout{time_t(MULTICAST_SILENCE_USEC / 1000000), 0};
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
        int rtcpSocket = rtcpOfAudio ? player.rtp.audioRtcpSocket : player.rtp.videoRtcpSocket;
        if (rtcpSocket >= 0 && FD_ISSET(rtcpSocket, &readable))
            return receiveRtcp(locals, rtcpOfAudio, withAudio);
    }
    bool audio = withAudio && FD_ISSET(player.rtp.audioSocket, &readable);
    const char* stream = audio ? "audio" : "video";
    if (!getRTPPacket(audio ? player.rtp.audioSocket : player.rtp.videoSocket, &player.rtp.packet)) {
        if (errno == EBADMSG)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "getRTPPacket() %s Read error (%d %s)", stream, errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }

    int64_t arrival = player.rtp.clock();
    if (takeTransportStream(locals, audio, player.rtp.packet, arrival)) {
        *kind = INPUT_TS_DATAGRAM;
    } else {
        if (player.ts.datagrams)
            return RECEIVE_AGAIN;
        noteDatagram(locals, audio, player.rtp.packet, arrival);
        *kind = audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO;
    }
    *length = player.rtp.packet.payloadLength;

    if (arrivalCheckFails(locals, withAudio)) {
        syslog(LOG_DEBUG, "read timeout for audio or video multicast");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }
    return RECEIVE_CHUNK;
}

void setBatchWait(int64_t usec)
{
    player.rtp.batchWaitUsec = usec > 0 ? usec : BATCH_WAIT_USEC;
}

void setReceiveClock(int64_t (*clock)())
{
    player.rtp.clock = clock ? clock : gettimeusec;
}

static bool eitherSilent(const InputThreadLocals& locals, bool withAudio, int64_t now)
{
    return (withAudio && silentTooLong(now, locals.lastAudioArrival)) || silentTooLong(now, locals.lastVideoArrival);
}

// Until the first stream's 5 s of silence are over, in whole milliseconds.
static int silenceTimeoutMs(const InputThreadLocals& locals, bool withAudio, int64_t now)
{
    int64_t last = locals.lastVideoArrival;
    if (withAudio && locals.lastAudioArrival < last)
        last = locals.lastAudioArrival;
    int64_t left = last + MULTICAST_SILENCE_USEC - now;
    return left < 0 ? 0 : int(left / 1000 + 1);
}

// Datagrams that come while the previous batch is taken, or during this
// pause after it, wait in their sockets for the next batch.
static void pauseAfterBatch(const InputThreadLocals& locals)
{
    int64_t left = locals.lastBatchTime + player.rtp.batchWaitUsec - player.rtp.clock();
    if (left <= 0)
        return;
    timespec pause{time_t(left / 1000000), long(left % 1000000) * 1000};
    nanosleep(&pause, nullptr);
}

// Tries at reading the wall clock between two readings of the monotonic one.
static const int OFFSET_TRIES = 3;
// An offset that moved by more than this since the previous batch: the wall
// clock was stepped (NTP at a box's start, a host setting its guest's time),
// and the batch's stamps may lie on either side of the step.
static const int64_t CLOCK_STEP_USEC = 200;

// The offset from the wall clock to the monotonic one. A preemption between
// the two readings would move every arrival of the batch by its length, so
// the wall clock is read between two monotonic readings, and of a few tries
// the one they hold closest counts.
static int64_t wallToMonotonicOffset()
{
    int64_t offset = 0;
    int64_t closest = INT64_MAX;
    for (int i = 0; i < OFFSET_TRIES && closest > 1; ++i) {
        int64_t before = player.rtp.clock();
        timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        int64_t after = player.rtp.clock();
        if (after - before >= closest)
            continue;
        closest = after - before;
        offset = before + closest / 2 - (int64_t(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000);
    }
    return offset;
}

// The kernel's time stamp is a wall-clock time: moved onto the monotonic
// clock by the offset between the two read once per batch, and never later
// than the read.
static int64_t arrivalOf(msghdr& message, int64_t offset, int64_t readTime)
{
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control; control = CMSG_NXTHDR(&message, control)) {
        if (control->cmsg_level != SOL_SOCKET || control->cmsg_type != SCM_TIMESTAMPNS)
            continue;
        timespec stamp;
        memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
        int64_t arrival = int64_t(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000 + offset;
        return arrival < readTime ? arrival : readTime;
    }
    return readTime;
}

// Reads what the socket holds into the batch from slot `first` on, moving
// the arrival stamps by `offset`, or, after a step of the wall clock, taking
// the read time for each: the number of datagrams read, or -1 on a read
// error.
static int drainSocket(int socketFd, int first, int64_t offset, bool stepped)
{
    RtpBatch& batch = player.rtp.batch;
    int room = RTP_BATCH_DATAGRAMS - first;
    for (int i = first; i < RTP_BATCH_DATAGRAMS; ++i) {
        batch.m_vectors[i] = {batch.packets[i].datagram, RTP_DATAGRAM_BYTES};
        msghdr& header = batch.m_messages[i].msg_hdr;
        header = {};
        header.msg_iov = &batch.m_vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = batch.m_control[i];
        header.msg_controllen = sizeof batch.m_control[i];
    }
    int got = recvmmsg(socketFd, &batch.m_messages[first], unsigned(room), MSG_DONTWAIT, nullptr);
    if (got < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    int64_t readTime = player.rtp.clock();
    for (int i = first; i < first + got; ++i)
        batch.arrivals[i] = stepped ? readTime : arrivalOf(batch.m_messages[i].msg_hdr, offset, readTime);
    return got;
}

static ReceiveOutcome readFailed(InputThreadLocals& locals, const char* stream)
{
    syslog(LOG_INFO, "recvmmsg() %s Read error (%d %s)", stream, errno, strerror(errno));
    return fail(locals, EXIT_STREAM_ENDED);
}

// Audio datagrams the previous batch held back move to the front of this
// one; returns how many.
static int carryHeldAudio()
{
    RtpBatch& batch = player.rtp.batch;
    int held = batch.audioCount - batch.nextAudio;
    for (int i = 0; i < held; ++i) {
        int from = batch.nextAudio + i;
        memmove(batch.packets[i].datagram, batch.packets[from].datagram, batch.m_messages[from].msg_len);
        batch.m_messages[i].msg_len = batch.m_messages[from].msg_len;
        batch.arrivals[i] = batch.arrivals[from];
    }
    return held;
}

ReceiveOutcome receiveMulticastBatch(InputThreadLocals& locals)
{
    RtpBatch& batch = player.rtp.batch;
    int held = carryHeldAudio();
    batch.count = batch.audioCount = held;
    batch.nextAudio = 0;
    bool withAudio = player.rtp.audioSocket >= 0;
    if (eitherSilent(locals, withAudio, player.rtp.clock())) {
        syslog(LOG_DEBUG, "read timeout for audio or video multicast");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }
    if (!locals.batchFilled)
        pauseAfterBatch(locals);
    pollfd sockets[4] = {{player.rtp.audioSocket, POLLIN, 0},
                         {player.rtp.videoSocket, POLLIN, 0},
                         {player.rtp.audioRtcpSocket, POLLIN, 0},
                         {player.rtp.videoRtcpSocket, POLLIN, 0}};
    int ready = poll(sockets, 4, held > 0 ? 0 : silenceTimeoutMs(locals, withAudio, player.rtp.clock()));
    if (ready < 0) {
        if (errno == EINTR)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "poll() Read error (%d %s)", errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }
    locals.lastBatchTime = player.rtp.clock();
    for (bool rtcpOfAudio : {true, false}) {
        if (sockets[rtcpOfAudio ? 2 : 3].revents & POLLIN) {
            ssize_t received = recv(rtcpOfAudio ? player.rtp.audioRtcpSocket : player.rtp.videoRtcpSocket,
                                    player.rtcp.datagram, RTCP_DATAGRAM_BYTES, MSG_DONTWAIT);
            if (received >= 0)
                takeRtcp(rtcpOfAudio, size_t(received));
        }
    }
    int64_t offset = wallToMonotonicOffset();
    bool stepped = locals.wallOffset != 0 && std::llabs(offset - locals.wallOffset) > CLOCK_STEP_USEC;
    locals.wallOffset = offset;
    // Held audio is newer than the video still waiting: the video comes first.
    if (withAudio && held == 0 && sockets[0].revents) {
        batch.audioCount = drainSocket(player.rtp.audioSocket, 0, offset, stepped);
        if (batch.audioCount < 0)
            return readFailed(locals, "audio");
    }
    batch.count = batch.nextVideo = batch.audioCount;
    if (sockets[1].revents && batch.count < RTP_BATCH_DATAGRAMS) {
        int video = drainSocket(player.rtp.videoSocket, batch.count, offset, stepped);
        if (video < 0)
            return readFailed(locals, "video");
        batch.count += video;
    }
    locals.batchFilled = batch.count == RTP_BATCH_DATAGRAMS;
    return batch.count > 0 ? RECEIVE_CHUNK : RECEIVE_AGAIN;
}

// A filled batch may have left video in its socket that came before the
// batch's later audio: that audio waits for the next batch, so that the two
// groups are taken in the order they came even when the input falls behind.
static bool audioWaitsForVideo(int index)
{
    const RtpBatch& batch = player.rtp.batch;
    bool videoCut = batch.count == RTP_BATCH_DATAGRAMS && batch.count > batch.audioCount;
    return videoCut && batch.arrivals[index] > batch.arrivals[batch.count - 1];
}

RtpPacket* takeBatchDatagram(InputThreadLocals& locals, int* kind, int64_t* arrival)
{
    RtpBatch& batch = player.rtp.batch;
    for (;;) {
        bool audioLeft = batch.nextAudio < batch.audioCount;
        bool videoLeft = batch.nextVideo < batch.count;
        if (!videoLeft && (!audioLeft || audioWaitsForVideo(batch.nextAudio)))
            return nullptr;
        bool audio = audioLeft && (!videoLeft || batch.arrivals[batch.nextAudio] <= batch.arrivals[batch.nextVideo]);
        int index = audio ? batch.nextAudio++ : batch.nextVideo++;
        RtpPacket& packet = batch.packets[index];
        if (!decodeRtpHeader(&packet, batch.m_messages[index].msg_len))
            continue;
        *arrival = batch.arrivals[index];
        if (takeTransportStream(locals, audio, packet, *arrival)) {
            *kind = INPUT_TS_DATAGRAM;
            return &packet;
        }
        if (player.ts.datagrams)
            continue;
        *kind = audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO;
        noteDatagram(locals, audio, packet, *arrival);
        return &packet;
    }
}
