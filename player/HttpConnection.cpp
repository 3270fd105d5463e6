// The unicast stream's HTTP GET and its response header (main thread), and
// the body as its framing says (input thread).
#include "HttpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum {
    REQUEST_BYTES = 1024,
    SUFFIX_BYTES = 1024,
    AUTHORIZATION_BYTES = 1024,
    HEADER_LINE_BYTES = 2048,
    CONTENT_TYPE_BYTES = 256,
    REASON_BYTES = 256,
    // A header that never ends (bare line feeds, or no empty line before a
    // live body) must not hold the player: it is given up after this much.
    HEADER_MAX_BYTES = 65536,
};
const int64_t HEADER_MAX_USEC = 15000000;
// A chunk-size line with its extensions, and each trailer line, is at most
// this long; a chunk at most CHUNK_SIZE_MAX bytes.
const uint32_t CHUNK_LINE_MAX = 1024;
const uint64_t CHUNK_SIZE_MAX = uint64_t(1) << 48;
const int CONTENT_LENGTH_DIGITS = 18;
const int CONNECT_TIMEOUT_SEC = 10;
const int SOCKET_TIMEOUT_SEC = int(BODY_SILENCE_USEC / 1000000);
const int64_t RECEIVE_BATCH_USEC = 20000;
const int64_t RECEIVE_BATCH_MAX_BYTES = 16384;
const int RECEIVE_BATCH_WAIT_USEC = 20000;

// Messages carry the entry's name, also when a helper reports them.
const char CONNECT_ENTRY[] = "connectToStreamer";
const char BODY_ENTRY[] = "readStreamBody";

struct Response {
    int major = 0;
    int minor = 0;
    int statusCode = 0;
    bool headerComplete = false;
    bool chunked = false;
    int64_t contentLength = -1;
    char contentType[CONTENT_TYPE_BYTES] = "";
    char reasonPhrase[REASON_BYTES] = "";
};

int failWith(int sock, int result)
{
    close(sock);
    return result;
}

bool lookUpHost(const char* host, uint16_t port, sockaddr_in* destination)
{
    hostent* entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || !entry->h_addr_list[0])
        return false;
    memset(destination, 0, sizeof(*destination));
    destination->sin_family = AF_INET;
    destination->sin_port = htons(port);
    size_t length = size_t(entry->h_length) < sizeof(destination->sin_addr) ? entry->h_length
                                                                               : sizeof(destination->sin_addr);
    memcpy(&destination->sin_addr, entry->h_addr_list[0], length);
    return true;
}

bool connectWithTimeout(int sock, const sockaddr_in& destination)
{
    int flags = fcntl(sock, F_GETFL, 0);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    errno = 0;
    connect(sock, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    if (errno != EINPROGRESS) {
        syslog(LOG_DEBUG, "Connect failed. Nonblocking connect error.");
        return false;
    }
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(sock, &writable);
    timeval timeout = {CONNECT_TIMEOUT_SEC, 0};
    if (select(sock + 1, nullptr, &writable, nullptr, &timeout) <= 0 || !FD_ISSET(sock, &writable)) {
        syslog(LOG_DEBUG, "Connect failed. Select failed of timed out.");
        return false;
    }
    fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
    int sockError = 0;
    socklen_t size = sizeof(sockError);
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &sockError, &size);
    if (sockError != 0) {
        syslog(LOG_DEBUG, "Connect failed. sockError");
        return false;
    }
    return true;
}

void setSocketTimeouts(int sock)
{
    timeval timeout = {SOCKET_TIMEOUT_SEC, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0)
        syslog(LOG_ERR, "Failed to set SO_RCVTIMEO. %d %s", errno, strerror(errno));
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0)
        syslog(LOG_ERR, "Failed to set SO_SNDTIMEO. %d %s", errno, strerror(errno));
}

bool formatAuthorization(const char* user, const char* password, char* line)
{
    char credentials[SUFFIX_BYTES];
    int length = snprintf(credentials, sizeof(credentials), "%s:%s", user, password);
    if (length < 0 || length >= SUFFIX_BYTES)
        return false;
    std::string encoded = base64encode(reinterpret_cast<const unsigned char*>(credentials), length);
    length = snprintf(line, AUTHORIZATION_BYTES, "Authorization: Basic %s\r\n", encoded.c_str());
    return length >= 0 && length < AUTHORIZATION_BYTES;
}

bool mustEscape(unsigned char byte)
{
    return byte <= 0x20 || byte > 0x7E;
}

// "?" and the -t text; bytes that cannot stand in a request target are
// percent-encoded, so the text can neither end the request line nor add a
// header line.
bool formatSuffix(const char* text, char* suffix)
{
    static const char HEX[] = "0123456789ABCDEF";
    size_t at = 0;
    suffix[at++] = '?';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        size_t need = mustEscape(*p) ? 3 : 1;
        if (at + need >= SUFFIX_BYTES)
            return false;
        if (need == 1) {
            suffix[at++] = char(*p);
            continue;
        }
        suffix[at++] = '%';
        suffix[at++] = HEX[*p >> 4];
        suffix[at++] = HEX[*p & 0x0F];
    }
    suffix[at] = '\0';
    return true;
}

// The request text; false when it does not fit its area.
bool formatRequest(bool useAuthorization, const char* user, const char* password, char* request,
                   int* authorizationLength)
{
    char authorization[AUTHORIZATION_BYTES] = "";
    if (useAuthorization && !formatAuthorization(user, password, authorization))
        return false;
    char suffix[SUFFIX_BYTES] = "";
    if (player.urlSuffix && !formatSuffix(player.urlSuffix, suffix))
        return false;
    int length = snprintf(request, REQUEST_BYTES,
                          "GET /kiro-cgi/mpeg2/video.cgi%s HTTP/1.1\r\nUser-Agent: kiroview\r\n%s\r\n", suffix,
                          authorization);
    *authorizationLength = int(strlen(authorization));
    return length >= 0 && length < REQUEST_BYTES;
}

// The request as printed: the Authorization line keeps its name and scheme,
// the credentials are replaced.
void printRequest(const char* request, int authorizationLength)
{
    int length = int(strlen(request));
    int headLength = length - authorizationLength - 2;
    printf("Using the following HTTP header:\n%.*s%s\r\n\n", headLength, request,
           authorizationLength > 0 ? "Authorization: Basic ********\r\n" : "");
}

// Up to maxDigits decimal digits at *text; -1 when there are none or more.
int64_t readDecimal(const char** text, int maxDigits)
{
    int64_t value = 0;
    int digits = 0;
    for (; **text >= '0' && **text <= '9'; ++*text) {
        if (++digits > maxDigits)
            return -1;
        value = value * 10 + (**text - '0');
    }
    return digits > 0 ? value : -1;
}

const char* skipBlanks(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

// "HTTP/major.minor status reason". A status is three digits, 100 to 999;
// anything else leaves the response without one. The fields read before a
// mismatch are kept.
void matchStatusLine(const char* line, Response* response)
{
    const int VERSION_DIGITS = 9;
    if (strncmp(line, "HTTP/", 5) != 0)
        return;
    const char* at = line + 5;
    int64_t major = readDecimal(&at, VERSION_DIGITS);
    if (major < 0 || *at++ != '.')
        return;
    response->major = int(major);
    int64_t minor = readDecimal(&at, VERSION_DIGITS);
    if (minor < 0)
        return;
    response->minor = int(minor);
    const char* statusStart = skipBlanks(at);
    if (statusStart == at)
        return;
    at = statusStart;
    int64_t status = readDecimal(&at, 3);
    if (status < 100 || at - statusStart != 3 || (*at != '\0' && *at != ' ' && *at != '\t'))
        return;
    response->statusCode = int(status);
    at = skipBlanks(at);
    if (*at)
        snprintf(response->reasonPhrase, REASON_BYTES, "%s", at);
}

// Transfer-Encoding whose last coding is chunked; a Content-Length of digits.
void matchBodyFraming(const char* line, Response* response)
{
    static const char TRANSFER_ENCODING[] = "Transfer-Encoding:";
    static const char CONTENT_LENGTH[] = "Content-Length:";
    if (strncasecmp(line, TRANSFER_ENCODING, sizeof TRANSFER_ENCODING - 1) == 0) {
        const char* coding = strrchr(line, ',');
        coding = skipBlanks(coding ? coding + 1 : line + sizeof TRANSFER_ENCODING - 1);
        size_t length = strlen(coding);
        while (length > 0 && (coding[length - 1] == ' ' || coding[length - 1] == '\t'))
            --length;
        response->chunked = length == 7 && strncasecmp(coding, "chunked", 7) == 0;
        return;
    }
    if (strncasecmp(line, CONTENT_LENGTH, sizeof CONTENT_LENGTH - 1) != 0)
        return;
    const char* at = skipBlanks(line + sizeof CONTENT_LENGTH - 1);
    int64_t length = readDecimal(&at, CONTENT_LENGTH_DIGITS);
    if (length >= 0 && *skipBlanks(at) == '\0')
        response->contentLength = length;
}

// The conversions stop one byte short of the 256-byte areas.
void matchHeaderLine(const char* line, Response* response)
{
    matchStatusLine(line, response);
    matchBodyFraming(line, response);
    sscanf(line, "Content-Type: %255[^\n]", response->contentType);
    sscanf(line, "content-type: %255[^\n]", response->contentType);
    sscanf(line, "Content-type: %255[^\n]", response->contentType);
}

// Reads the header one byte at a time, so that the socket is left at the
// first body byte. Sets headerComplete when the empty line was read.
void readHeader(int sock, Response* response)
{
    char line[HEADER_LINE_BYTES];
    int position = 0;
    int total = 0;
    int64_t start = gettimeusec();
    for (;;) {
        if (total++ >= HEADER_MAX_BYTES || gettimeusec() - start > HEADER_MAX_USEC)
            return;
        // A header cut short by the end of the stream is never complete, not
        // even when the cut leaves one byte that would read as an empty line.
        if (read(sock, &line[position], 1) != 1)
            return;
        // A NUL cannot stand in a header line; the header is malformed.
        if (line[position] == '\0')
            return;
        if (line[position] != '\n') {
            if (++position >= HEADER_LINE_BYTES)
                return;
            continue;
        }
        // The byte before the line feed (the carriage return) is dropped; a
        // line feed alone stays, so that line is not the empty one.
        line[position == 0 ? 1 : position - 1] = '\0';
        if (line[0] == '\0') {
            response->headerComplete = true;
            return;
        }
        matchHeaderLine(line, response);
        position = 0;
    }
}

// Transfer-Encoding outranks Content-Length; without either the body runs
// until the encoder closes the connection.
void startBody(const Response& response)
{
    player.bodyFraming = BODY_UNTIL_CLOSE;
    if (response.chunked) {
        player.bodyFraming = BODY_CHUNKED;
        player.chunkState = CHUNK_SIZE;
        player.bodyRemaining = 0;
        player.chunkLineBytes = 0;
        player.chunkSizeDigits = 0;
    } else if (response.contentLength >= 0) {
        player.bodyFraming = BODY_CONTENT_LENGTH;
        player.bodyRemaining = uint64_t(response.contentLength);
        printf("HTTP body of %lld bytes\n", (long long)response.contentLength);
    }
}

bool malformedChunk(const char* what)
{
    PLAYER_ERR(LOG_ERR, BODY_ENTRY, "Malformed chunked body: %s.", what);
    return false;
}

int hexValue(unsigned char b)
{
    if (b >= '0' && b <= '9')
        return b - '0';
    if (b >= 'a' && b <= 'f')
        return b - 'a' + 10;
    if (b >= 'A' && b <= 'F')
        return b - 'A' + 10;
    return -1;
}

// The chunk-size line has ended.
void endSizeLine()
{
    player.chunkLineBytes = 0;
    player.chunkSizeDigits = 0;
    player.chunkState = player.bodyRemaining == 0 ? CHUNK_TRAILER : CHUNK_DATA;
}

bool chunkSizeByte(unsigned char b)
{
    int digit = hexValue(b);
    if (digit >= 0 && player.chunkState == CHUNK_SIZE) {
        player.bodyRemaining = player.bodyRemaining * 16 + uint64_t(digit);
        player.chunkSizeDigits++;
        return player.bodyRemaining <= CHUNK_SIZE_MAX || malformedChunk("chunk size too large");
    }
    if (player.chunkSizeDigits == 0)
        return malformedChunk("chunk size is not a hexadecimal number");
    if (b == '\n') {
        endSizeLine();
        return true;
    }
    // Extensions (";name=value") and the carriage return are passed over.
    if (player.chunkState == CHUNK_EXTENSION || b == ';' || b == ' ' || b == '\t' || b == '\r') {
        player.chunkState = CHUNK_EXTENSION;
        return b != '\0' || malformedChunk("NUL in a chunk-size line");
    }
    return malformedChunk("chunk size is not a hexadecimal number");
}

// Trailer lines are read and ignored; the empty line ends the body.
// chunkSizeDigits counts the line's bytes other than the line end.
void chunkTrailerByte(unsigned char b)
{
    if (b == '\r')
        return;
    if (b != '\n') {
        player.chunkSizeDigits++;
        return;
    }
    if (player.chunkSizeDigits == 0)
        player.chunkState = CHUNK_DONE;
    player.chunkLineBytes = 0;
    player.chunkSizeDigits = 0;
}

// One byte of the framing around the chunks' data.
bool chunkFramingByte(unsigned char b)
{
    if (++player.chunkLineBytes > CHUNK_LINE_MAX)
        return malformedChunk("line longer than 1024 bytes");
    switch (player.chunkState) {
    case CHUNK_SIZE:
    case CHUNK_EXTENSION: return chunkSizeByte(b);
    case CHUNK_DATA_END:
        if (b == '\r' && player.chunkLineBytes == 1)
            return true;
        if (b != '\n')
            return malformedChunk("chunk data not followed by a line end");
        player.chunkState = CHUNK_SIZE;
        player.chunkLineBytes = 0;
        return true;
    case CHUNK_TRAILER: chunkTrailerByte(b); return true;
    default: return true;
    }
}

// Decodes a chunked body in place: the data bytes move to the front. The
// count of data bytes, or -1 when the framing is malformed. Bytes after the
// end of the body are dropped.
int64_t decodeChunks(unsigned char* bytes, uint32_t count)
{
    uint32_t out = 0;
    uint32_t at = 0;
    while (at < count && player.chunkState != CHUNK_DONE) {
        if (player.chunkState != CHUNK_DATA) {
            if (!chunkFramingByte(bytes[at++]))
                return -1;
            continue;
        }
        uint32_t take = count - at;
        if (take > player.bodyRemaining)
            take = uint32_t(player.bodyRemaining);
        memmove(bytes + out, bytes + at, take);
        out += take;
        at += take;
        player.bodyRemaining -= take;
        if (player.bodyRemaining == 0) {
            player.chunkState = CHUNK_DATA_END;
            player.chunkLineBytes = 0;
        }
    }
    return out;
}

ssize_t readChunkedBody(int sock, unsigned char* buffer, uint32_t capacity)
{
    if (player.chunkState == CHUNK_DONE)
        return 0;
    ssize_t got = read(sock, buffer, capacity);
    if (got <= 0)
        return got;
    int64_t data = decodeChunks(buffer, uint32_t(got));
    if (data < 0) {
        errno = EPROTO;
        return -1;
    }
    if (data > 0 || player.chunkState == CHUNK_DONE)
        return ssize_t(data);
    // Only framing arrived: the caller reads again, as after an interrupted read.
    errno = EINTR;
    return -1;
}

int evaluateResponse(int sock, const Response& response)
{
    if (!response.headerComplete) {
        PLAYER_ERR(LOG_DEBUG, CONNECT_ENTRY, "Failed to read HTTP header.\n");
        return failWith(sock, HTTP_SOCKET_FAILED);
    }
    if (response.statusCode != 200) {
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "HTTP %d (%s)\n", response.statusCode, response.reasonPhrase);
        syslog(LOG_DEBUG, "HTTP Response: HTTP %d (%s)", response.statusCode, response.reasonPhrase);
        return failWith(sock, response.statusCode > 0 ? -response.statusCode : HTTP_NO_STATUS);
    }
    if (strcasecmp(response.contentType, "video/mpeg") == 0) {
        startBody(response);
        return sock;
    }
    PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "Wrong content type (%s)\n", response.contentType);
    syslog(LOG_ERR, "Illegal content type: %s", response.contentType);
    return failWith(sock, HTTP_WRONG_CONTENT_TYPE);
}

}  // namespace

int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        syslog(LOG_ERR, "Failed to open socket (%d %s)", errno, strerror(errno));
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "socket() failed.\n");
        return HTTP_SOCKET_FAILED;
    }
    sockaddr_in destination;
    if (!lookUpHost(host, port, &destination)) {
        int error = errno;
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "gethostbyname() failed.\n");
        syslog(LOG_ERR, "Failed to lookup host (%d %s)", error, strerror(error));
        return failWith(sock, HTTP_UNKNOWN_HOST);
    }
    if (!connectWithTimeout(sock, destination))
        return failWith(sock, HTTP_NOT_CONNECTED);

    char request[REQUEST_BYTES];
    int authorizationLength = 0;
    if (!formatRequest(useAuthorization, user, password, request, &authorizationLength)) {
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "HTTP request longer than %d bytes; URL suffix or credentials too long.\n",
                   REQUEST_BYTES - 1);
        syslog(LOG_ERR, "HTTP request too long.");
        return failWith(sock, HTTP_NOT_CONNECTED);
    }
    setSocketTimeouts(sock);
    if (!writeFD(sock, request, int(strlen(request)))) {
        syslog(LOG_DEBUG, "Connect failed. Broken pipe.");
        return failWith(sock, HTTP_NOT_CONNECTED);
    }
    printRequest(request, authorizationLength);

    Response response;
    readHeader(sock, &response);
    return evaluateResponse(sock, response);
}

ssize_t readStreamBody(int sock, unsigned char* buffer, uint32_t capacity)
{
    if (player.bodyFraming == BODY_CHUNKED)
        return readChunkedBody(sock, buffer, capacity);
    if (player.bodyFraming == BODY_UNTIL_CLOSE)
        return read(sock, buffer, capacity);
    if (player.bodyRemaining == 0) {
        puts("End of the HTTP body");
        return 0;
    }
    if (capacity > player.bodyRemaining)
        capacity = uint32_t(player.bodyRemaining);
    ssize_t got = read(sock, buffer, capacity);
    if (got > 0)
        player.bodyRemaining -= uint64_t(got);
    return got;
}

// Once playing, the body is read in batches of about 20 ms of the stream
// rather than per segment the encoder sends: the socket reports data only
// once a batch is there. A read then waits at most 20 ms, so a batch that
// does not fill in time is taken as it is (a quiet scene runs far below the
// peak rate the batch is sized for, and its audio must not wait), and the
// caller counts the silence.
void batchReceives(int sock, int64_t bitRate)
{
    int64_t batch = bitRate / 8 * RECEIVE_BATCH_USEC / 1000000;
    if (batch > RECEIVE_BATCH_MAX_BYTES)
        batch = RECEIVE_BATCH_MAX_BYTES;
    if (batch < 1)
        batch = 1;
    int lowWater = int(batch);
    timeval wait = {0, RECEIVE_BATCH_WAIT_USEC};
    if (setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater) != 0 ||
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        syslog(LOG_ERR, "Failed to batch receives. %d %s", errno, strerror(errno));
        return;
    }
    player.receiveBatched = true;
    if (player.verbose)
        printf("Receiving in batches of %d bytes\n", lowWater);
}
