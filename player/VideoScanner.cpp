#include "VideoScanner.h"

bool scanVideoStartCodes(const unsigned char*, uint16_t) { return false; }
