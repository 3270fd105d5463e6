// The send log: when the first datagram of each picture went out, by its RTP
// timestamp, so that the time from sending to showing can be measured; and
// the loss log: the datagrams the loss options dropped, so that a test knows
// which pictures and sounds a loss hit.
#pragma once

#include <cstdint>

bool openSendLog(const char* path);
bool openLossLog(const char* path);
// Closes both logs.
void closeSendLog();
// Writes "TIMESTAMP MICROSECONDS" (CLOCK_MONOTONIC) when timestamp is not the
// one of the picture logged last.
void logPictureSent(uint32_t timestamp, int64_t sendUs);
// Writes "video TIMESTAMP" or "audio TIMESTAMP".
void logDatagramLost(bool audio, uint32_t timestamp);
