// Fuzz target: the multicast input path. Each datagram of the input goes
// through a local datagram socket pair to the input thread's receive step
// (datagram decoding, sequence test, arrival check) and from there through
// processChunk (the demultiplexer's RTP branch and the stream analysis).
// The input is a 2-byte head, then datagrams:
//   0     start phase and flags (see startFromHead)
//   1     bit 0: an audio group is joined as well
//   then per datagram: a flag byte (bit 0: audio socket, bits 1-7: arrival
//   gap in ms, 127 for 70 s), a 2-byte length (modulo 2112, so that
//   datagrams longer than the receive area occur), and the datagram.
// Runs on libFuzzer's thread.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "MulticastReceive.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum { HEAD_BYTES = 2, RECORD_HEAD_BYTES = 3, LENGTH_MODULUS = RTP_DATAGRAM_BYTES + 64, LONG_GAP_CODE = 127 };
const int64_t LONG_GAP_USEC = 70000000;

// [0] is the player's end, [1] the sender's.
int videoPair[2];
int audioPair[2];

void makePair(int pair[2])
{
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair) != 0) {
        perror("rtp_fuzz: socketpair");
        exit(1);
    }
}

// The expected outcome of one datagram of `length` bytes on the given socket.
void checkReceived(ReceiveOutcome outcome, const InputThreadLocals& locals, const uint8_t* datagram, size_t length,
                   bool audio, uint32_t chunkLength, int kind)
{
    // A datagram too short for its header is dropped, whatever errno held.
    if (length < RTP_HEADER_BYTES) {
        FUZZ_CHECK(outcome == RECEIVE_AGAIN);
        return;
    }
    // The only failure a healthy socket can bring is silence of over 5 s.
    if (outcome == RECEIVE_FAILED) {
        FUZZ_CHECK(locals.threadResult == -23);
        return;
    }
    FUZZ_CHECK(outcome == RECEIVE_CHUNK);
    size_t kept = length < RTP_DATAGRAM_BYTES ? length : RTP_DATAGRAM_BYTES;
    FUZZ_CHECK(chunkLength == kept - RTP_HEADER_BYTES);
    FUZZ_CHECK(kind == (audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO));
    FUZZ_CHECK(player.rtp.packet.sequenceNumber == (datagram[2] << 8 | datagram[3]));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    makePair(videoPair);
    makePair(audioPair);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEAD_BYTES)
        return 0;
    freshPlayer();
    player.config.multicastMode = true;
    player.rtp.videoSocket = videoPair[0];
    bool withAudio = data[1] & 1;
    player.rtp.audioSocket = withAudio ? audioPair[0] : -1;
    InputThreadLocals locals;
    locals.lastAudioArrival = gettimeusec();
    locals.lastVideoArrival = locals.lastAudioArrival;
    startFromHead(data[0], locals);
    size_t at = HEAD_BYTES;
    while (isRunning() && size - at >= RECORD_HEAD_BYTES) {
        uint8_t flags = data[at];
        size_t length = size_t(data[at + 1] << 8 | data[at + 2]) % LENGTH_MODULUS;
        at += RECORD_HEAD_BYTES;
        if (length > size - at)
            length = size - at;
        const uint8_t* datagram = data + at;
        at += length;
        // Without an audio group nothing reads the audio socket.
        bool audio = withAudio && (flags & 1);
        FUZZ_CHECK(send(audio ? audioPair[1] : videoPair[1], datagram, length, 0) == ssize_t(length));
        uint32_t chunkLength = 0;
        int kind = INPUT_PROGRAM_STREAM;
        ReceiveOutcome outcome = receiveMulticastChunk(locals, &chunkLength, &kind);
        checkReceived(outcome, locals, datagram, length, audio, chunkLength, kind);
        if (outcome == RECEIVE_FAILED)
            break;
        int gapCode = flags >> 1;
        int64_t gap = gapCode == LONG_GAP_CODE ? LONG_GAP_USEC : int64_t(gapCode) * 1000;
        if (outcome == RECEIVE_CHUNK && !feedChunk(locals, chunkLength, kind, gap))
            break;
    }
    return 0;
}
