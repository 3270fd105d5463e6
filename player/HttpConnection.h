#pragma once

#include <cstdint>

// Opens the HTTP stream from the encoder. Returns the connected socket, or a
// negative result: -1 socket or header failure, -2 unknown host, -3 not
// connected or request not sent, -4 wrong content type, -status otherwise.
int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password);
