// HTTP connection to the encoder: main thread connects, input thread reads.
#pragma once

#include <sys/types.h>

#include <cstdint>

// The failures of connectToStreamer. Any other status than 200 comes back
// negated, e.g. HTTP_UNAUTHORIZED.
enum HttpResult {
    HTTP_SOCKET_FAILED = -1,  // no socket, or no complete header
    HTTP_UNKNOWN_HOST = -2,
    HTTP_NOT_CONNECTED = -3,  // not connected, or the request not sent
    HTTP_WRONG_CONTENT_TYPE = -4,
    HTTP_NO_STATUS = -5,      // a response without a usable status code
    HTTP_UNAUTHORIZED = -401,
    HTTP_NOT_FOUND = -404,
};

// Opens the HTTP stream from the encoder. Returns the connected socket, or a
// negative HttpResult.
int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password);

// Silence on the body socket after which the input thread gives up.
enum : int64_t { BODY_SILENCE_USEC = 5000000 };

// From the switch to playing on: reads wake once per batch of about 20 ms of
// a stream of bitRate bits per second. Sets receiveBatched.
void batchReceives(int sock, int64_t bitRate);

// Reads the next bytes of the response body from the connected socket as
// read() does, after the body's framing: a chunked body comes out decoded, a
// body with a Content-Length ends there (result 0). Malformed chunk framing
// fails with EPROTO; a read that held framing only fails with EINTR.
// Runs on the input thread.
ssize_t readStreamBody(int sock, unsigned char* buffer, uint32_t capacity);
