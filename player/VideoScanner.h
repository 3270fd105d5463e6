// Start-code unit scanner; input thread.
#pragma once

#include <cstdint>

// Cuts the video elementary stream into start-code units. False: the run must end.
bool scanVideoStartCodes(const unsigned char* data, uint16_t length);

// At the end of the stream: hands on the open unit and a sequence end after
// it, since the decoder shows its last reference picture only once a picture
// or a sequence end follows.
void endVideoStream();

// A new video timestamp from the packet whose payload is scanned next: it
// belongs to the first access unit that starts in that payload.
void noteVideoPacketTime(int64_t pts);
// The temporal references no longer tell a picture's time (a time that fits
// no picture of its datagram, a step of the clock): the next time is taken
// as it comes and starts afresh.
void forgetStampReference();
// Moves the timestamps still waiting for their access unit with the clock.
void shiftVideoPacketTimes(int64_t ticks);
