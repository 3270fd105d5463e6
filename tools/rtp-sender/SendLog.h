// The send log: when the first datagram of each picture went out, by its RTP
// timestamp, so that the time from sending to showing can be measured.
#pragma once

#include <cstdint>

bool openSendLog(const char* path);
void closeSendLog();
// Writes "TIMESTAMP MICROSECONDS" (CLOCK_MONOTONIC) when timestamp is not the
// one of the picture logged last.
void logPictureSent(uint32_t timestamp, int64_t sendUs);
