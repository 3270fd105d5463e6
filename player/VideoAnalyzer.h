// Video unit analysis; input thread.
#pragma once

#include <cstdint>

void handleVideoUnit(unsigned char* unit, uint16_t length);
void handleUserData(unsigned char* unit, uint16_t length);

// The stream time at a display position and the display position at a
// stream time, from the last picture with a timestamp of its own.
int64_t streamTimeAt(double displayPosition);
double displayPositionAt(int64_t pts);
