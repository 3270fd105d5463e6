#include "Demux.h"

bool demuxInput(const unsigned char*, uint32_t, int, RtpPacket*) { return false; }
bool takeTimestamp(bool, int64_t, int64_t) { return false; }
