// What the PC stand-in of the decoder library shows beyond the library's own
// interface: the trace of every call, for tests in the same process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RuaCall {
    std::string operation;        // "SET_PROPERTY", "GET_PROPERTY", "KERNEL_GET_PROPERTY", "OpenDevice", ...
    uint32_t set = 0;             // property set (or stream / kernel property id)
    uint32_t id = 0;              // property id (or flags)
    uint32_t size = 0;            // value size in bytes
    std::vector<uint8_t> value;   // value bytes sent (set) or returned (get)
};

// Every call made since the last clear, in order.
std::vector<RuaCall> ruaTrace();
void ruaClearTrace();
