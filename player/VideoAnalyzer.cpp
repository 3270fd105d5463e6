#include "VideoAnalyzer.h"

void handleVideoUnit(unsigned char*, uint16_t) {}
void handleUserData(unsigned char*, uint16_t) {}
