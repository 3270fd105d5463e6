// Fuzz target: a transport stream through the input thread's chunk
// processing (transport-stream demultiplexer, then the program stream's PES
// handling, scanner, analyzer, audio parser, timestamp rule, jitter meter,
// latency controller, statistics), cut into chunks the input chooses, either
// as zendro reads an HTTP body or as quillet receives datagrams. The input is
// a 5-byte head, then the stream:
//   0     start phase and flags (see startFromHead)
//   1     largest chunk: 2^(byte % 16) bytes, at most one read's worth (or
//         one datagram's); bit 7: datagrams of whole packets, as quillet
//         takes them from the video group
//   2-3   seed of the chunk lengths and arrival gaps
//   4     how often the stream is fed in all: 1 + (byte % 4)
// Runs on libFuzzer's thread.
#include <cstring>

#include "FuzzSupport.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum { HEAD_BYTES = 5, DATAGRAM_FLAG = 0x80 };
const int64_t GAP_USEC = 40000;

// A datagram of whole packets (at most what a datagram holds) from the stream.
uint32_t datagramLength(uint32_t& state, uint32_t largest, size_t left)
{
    uint32_t packets = 1 + nextFuzzRandom(state) % (largest / TS_PACKET_BYTES + 1);
    uint32_t most = RTP_DATAGRAM_BYTES / TS_PACKET_BYTES;
    if (packets > most)
        packets = most;
    uint32_t length = packets * TS_PACKET_BYTES;
    return length < left ? length : uint32_t(left);
}

bool feed(InputThreadLocals& locals, uint32_t& state, uint32_t largest, bool datagrams, const uint8_t* bytes,
          size_t length)
{
    size_t at = 0;
    while (at < length) {
        uint32_t count;
        if (datagrams) {
            count = datagramLength(state, largest, length - at);
            memcpy(player.rtp.packet.datagram, bytes + at, count);
            player.rtp.packet.payloadLength = uint16_t(count);
        } else {
            count = fuzzChunkLength(state, largest, length - at);
            memcpy(player.http.inputBuffer, bytes + at, count);
        }
        at += count;
        int kind = datagrams ? INPUT_TS_DATAGRAM : INPUT_TRANSPORT_STREAM;
        if (!feedChunk(locals, count, kind, int64_t(nextFuzzRandom(state) % GAP_USEC)))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < HEAD_BYTES)
        return 0;
    freshPlayer();
    InputThreadLocals locals;
    startFromHead(data[0], locals);
    bool datagrams = data[1] & DATAGRAM_FLAG;
    if (datagrams) {
        player.config.multicastMode = true;
        player.ts.datagrams = true;
    }
    uint32_t largest = uint32_t(1) << (data[1] % 16);
    uint32_t state = uint32_t(data[2] << 8 | data[3]) | 0x10000;
    int rounds = 1 + data[4] % 4;
    for (int round = 0; round < rounds && isRunning(); ++round) {
        if (!feed(locals, state, largest, datagrams, data + HEAD_BYTES, size - HEAD_BYTES))
            return 0;
    }
    return 0;
}
