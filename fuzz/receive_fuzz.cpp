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
// pass within one execution without waiting. Once the input is through,
// each such read moves the clock beyond the silence limit and brings one
// stray RTCP datagram (so that no wait is left waiting): the loop ends. The
// unicast body ends with a reset connection.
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
// last seen.
const uint8_t* input;
size_t inputSize;
size_t inputAt;
bool withAudio;
int64_t skipped;
PlayerPhase phaseSeen;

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

int usedSockets(pollfd sockets[SOCKET_KINDS])
{
    int count = 0;
    for (int kind = 0; kind < SOCKET_KINDS; ++kind) {
        if (withAudio || (kind & TO_AUDIO) == 0)
            sockets[count++] = {pairs[kind][0], POLLIN, 0};
    }
    return count;
}

bool anyQueued()
{
    pollfd sockets[SOCKET_KINDS];
    return poll(sockets, nfds_t(usedSockets(sockets)), 0) > 0;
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
    send(pairs[kind][1], bytes, length, MSG_DONTWAIT);
}

// The next datagram of the input and those that come with it.
void deliverBurst()
{
    if (inputSize - inputAt < RECORD_HEAD_BYTES) {
        skip(PAST_SILENCE_USEC);
        sendDatagram(TO_VIDEO_RTCP, &STRAY_RTCP, 1);
        return;
    }
    bool first = true;
    while (inputSize - inputAt >= RECORD_HEAD_BYTES) {
        uint8_t flags = input[inputAt];
        int64_t gapCode = flags >> 2;
        if (!first && gapCode != 0)
            return;
        size_t length = size_t(input[inputAt + 1] << 8 | input[inputAt + 2]) % LENGTH_MODULUS;
        inputAt += RECORD_HEAD_BYTES;
        if (length > inputSize - inputAt)
            length = inputSize - inputAt;
        // Without an audio group its datagrams go to the video's sockets.
        int kind = withAudio ? flags & 3 : flags & 3 & ~TO_AUDIO;
        if (first)
            skip(gapCode * gapCode * gapCode * GAP_UNIT_USEC);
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

int64_t jitterClock()
{
    checkBetweenChunks();
    return gettimeusec();
}

// The receive's clock: the next datagrams come when it finds the sockets empty.
int64_t receiveClock()
{
    checkBetweenChunks();
    if (!anyQueued())
        deliverBurst();
    return gettimeusec();
}

void drain(int socketFd)
{
    unsigned char scratch[RTP_DATAGRAM_BYTES];
    while (recv(socketFd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
}

void setUpSockets(bool stamps)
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
    bool unicast = data[1] & 4;
    player.config.multicastMode = !unicast;
    if (unicast) {
        player.http.socket = startUnicastBody(data + HEAD_BYTES, size - HEAD_BYTES);
    } else {
        withAudio = data[1] & 1;
        setUpSockets(!(data[1] & 2));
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
        deliverBurst();

    pthread_t thread;
    FUZZ_CHECK(pthread_create(&thread, nullptr, inputThreadRunnable, nullptr) == 0);
    void* result = nullptr;
    pthread_join(thread, &result);
    // Healthy sockets never fail a read: the loop ends by silence or by the
    // reset that ends the body, or as the stream analysis or the latency
    // controller decide (a failed switch to playing stops it before it starts).
    int code = int(intptr_t(result));
    int expectedEnd = failedThread(unicast ? EXIT_STREAM_ENDED : EXIT_MULTICAST_SILENT);
    FUZZ_CHECK(code == 0 || code == failedThread(EXIT_STREAM_ERROR) || code == expectedEnd);
    FUZZ_CHECK(!isRunning());
    checkAndEmptyRings();
    if (unicast)
        close(player.http.socket);
    return 0;
}
