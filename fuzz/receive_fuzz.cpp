// Fuzz target: the input thread as the player runs it (inputThreadRunnable,
// on a thread of its own), in either variant. Multicast: over local datagram
// socket pairs for both groups and their RTCP, the receive one datagram at a
// time, then in batches while playing, the RTCP read inside a batch, the
// sender reports, the wait for them and the alignment by arrival, and the
// silence checks. Unicast: the stream body over a local stream socket pair.
//
// The datagrams reach the sockets when the receive reads its clock and finds
// every socket empty; the clock (the receive's and the jitter meter's, which
// the input moves on) then jumps by the gap the input gives, so that seconds
// pass within one execution without waiting. A burst that comes after a
// gap of the reorder stage is due waits until the gap is given up: while
// playing, the clock moves to the deadline and the batch's wait wakes at
// once; before, after a burst of RTCP alone (nothing reaches the stage on
// the way), the select's short wait for the deadline passes for real, and the
// burst comes at the read of the jitter meter's clock after it. Once the
// input is through, each such read moves the clock beyond the silence limit
// and brings one stray RTCP datagram (so that no wait is left waiting): the
// loop ends. A transport-stream datagram makes the player leave the audio
// group, closing its ends of the audio pairs: from then on the audio's
// datagrams go to the video's sockets, and the pairs are made anew after the
// input. The unicast body ends with a reset connection.
// The input is a 2-byte head, then datagrams, or the body:
//   0     start phase and flags (see startFromHead)
//   1     bit 0: an audio group is joined as well (with its RTCP);
//         bit 1: the sockets give no kernel time stamps;
//         bit 2: unicast, the rest of the input is the body
//   then per datagram: a flag byte (bits 0-1: to the video group, the audio
//   group, the video RTCP or the audio RTCP; bits 2-7: the gap g before it,
//   g^3 * 40 us, up to 10 s; 0: it comes with the one before), a 2-byte
//   length (modulo 2112, so that datagrams longer than the receive area
//   occur), and the datagram.
// Runs on libFuzzer's thread and the input thread it starts for each input.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ExitCode.h"
#include "FuzzSupport.h"
#include "JitterMeter.h"
#include "MulticastReceive.h"
#include "PlayerState.h"
#include "RtpReorder.h"
#include "libcommon.h"

namespace {

enum {
    HEAD_BYTES = 2,
    RECORD_HEAD_BYTES = 3,
    LENGTH_MODULUS = RTP_DATAGRAM_BYTES + 64,
    GAP_UNIT_USEC = 40,
    SENDER_BUFFER_BYTES = 1 << 20,
};
// Where a datagram goes, as the flag's bits 0-1 say; the audio's are odd.
enum SocketKind { TO_VIDEO, TO_AUDIO, TO_VIDEO_RTCP, TO_AUDIO_RTCP, SOCKET_KINDS };
// A batch bound short enough that the pause before a batch costs little real time.
const int64_t FUZZ_BATCH_WAIT_USEC = 100;
// Past the input, each empty read of the clock moves it this far.
const int64_t PAST_SILENCE_USEC = MULTICAST_SILENCE_USEC + 1000000;
const unsigned char STRAY_RTCP = 0;

// [i][0] is the player's end, [i][1] the sender's, indexed as the flag's socket.
int pairs[SOCKET_KINDS][2];

// The input being delivered, the time skipped in it so far and the phase
// last seen; the burst held back for a gap to be given up, with the time it
// comes at, and whether the last burst was RTCP alone.
const uint8_t* input;
size_t inputSize;
size_t inputAt;
int64_t skipped;
PlayerPhase phaseSeen;
bool burstHeldBack;
int64_t heldBurstAt;
bool rtcpOnlyBurst;

void makePair(int pair[2])
{
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0) {
        perror("receive_fuzz: socketpair");
        exit(1);
    }
    // A burst of many datagrams fits; past that a datagram is dropped, as the kernel would.
    int size = SENDER_BUFFER_BYTES;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// The sockets the player still reads (the audio's are closed when it leaves the group).
bool anyQueued()
{
    pollfd sockets[SOCKET_KINDS] = {{player.rtp.videoSocket, POLLIN, 0},
                                    {player.rtp.audioSocket, POLLIN, 0},
                                    {player.rtp.videoRtcpSocket, POLLIN, 0},
                                    {player.rtp.audioRtcpSocket, POLLIN, 0}};
    return poll(sockets, SOCKET_KINDS, 0) > 0;
}

void skip(int64_t usec)
{
    skipped += usec;
    setTimeSkipped(skipped);
}

// Before the batches, a datagram too short for its header is dropped without
// a look at the clock; were it the last one queued, the receive would wait
// for real. So until the player plays, such datagrams are filled with zeros
// up to the header.
void sendDatagram(int kind, const uint8_t* bytes, size_t length)
{
    static unsigned char padded[RTP_HEADER_BYTES];
    if ((kind == TO_VIDEO || kind == TO_AUDIO) && length < RTP_HEADER_BYTES && player.shared.phase != PHASE_PLAYING) {
        memset(padded, 0, sizeof padded);
        memcpy(padded, bytes, length);
        bytes = padded;
        length = RTP_HEADER_BYTES;
    }
    // A full socket drops the datagram; one at least is queued then.
    send(pairs[kind][1], bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// How long after the burst before it the next burst comes.
int64_t nextBurstGap()
{
    if (inputSize - inputAt < RECORD_HEAD_BYTES)
        return PAST_SILENCE_USEC;
    int64_t gapCode = input[inputAt] >> 2;
    return gapCode * gapCode * gapCode * GAP_UNIT_USEC;
}

// The next datagram of the input and those that come with it, at `at` on the clock.
void deliverBurst(int64_t at)
{
    burstHeldBack = false;
    int64_t now = gettimeusec();
    if (at > now)
        skip(at - now);
    rtcpOnlyBurst = true;
    if (inputSize - inputAt < RECORD_HEAD_BYTES) {
        sendDatagram(TO_VIDEO_RTCP, &STRAY_RTCP, 1);
        return;
    }
    bool first = true;
    while (inputSize - inputAt >= RECORD_HEAD_BYTES) {
        uint8_t flags = input[inputAt];
        if (!first && flags >> 2 != 0)
            return;
        size_t length = size_t(input[inputAt + 1] << 8 | input[inputAt + 2]) % LENGTH_MODULUS;
        inputAt += RECORD_HEAD_BYTES;
        if (length > inputSize - inputAt)
            length = inputSize - inputAt;
        // Without an audio group (never joined, or left) its datagrams go to the video's sockets.
        int kind = player.rtp.audioSocket >= 0 ? flags & 3 : flags & 3 & ~TO_AUDIO;
        rtcpOnlyBurst = rtcpOnlyBurst && (kind == TO_VIDEO_RTCP || kind == TO_AUDIO_RTCP);
        sendDatagram(kind, input + inputAt, length);
        inputAt += length;
        first = false;
    }
}


// Between two reads of either clock the input thread has taken whole
// chunks: the phase never goes back, and the block rings hold whole blocks.
// They are emptied here, as the feeders would.
void checkBetweenChunks()
{
    FUZZ_CHECK(player.shared.phase >= phaseSeen);
    phaseSeen = player.shared.phase;
    checkAndEmptyRings();
    liftFillLimits();
}

// Before playing, a burst held back comes once its gap is due: the select
// has waited for it.
int64_t jitterClock()
{
    checkBetweenChunks();
    if (burstHeldBack && !anyQueued()) {
        int64_t deadline = reorderWake();
        if (deadline == 0 || deadline <= gettimeusec())
            deliverBurst(heldBurstAt);
    }
    return gettimeusec();
}

// The receive's clock: the next datagrams come when it finds the sockets
// empty, unless a gap is to be given up before they come. Before playing, a
// datagram read just before this has not reached the reorder stage yet and
// may fill its gap, and then the select would wait for real: there the
// burst is held back only behind RTCP alone.
int64_t receiveClock()
{
    checkBetweenChunks();
    if (anyQueued())
        return gettimeusec();
    int64_t now = gettimeusec();
    if (!burstHeldBack)
        heldBurstAt = now + nextBurstGap();
    int64_t deadline = reorderWake();
    bool playing = player.shared.phase == PHASE_PLAYING;
    if (deadline != 0 && deadline < heldBurstAt && (playing || rtcpOnlyBurst || burstHeldBack)) {
        burstHeldBack = true;
        if (playing && deadline > now)
            skip(deadline - now);
        return gettimeusec();
    }
    deliverBurst(heldBurstAt);
    return gettimeusec();
}

void drain(int socketFd)
{
    unsigned char scratch[RTP_DATAGRAM_BYTES];
    while (recv(socketFd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
}

void setUpSockets(bool withAudio, bool stamps)
{
    int on = stamps ? 1 : 0;
    for (auto& pair : pairs) {
        drain(pair[0]);
        setsockopt(pair[0], SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    player.rtp.videoSocket = pairs[TO_VIDEO][0];
    player.rtp.audioSocket = withAudio ? pairs[TO_AUDIO][0] : -1;
    player.rtp.videoRtcpSocket = pairs[TO_VIDEO_RTCP][0];
    player.rtp.audioRtcpSocket = withAudio ? pairs[TO_AUDIO_RTCP][0] : -1;
}

// The player closed its ends of the audio pairs when it left the group.
void renewAudioPairs()
{
    for (int kind : {TO_AUDIO, TO_AUDIO_RTCP}) {
        close(pairs[kind][1]);
        makePair(pairs[kind]);
    }
}

// The body waits whole in the socket. A byte left unread at the encoder's
// end makes its close a reset: the reads end with ECONNRESET after the body,
// not with the end of the stream, whose play-out would wait for pictures
// that the inert decoder never shows.
int startUnicastBody(const uint8_t* body, size_t length)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        perror("receive_fuzz: socketpair");
        exit(1);
    }
    int room = SENDER_BUFFER_BYTES;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    send(pair[1], body, length, MSG_DONTWAIT);
    unsigned char unread = 0;
    send(pair[0], &unread, 1, MSG_DONTWAIT);
    close(pair[1]);
    return pair[0];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    for (auto& pair : pairs)
        makePair(pair);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEAD_BYTES)
        return 0;
    freshPlayer();
    skipped = 0;
    setTimeSkipped(0);
    burstHeldBack = false;
    bool unicast = data[1] & 4;
    player.config.multicastMode = !unicast;
    if (unicast) {
        player.http.socket = startUnicastBody(data + HEAD_BYTES, size - HEAD_BYTES);
    } else {
        setUpSockets(data[1] & 1, !(data[1] & 2));
        input = data;
        inputSize = size;
        inputAt = HEAD_BYTES;
        setReceiveClock(receiveClock);
        setBatchWait(FUZZ_BATCH_WAIT_USEC);
    }
    setJitterClock(jitterClock);
    InputThreadLocals startLocals;
    startFromHead(data[0], startLocals);
    phaseSeen = player.shared.phase;
    liftFillLimits();
    // One datagram at a time, the receive waits before it reads the clock.
    if (!unicast)
        deliverBurst(gettimeusec() + nextBurstGap());

    pthread_t thread;
    FUZZ_CHECK(pthread_create(&thread, nullptr, inputThreadRunnable, nullptr) == 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    // Healthy sockets never fail a read: the loop ends by silence or by the
    // reset that ends the body, as the stream analysis or the latency
    // controller decide (a failed switch to playing stops it before it
    // starts), at a transport stream without MPEG video, or, multicast, when
    // a stream's sender fell silent while another sends.
    int code = int(intptr_t(result));
    bool documented = code == 0 || code == failedThread(EXIT_STREAM_ERROR) || code == failedThread(EXIT_NO_MPEG_VIDEO);
    if (unicast)
        documented = documented || code == failedThread(EXIT_STREAM_ENDED);
    else
        documented = documented || code == failedThread(EXIT_MULTICAST_SILENT) ||
                     code == failedThread(EXIT_SENDER_CHANGED);
    FUZZ_CHECK(documented);
    FUZZ_CHECK(!isRunning());
    checkAndEmptyRings();
    if (unicast)
        close(player.http.socket);
    else if ((data[1] & 1) && player.rtp.audioSocket < 0)
        renewAudioPairs();
    return 0;
}
