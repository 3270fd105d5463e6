// Stream analysis entry and the timestamp clocks; input thread.
#pragma once

#include <cstdint>

#include "PlayerState.h"

// Entry of stream analysis. False: the stream must stop.
bool demuxInput(const unsigned char* data, uint32_t length, int kind, RtpPacket* packet);
// The largest step between successive timestamps of a stream taken at once
// (0.5 s): a larger one waits until later timestamps confirm it.
const int64_t TIMESTAMP_STRAY_LIMIT = 45000;

enum TimestampOutcome {
    TIMESTAMP_FAILED = 0,   // a confirmed jump that is no wrap: the stream must stop
    TIMESTAMP_TAKEN = 1,
    TIMESTAMP_IGNORED = 2,  // contradicts the stream (for now): counts as no timestamp
};

// Takes a raw timestamp into a clock.
TimestampOutcome takeTimestamp(bool video, int64_t raw, int64_t range);
