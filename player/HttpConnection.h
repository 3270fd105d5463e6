// HTTP connection to the encoder: main thread connects, input thread reads.
#pragma once

#include <sys/types.h>

#include <cstdint>

// How the HTTP response body ends.
enum BodyFraming {
    BODY_UNTIL_CLOSE = 0,
    BODY_CONTENT_LENGTH = 1,
    BODY_CHUNKED = 2,
};

// Where the chunked body decoding stands.
enum ChunkState {
    CHUNK_SIZE = 0,
    CHUNK_EXTENSION = 1,
    CHUNK_DATA = 2,
    CHUNK_DATA_END = 3,
    CHUNK_TRAILER = 4,
    CHUNK_DONE = 5,
};

enum { INPUT_BUFFER_BYTES = 32768 };

// The encoder connection (unicast). The main thread connects and reads the
// response header; the input thread reads the body. Read by no other piece
// but the input thread's chunk step (socket, inputBuffer).
struct HttpState {
    int32_t socket = -1;
    bool receiveBatched = false;  // body reads wait for a batch, at most 100 ms each
    BodyFraming bodyFraming = BODY_UNTIL_CLOSE;
    // Content-Length bytes, or bytes of the current chunk, still to come.
    uint64_t bodyRemaining = 0;
    ChunkState chunkState = CHUNK_SIZE;
    uint32_t chunkLineBytes = 0;
    uint32_t chunkSizeDigits = 0;
    uint32_t trailerBytes = 0;      // of the trailer section so far
    uint32_t trailerLineBytes = 0;  // of the trailer line so far, its line end left out
    int64_t lastBodyDataTime = 0;  // gettimeusec() of the last stream data byte of the body
    // The body is a transport stream: Content-Type video/mp2t, or video/mpeg
    // whose first bytes are packets of one (known once the first chunk came).
    bool transportStream = false;
    bool bodyKindKnown = false;
    unsigned char inputBuffer[INPUT_BUFFER_BYTES];
};

// The failures of connectToStreamer. Any other status than 200 comes back
// negated, e.g. HTTP_UNAUTHORIZED.
enum HttpResult {
    HTTP_SOCKET_FAILED = -1,  // no socket, or no complete header
    HTTP_UNKNOWN_HOST = -2,
    HTTP_NOT_CONNECTED = -3,  // not connected, or the request not sent
    HTTP_WRONG_CONTENT_TYPE = -4,
    HTTP_NO_STATUS = -5,      // a response without a usable status code
    HTTP_BAD_FRAMING = -6,    // status 200 with a body framing the player cannot read
    HTTP_UNAUTHORIZED = -401,
    HTTP_NOT_FOUND = -404,
};

// Opens the HTTP stream from the encoder. Returns the connected socket, or a
// negative HttpResult. With credentials the first request carries Basic
// authorization; a 401 with a Digest challenge is answered once on a new
// connection.
int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password);

// Digest hashes, weakest first: a server offering several gets the strongest.
enum DigestAlgorithm { DIGEST_NONE, DIGEST_MD5, DIGEST_SHA256 };
enum { DIGEST_VALUE_BYTES = 256, DIGEST_HEX_BYTES = 65 };

// What a Digest challenge asks the answer to repeat (qop=auth offered).
struct DigestChallenge {
    DigestAlgorithm m_algorithm = DIGEST_NONE;
    char m_realm[DIGEST_VALUE_BYTES] = "";
    char m_nonce[DIGEST_VALUE_BYTES] = "";
    char m_opaque[DIGEST_VALUE_BYTES] = "";
};

// The response value of a Digest answer to a GET of uri with qop=auth and
// nc=00000001, in lower-case hex, into hex (DIGEST_HEX_BYTES).
void digestResponse(const DigestChallenge& challenge, const char* user, const char* password, const char* uri,
                    const char* cnonce, char* hex);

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
