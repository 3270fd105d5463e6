// Start-code unit scanner; input thread.
#pragma once

#include <cstdint>

// Cuts the video elementary stream into start-code units. False: the run must end.
bool scanVideoStartCodes(const unsigned char* data, uint16_t length);
