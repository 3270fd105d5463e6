// Fuzz target: a program stream through the input thread's chunk processing
// (demultiplexer, video scanner and analyzer, audio parser, timestamp rule,
// jitter meter, latency controller, statistics), cut into chunks the input
// chooses. The input is a 7-byte head, then the stream:
//   0     start phase and flags (see startFromHead)
//   1     largest chunk: 2^(byte % 16) bytes, at most one read's worth
//   2-3   seed of the chunk lengths and arrival gaps
//   4     how often the stream's tail is fed in all: 1 + (byte % 4), or from
//         0xF0 on 2^(byte - 0xF0), so that a short input can stand for a long
//         stream (kept rare: such inputs take seconds)
//   5-6   the tail's length
// Runs on libFuzzer's thread.
#include <cstring>

#include "FuzzSupport.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum { HEAD_BYTES = 7, LONG_REPEAT = 0xF0 };
// Bounds the time one input can take.
const uint64_t MAX_FED_BYTES = 16 << 20;
const int64_t GAP_USEC = 40000;
const int64_t LONG_GAP_USEC = 70000000;

// Mostly a frame's time or less; now and then long enough to close the
// jitter meter's window.
int64_t nextGap(uint32_t& state)
{
    return nextFuzzRandom(state) % 64 == 0 ? LONG_GAP_USEC : int64_t(nextFuzzRandom(state) % GAP_USEC);
}

// Feeds bytes [0, length) in chunks; false once the input thread would stop.
bool feed(InputThreadLocals& locals, uint32_t& state, uint32_t largest, const uint8_t* bytes, size_t length)
{
    size_t at = 0;
    while (at < length) {
        uint32_t count = fuzzChunkLength(state, largest, length - at);
        memcpy(player.http.inputBuffer, bytes + at, count);
        at += count;
        if (!feedChunk(locals, count, INPUT_PROGRAM_STREAM, nextGap(state)))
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
    uint32_t largest = uint32_t(1) << (data[1] % 16);
    uint32_t state = uint32_t(data[2] << 8 | data[3]) | 0x10000;
    const uint8_t* stream = data + HEAD_BYTES;
    size_t length = size - HEAD_BYTES;
    size_t tail = size_t(data[5] << 8 | data[6]);
    if (tail > length)
        tail = length;
    uint64_t rounds = data[4] >= LONG_REPEAT ? uint64_t(1) << (data[4] - LONG_REPEAT) : 1 + data[4] % 4;
    if (tail > 0 && length + (rounds - 1) * tail > MAX_FED_BYTES)
        rounds = length < MAX_FED_BYTES ? 1 + (MAX_FED_BYTES - length) / tail : 1;
    if (!isRunning() || !feed(locals, state, largest, stream, length))
        return 0;
    for (uint64_t round = 1; tail > 0 && round < rounds; round++) {
        if (!feed(locals, state, largest, stream + length - tail, tail))
            return 0;
    }
    return 0;
}
