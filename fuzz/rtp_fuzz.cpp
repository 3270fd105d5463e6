// Fuzz target: the multicast input path. Each datagram of the input goes
// through a local datagram socket pair to the input thread's receive step
// (datagram decoding, sender check, arrival check) and from there through
// the reorder stages and processDatagrams (the demultiplexer's RTP branch
// and the stream analysis). The input is a 2-byte head, then datagrams:
//   0     start phase and flags (see startFromHead)
//   1     bit 0: an audio group is joined as well; bit 1: the datagram's
//         sequence number and SSRC come from its record head (below)
//   then per datagram: a flag byte (bit 0: audio socket, bits 1-7: arrival
//   gap in ms, 127 for 70 s), a 2-byte length (modulo 2112, so that
//   datagrams longer than the receive area occur), and the datagram. With
//   head bit 1 set the datagram's first 3 bytes are a sequence-number step
//   (signed 16 bits) and one of four SSRCs, and the target writes version 2,
//   the sequence number, that SSRC and a serial number into the datagram.
// Every datagram released is checked: no serial comes out twice, and a
// stream's released (extended) sequence numbers only go up.
// Runs on libFuzzer's thread.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

enum { SEQUENCE_HEAD_BYTES = 3, SERIAL_AT = RTP_HEADER_BYTES, SERIAL_BYTES = 4, SSRCS = 4 };
const uint32_t SSRC_BASE = 0x51000000;

// Serial numbers released so far in this input, by stream.
std::vector<bool> releasedSerials;

// The expected outcome of one datagram of `length` bytes.
void checkReceived(ReceiveOutcome outcome, const InputThreadLocals& locals, size_t length)
{
    // A datagram too short for its header is dropped, whatever errno held;
    // the step still hands on a gap that is to be given up.
    bool gapWaits = reorderDeadline(player.reorder.video) != 0 || reorderDeadline(player.reorder.audio) != 0;
    if (length < RTP_HEADER_BYTES) {
        FUZZ_CHECK(outcome == RECEIVE_AGAIN || (outcome == RECEIVE_CHUNK && gapWaits));
        return;
    }
    // The failures a healthy socket can bring: silence of over 5 s, or a
    // sender silent for a second while another sends.
    if (outcome == RECEIVE_FAILED) {
        FUZZ_CHECK(locals.threadResult == -23 || locals.threadResult == -25);
        return;
    }
    FUZZ_CHECK(outcome == RECEIVE_CHUNK || outcome == RECEIVE_AGAIN);
}

// Writes version 2, the sequence number, the SSRC and the serial into a
// datagram of at least RTP_HEADER_BYTES + SERIAL_BYTES bytes.
void stampDatagram(uint8_t* datagram, uint16_t seq, uint32_t ssrc, uint32_t serial)
{
    datagram[0] = 0x80;
    datagram[2] = uint8_t(seq >> 8);
    datagram[3] = uint8_t(seq);
    for (int k = 0; k < 4; ++k) {
        datagram[8 + k] = uint8_t(ssrc >> (24 - 8 * k));
        datagram[SERIAL_AT + k] = uint8_t(serial >> (24 - 8 * k));
    }
}

uint32_t serialOf(const RtpPacket& packet)
{
    const unsigned char* b = packet.datagram + SERIAL_AT;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// Everything the reorder stages release now, straight from them: no serial
// twice, and each stream's extended sequence numbers going up.
void checkReleases(int64_t extendedBefore[2])
{
    int kind = 0;
    int64_t arrival = 0;
    int32_t lost = 0;
    while (RtpPacket* packet = nextDatagram(&kind, &arrival, &lost)) {
        FUZZ_CHECK(packet->payloadLength >= SERIAL_BYTES);
        uint32_t serial = serialOf(*packet);
        FUZZ_CHECK(serial < releasedSerials.size() && !releasedSerials[serial]);
        releasedSerials[serial] = true;
        bool audio = kind == INPUT_RTP_AUDIO;
        const ReorderStream& stream = audio ? player.reorder.audio : player.reorder.video;
        // nextSeq has just moved past the datagram released; a new numbering
        // starts above the old one.
        FUZZ_CHECK(stream.nextSeq - 1 > extendedBefore[audio]);
        FUZZ_CHECK(uint16_t(stream.nextSeq - 1) == packet->sequenceNumber);
        FUZZ_CHECK(lost >= 0);
        extendedBefore[audio] = stream.nextSeq - 1;
    }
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
    bool stamped = data[1] & 2;
    releasedSerials.assign(size, false);
    int64_t extendedBefore[2] = {-1, -1};
    uint16_t seq[2] = {0, 0};
    uint32_t serial = 0;
    size_t at = HEAD_BYTES;
    while (isRunning() && size - at >= RECORD_HEAD_BYTES) {
        uint8_t flags = data[at];
        size_t length = size_t(data[at + 1] << 8 | data[at + 2]) % LENGTH_MODULUS;
        at += RECORD_HEAD_BYTES;
        if (length > size - at)
            length = size - at;
        uint8_t datagram[LENGTH_MODULUS];
        memcpy(datagram, data + at, length);
        at += length;
        // Without an audio group nothing reads the audio socket.
        bool audio = withAudio && (flags & 1);
        if (stamped) {
            if (length < RTP_HEADER_BYTES + SERIAL_BYTES)
                continue;
            seq[audio] = uint16_t(seq[audio] + int16_t(datagram[0] << 8 | datagram[1]));
            stampDatagram(datagram, seq[audio], SSRC_BASE + datagram[2] % SSRCS, serial++);
        }
        FUZZ_CHECK(send(audio ? audioPair[1] : videoPair[1], datagram, length, 0) == ssize_t(length));
        ReceiveOutcome outcome = receiveMulticastChunk(locals);
        checkReceived(outcome, locals, length);
        if (outcome == RECEIVE_FAILED)
            break;
        int gapCode = flags >> 1;
        int64_t gap = gapCode == LONG_GAP_CODE ? LONG_GAP_USEC : int64_t(gapCode) * 1000;
        if (stamped) {
            advanceArrivalClock(gap);
            checkReleases(extendedBefore);
            continue;
        }
        if (outcome == RECEIVE_CHUNK && !feedDatagrams(locals, gap))
            break;
    }
    return 0;
}
