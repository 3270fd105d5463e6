// Chunked transfer coding of the simulator's response body: chunks of a fixed
// size cut across the stream's packs, with optional chunk extensions, a
// replaced first size line and trailers. Runs on the connection's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Options.h"

struct ChunkedBody {
    const SimOptions* options;
    int64_t bodyLeft;        // bytes the body will still carry; < 0: without end
    uint64_t chunkLeft = 0;  // data bytes of the open chunk still to send
    bool firstChunk = true;
};

// Sends raw bytes; false when the connection is gone.
typedef std::function<bool(const void* data, size_t length)> RawSender;

bool sendChunked(ChunkedBody& body, const RawSender& send, const unsigned char* data, size_t length);
// The last chunk and the trailers.
bool finishChunked(ChunkedBody& body, const RawSender& send);
