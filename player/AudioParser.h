#pragma once

#include <cstdint>

void parseAudio(const unsigned char* data, uint16_t length);
void writeAudioFrame(const unsigned char* frame, uint16_t length, int64_t pts);
