#pragma once

#include "rua.h"

// Opens and configures the decoder; null when the device cannot be opened.
RUA_HANDLE initDecoder(bool pal, bool tv, int volume);
void setPictureWindow(RUA_HANDLE handle);
