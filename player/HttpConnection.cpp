#include "HttpConnection.h"

int connectToStreamer(const char*, uint16_t, bool, const char*, const char*) { return -1; }
