// Stream analysis entry and the timestamp clocks; input thread.
#pragma once

#include <cstdint>

#include "PlayerState.h"

// Entry of stream analysis. False: the stream must stop.
bool demuxInput(const unsigned char* data, uint32_t length, int kind, RtpPacket* packet);
// Takes a raw timestamp into a clock. False on an unaccepted jump.
bool takeTimestamp(bool video, int64_t raw, int64_t range);
