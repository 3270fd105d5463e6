// The send log: when the first bytes of each picture went out, by the PTS
// they carried, so that the time from sending to showing can be measured.
#pragma once

#include <cstddef>
#include <cstdint>

bool openSendLog(const char* path);
void closeSendLog();
// Microseconds on CLOCK_MONOTONIC, the clock the stand-in decoder logs with.
int64_t sendLogNow();
// Writes "PTS MICROSECONDS" for every video PES header with a PTS in one
// unit (a pack, or a PES packet) that was sent at sendUs.
void logPicturesSent(unsigned char* unit, size_t length, int64_t sendUs);
