// MPEG audio frames out of the packets' payloads; input thread.
#pragma once

#include <cstdint>

// One audio packet's payload; timed when the packet carries a timestamp (in
// audioPTS), which belongs to the first frame that starts in the packet.
void parseAudio(const unsigned char* data, uint16_t length, bool timed);
void writeAudioFrame(const unsigned char* frame, uint16_t length, int64_t pts);
