#include "AudioParser.h"

void parseAudio(const unsigned char*, uint16_t) {}
void writeAudioFrame(const unsigned char*, uint16_t, int64_t) {}
