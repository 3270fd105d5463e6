#include "DecoderInit.h"

RUA_HANDLE initDecoder(bool, bool, int) { return nullptr; }
void setPictureWindow(RUA_HANDLE) {}
