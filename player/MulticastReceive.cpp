// The receive steps of the multicast variant, one datagram at a time until
// the player plays, in batches from then on: a datagram of either group, its
// sender check and the silence check, RTCP of either group on the side; and
// each stream's datagrams through its reorder stage on their way to the
// demultiplexer (a transport stream in RTP too); datagrams of transport-stream
// packets without an RTP header go to it as they come. Input thread.
#include "MulticastReceive.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ExitCode.h"
#include "JitterMeter.h"
#include "MulticastGroups.h"
#include "PlayerState.h"
#include "Rtcp.h"
#include "RtpReorder.h"
#include "RtpSenders.h"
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

static ReorderStream& reorderFor(bool audio)
{
    return audio ? player.reorder.audio : player.reorder.video;
}

static bool releaseDue(int64_t now)
{
    int64_t wake = reorderWake();
    return wake != 0 && wake <= now;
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
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    ssize_t received = recvfrom(audio ? player.rtp.audioRtcpSocket : player.rtp.videoRtcpSocket,
                                player.rtcp.datagram, RTCP_DATAGRAM_BYTES, 0, reinterpret_cast<sockaddr*>(&source),
                                &sourceLength);
    if (received >= 0 && rtcpFromSender(audio, source, player.rtcp.datagram, size_t(received)))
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

static void noteArrival(InputThreadLocals& locals, bool audio, int64_t arrival)
{
    (audio ? locals.lastAudioArrival : locals.lastVideoArrival) = arrival;
}

// A datagram of the stream's own sender arrived; false when it is not (it is
// dropped), and *changed when the sender changed, which ends the run.
static bool acceptDatagram(InputThreadLocals& locals, bool audio, const RtpPacket& packet, const sockaddr_in& source,
                           int64_t arrival, bool* changed)
{
    SenderVerdict verdict = checkRtpSender(audio, packet, source, arrival);
    *changed = verdict == SENDER_CHANGED;
    if (verdict != SENDER_HOLDER)
        return false;
    noteArrival(locals, audio, arrival);
    return true;
}

// The video group carries a transport stream, and with it the audio: said
// once, and the audio group is left. Datagrams the audio group still brings
// are dropped.
static void carryTransportStream(bool inRtp)
{
    player.ts.datagrams = true;
    player.ts.inRtp = inRtp;
    logTo(stdout, LOG_INFO, "The video group carries an MPEG-2 transport stream%s%s", inRtp ? " in RTP" : "",
          player.rtp.audioSocket >= 0 ? ": audio group left" : "");
    leaveMulticastGroup(&player.rtp.audioRtcpSocket, &player.rtp.audioMembership);
    leaveMulticastGroup(&player.rtp.audioSocket, &player.rtp.audioMembership);
}

// A datagram of transport-stream packets without an RTP header (the sync
// byte first, whole packets) on the video group. It has no sequence number
// (the packets' continuity counters tell of losses), so it passes by the
// sender check and the reorder stage. Once the video sender's RTP carries
// the transport stream, such a datagram is another sender's.
static bool takeTransportStream(InputThreadLocals& locals, bool audio, RtpPacket& packet, size_t received,
                                int64_t arrival)
{
    if (audio || player.ts.inRtp || !isTransportStreamDatagram(packet.datagram, uint32_t(received)))
        return false;
    packet.payloadLength = uint16_t(received);
    locals.lastVideoArrival = arrival;
    if (!player.ts.datagrams)
        carryTransportStream(false);
    return true;
}

// Whether RTP datagrams of the group are looked at: not beside a transport
// stream without RTP headers, nor on the audio group once the video group's
// RTP carries a transport stream.
static bool rtpOfGroupTaken(bool audio)
{
    return !player.ts.datagrams || (player.ts.inRtp && !audio);
}

// A decoded RTP datagram of `received` bytes: its sender checked (false:
// dropped, *changed as for acceptDatagram). The video sender's first
// datagram tells what the group carries: with payload type 33 a transport
// stream (RFC 2250 section 2), whose packets are then taken out of each
// datagram; one that holds anything else is dropped, and the reorder stage
// reports its gap.
static bool acceptRtp(InputThreadLocals& locals, bool audio, RtpPacket& packet, const sockaddr_in& source,
                      int64_t arrival, size_t received, bool* changed)
{
    if (!acceptDatagram(locals, audio, packet, source, arrival, changed))
        return false;
    if (audio)
        return true;
    if (!player.rtp.videoCarriageKnown) {
        player.rtp.videoCarriageKnown = true;
        if (rtpPayloadType(packet) == RTP_PAYLOAD_MP2T)
            carryTransportStream(true);
    }
    return !player.ts.inRtp || takeTransportPayload(&packet, received);
}

// How long the wait for a datagram may last: until the first gap is to be
// given up, at most `limit`.
static timeval selectTimeout(int64_t limitUsec)
{
    int64_t wake = reorderWake();
    int64_t wait = limitUsec;
    if (wake != 0)
        wait = std::clamp<int64_t>(wake - jitterClockNow(), 0, limitUsec);
    return {time_t(wait / 1000000), suseconds_t(wait % 1000000)};
}

ReceiveOutcome receiveMulticastChunk(InputThreadLocals& locals)
{
    player.reorder.holdUsec = batchBound();
    bool withAudio = player.rtp.audioSocket >= 0;
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    watch(player.rtp.videoSocket, &readable, &highest);
    if (withAudio)
        watch(player.rtp.audioSocket, &readable, &highest);
    watch(player.rtp.videoRtcpSocket, &readable, &highest);
    watch(player.rtp.audioRtcpSocket, &readable, &highest);
    timeval timeout = selectTimeout(MULTICAST_SILENCE_USEC);
    int ready = select(highest + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        if (errno == EINTR)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "select() Read error (%d %s)", errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }
    player.rtp.releaseTime = jitterClockNow();
    if (ready == 0) {
        if (releaseDue(player.rtp.releaseTime))
            return RECEIVE_CHUNK;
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
    if (!getRTPPacket(audio ? player.rtp.audioSocket : player.rtp.videoSocket, &player.rtp.packet,
                      &player.rtp.packetSource)) {
        if (errno == EBADMSG)
            return releaseDue(player.rtp.releaseTime) ? RECEIVE_CHUNK : RECEIVE_AGAIN;
        syslog(LOG_INFO, "getRTPPacket() %s Read error (%d %s)", stream, errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }
    // Datagrams read one at a time arrived when they were read.
    int64_t arrival = player.rtp.clock();
    size_t received = size_t(player.rtp.packet.payloadLength) + RTP_HEADER_BYTES;
    player.rtp.packetTransport = takeTransportStream(locals, audio, player.rtp.packet, received, arrival);
    bool changed = false;
    if (!player.rtp.packetTransport &&
        (!rtpOfGroupTaken(audio) ||
         !acceptRtp(locals, audio, player.rtp.packet, player.rtp.packetSource, arrival, received, &changed))) {
        if (changed)
            return fail(locals, EXIT_SENDER_CHANGED);
        return releaseDue(player.rtp.releaseTime) ? RECEIVE_CHUNK : RECEIVE_AGAIN;
    }
    player.rtp.packetWaiting = true;
    player.rtp.packetAudio = audio;
    player.rtp.packetArrival = player.rtp.releaseTime;

    if (arrivalCheckFails(locals, withAudio)) {
        syslog(LOG_DEBUG, "read timeout for audio or video multicast");
        return fail(locals, EXIT_MULTICAST_SILENT);
    }
    return RECEIVE_CHUNK;
}

int64_t batchBound()
{
    if (player.rtp.batchWaitUsec > 0)
        return player.rtp.batchWaitUsec;
    double period = player.analysis.framePeriod;
    if (!(period >= 1000 && period < double(MAX_BATCH_WAIT_USEC)))
        return MAX_BATCH_WAIT_USEC;
    return int64_t(period);
}

void setBatchWait(int64_t usec)
{
    player.rtp.batchWaitUsec = usec > 0 ? usec : 0;
}

void setReceiveClock(int64_t (*clock)())
{
    player.rtp.clock = clock ? clock : gettimeusec;
}

static bool eitherSilent(const InputThreadLocals& locals, bool withAudio, int64_t now)
{
    return (withAudio && silentTooLong(now, locals.lastAudioArrival)) || silentTooLong(now, locals.lastVideoArrival);
}

// Until the first stream's 5 s of silence are over, or the first gap is to
// be given up, in whole milliseconds.
static int batchTimeoutMs(const InputThreadLocals& locals, bool withAudio, int64_t now)
{
    int64_t last = locals.lastVideoArrival;
    if (withAudio && locals.lastAudioArrival < last)
        last = locals.lastAudioArrival;
    int64_t until = last + MULTICAST_SILENCE_USEC;
    int64_t wake = reorderWake();
    if (wake != 0)
        until = std::min(until, wake);
    int64_t left = until - now;
    return left < 0 ? 0 : int(left / 1000 + 1);
}

// Datagrams that come while the previous batch is taken, or during this
// pause after it, wait in their sockets for the next batch; a gap to be
// given up ends the pause early.
static void pauseAfterBatch(const InputThreadLocals& locals)
{
    int64_t until = locals.lastBatchTime + batchBound();
    int64_t wake = reorderWake();
    if (wake != 0)
        until = std::min(until, wake);
    int64_t left = until - player.rtp.clock();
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
        batch.m_sources[i] = {};
        header.msg_name = &batch.m_sources[i];
        header.msg_namelen = sizeof batch.m_sources[i];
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
        batch.accepted[i] = batch.accepted[from];
        batch.transport[i] = batch.transport[from];
        batch.packets[i].sequenceNumber = batch.packets[from].sequenceNumber;
        batch.packets[i].timestamp = batch.packets[from].timestamp;
        batch.packets[i].payloadLength = batch.packets[from].payloadLength;
    }
    return held;
}

// Checks the header and the sender of the datagrams read into the batch
// from `first` on; false when the sender changed, which ends the run.
static bool acceptBatch(InputThreadLocals& locals, int first)
{
    RtpBatch& batch = player.rtp.batch;
    for (int i = first; i < batch.count; ++i) {
        bool audio = i < batch.audioCount;
        bool changed = false;
        size_t received = batch.m_messages[i].msg_len;
        batch.transport[i] = takeTransportStream(locals, audio, batch.packets[i], received, batch.arrivals[i]);
        batch.accepted[i] = batch.transport[i] ||
                            (rtpOfGroupTaken(audio) && decodeRtpHeader(&batch.packets[i], received) &&
                             acceptRtp(locals, audio, batch.packets[i], batch.m_sources[i], batch.arrivals[i], received,
                                       &changed));
        if (changed)
            return false;
    }
    return true;
}

ReceiveOutcome receiveMulticastBatch(InputThreadLocals& locals)
{
    player.reorder.holdUsec = batchBound();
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
    int ready = poll(sockets, 4, held > 0 ? 0 : batchTimeoutMs(locals, withAudio, player.rtp.clock()));
    if (ready < 0) {
        if (errno == EINTR)
            return RECEIVE_AGAIN;
        syslog(LOG_INFO, "poll() Read error (%d %s)", errno, strerror(errno));
        return fail(locals, EXIT_STREAM_ENDED);
    }
    locals.lastBatchTime = player.rtp.clock();
    for (bool rtcpOfAudio : {true, false}) {
        if (sockets[rtcpOfAudio ? 2 : 3].revents & POLLIN) {
            sockaddr_in source{};
            socklen_t sourceLength = sizeof source;
            ssize_t received = recvfrom(rtcpOfAudio ? player.rtp.audioRtcpSocket : player.rtp.videoRtcpSocket,
                                        player.rtcp.datagram, RTCP_DATAGRAM_BYTES, MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&source), &sourceLength);
            if (received >= 0 && rtcpFromSender(rtcpOfAudio, source, player.rtcp.datagram, size_t(received)))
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
    if (!acceptBatch(locals, held))
        return fail(locals, EXIT_SENDER_CHANGED);
    locals.batchFilled = batch.count == RTP_BATCH_DATAGRAMS;
    player.rtp.releaseTime = player.rtp.clock();
    return batch.count > 0 || releaseDue(player.rtp.releaseTime) ? RECEIVE_CHUNK : RECEIVE_AGAIN;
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

// The batch's next accepted datagram in the order of arrival (audio first on
// a tie), and whether it is one of transport-stream packets; null when the
// batch is through.
static RtpPacket* takeBatchDatagram(bool* audio, int64_t* arrival, bool* transport)
{
    RtpBatch& batch = player.rtp.batch;
    for (;;) {
        bool audioLeft = batch.nextAudio < batch.audioCount;
        bool videoLeft = batch.nextVideo < batch.count;
        if (!videoLeft && (!audioLeft || audioWaitsForVideo(batch.nextAudio)))
            return nullptr;
        *audio = audioLeft && (!videoLeft || batch.arrivals[batch.nextAudio] <= batch.arrivals[batch.nextVideo]);
        int index = *audio ? batch.nextAudio++ : batch.nextVideo++;
        if (!batch.accepted[index])
            continue;
        *arrival = batch.arrivals[index];
        *transport = batch.transport[index];
        return &batch.packets[index];
    }
}

static RtpPacket* takeReceived(bool* audio, int64_t* arrival, bool* transport)
{
    if (!player.rtp.packetWaiting)
        return takeBatchDatagram(audio, arrival, transport);
    player.rtp.packetWaiting = false;
    *audio = player.rtp.packetAudio;
    *arrival = player.rtp.packetArrival;
    *transport = player.rtp.packetTransport;
    return &player.rtp.packet;
}

// A datagram released in sequence: its stream's last number, the sender's
// notes and the audio's timeline.
static RtpPacket* released(bool audio, RtpPacket* packet, int64_t arrival, int* kind)
{
    (audio ? player.rtp.lastAudioSeq : player.rtp.lastVideoSeq) = packet->sequenceNumber;
    noteRtpArrival(audio, rtpSsrc(*packet), packet->timestamp, arrival);
    updateAudioTimeline(arrival);
    *kind = audio ? INPUT_RTP_AUDIO : player.ts.inRtp ? INPUT_TS_IN_RTP : INPUT_RTP_VIDEO;
    return packet;
}

RtpPacket* nextDatagram(int* kind, int64_t* arrival, int32_t* lost)
{
    // A gap is given up only once everything read has been offered: what
    // fills it may have come just after the datagram that opened it.
    bool readThrough = false;
    for (;;) {
        for (bool audio : {false, true}) {
            RtpPacket* held = reorderNext(reorderFor(audio), readThrough ? player.rtp.releaseTime : 0, arrival, lost);
            if (held)
                return released(audio, held, *arrival, kind);
        }
        if (readThrough)
            return nullptr;
        bool audio = false, transport = false;
        RtpPacket* packet = takeReceived(&audio, arrival, &transport);
        if (!packet) {
            readThrough = true;
            continue;
        }
        if (transport) {
            *lost = 0;
            *kind = INPUT_TS_DATAGRAM;
            return packet;
        }
        if (reorderOffer(reorderFor(audio), *packet, *arrival) == REORDER_IN_ORDER) {
            *lost = 0;
            return released(audio, packet, *arrival, kind);
        }
    }
}
