// What the PC stand-in of the decoder library shows beyond the library's own
// interface: the trace of every call, for tests in the same process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rua.h"

// What each operation records:
//   "OpenDevice"           set board, id flags; result 0 or -1 (no device)
//   "ReleaseDevice"        -
//   "SET_PROPERTY"         set, id, size, the value sent
//   "GET_PROPERTY"         set, id, size, the value returned
//   "KERNEL_GET_PROPERTY"  set = property number, size = request size, the value returned
//   "STREAMSTOP"           set = streams
//   "STREAMPLAY"           set = streams, value = the three further arguments (3 x 32 bits)
//   "ACQUIRE_DMABUFFER", "RELEASE_DMABUFFER"  set = buffer address (32 bits)
//   "FEEDME_ASYNC"         set = stream, id = flags, size 68, value = the descriptor
//   "WAIT"                 set = event mask given, id = timeout, value = the mask returned (4 bytes)
// Values are kept up to RUA_TRACE_VALUE_BYTES bytes (size still tells the full
// size); the trace keeps the newest RUA_TRACE_CALLS calls.
enum { RUA_TRACE_CALLS = 16384, RUA_TRACE_VALUE_BYTES = 88 };

struct RuaCall {
    std::string operation;        // "SET_PROPERTY", "GET_PROPERTY", "KERNEL_GET_PROPERTY", "OpenDevice", ...
    uint32_t set = 0;             // property set (or stream / kernel property id)
    uint32_t id = 0;              // property id (or flags)
    uint32_t size = 0;            // value size in bytes
    std::vector<uint8_t> value;   // value bytes sent (set) or returned (get)
    int result = 0;               // what the call returned
};

// The model's counters at one moment.
struct RuaModelCounts {
    uint32_t shown = 0;
    uint32_t dropped = 0;
    uint32_t repeated = 0;      // display refreshes that kept the last picture
    uint32_t early = 0;         // of those: the next picture was decoded but not yet due
    uint32_t audioPlayed = 0;
    uint32_t audioSkipped = 0;  // audio frames already past when audio (re)started
    uint32_t videoRefused = 0;
    uint32_t audioRefused = 0;
    uint64_t videoDiscarded = 0;  // bytes of a full video FIFO in which no picture ended
};
RuaModelCounts ruaModelCounts(RUA_Device* handle);

// Every call made since the last clear, in order.
std::vector<RuaCall> ruaTrace();
void ruaClearTrace();
