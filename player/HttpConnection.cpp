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
const int CONNECT_TIMEOUT_SEC = 10;
const int SOCKET_TIMEOUT_SEC = 5;

// The caller takes every non-negative result for a socket, so a response
// without a usable status code gets a result of its own.
const int RESULT_NO_STATUS = -5;

// Messages carry the entry's name, also when a helper reports them.
#define CONNECT_ERR(fmt, ...) \
    fprintf(stderr, "%s[%s()]:%d> " fmt, "main", "connectToStreamer", __LINE__, ##__VA_ARGS__)

struct Response {
    int major = 0;
    int minor = 0;
    int statusCode = 0;
    bool headerComplete = false;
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

// The conversions stop one byte short of the 256-byte areas.
void matchHeaderLine(const char* line, Response* response)
{
    sscanf(line, "HTTP/%d.%d %d %255[^\n]", &response->major, &response->minor, &response->statusCode,
           response->reasonPhrase);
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

int evaluateResponse(int sock, const Response& response)
{
    if (!response.headerComplete) {
        CONNECT_ERR("Failed to read HTTP header.\n");
        syslog(LOG_DEBUG, "Failed to read HTTP header.\n");
        return failWith(sock, -1);
    }
    if (response.statusCode != 200) {
        CONNECT_ERR("HTTP %d (%s)\n", response.statusCode, response.reasonPhrase);
        syslog(LOG_DEBUG, "HTTP Response: HTTP %d (%s)", response.statusCode, response.reasonPhrase);
        return failWith(sock, response.statusCode > 0 ? -response.statusCode : RESULT_NO_STATUS);
    }
    if (strcasecmp(response.contentType, "video/mpeg") == 0)
        return sock;
    CONNECT_ERR("Wrong content type (%s)\n", response.contentType);
    syslog(LOG_ERR, "Illegal content type: %s", response.contentType);
    return failWith(sock, -4);
}

}  // namespace

int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        syslog(LOG_ERR, "Failed to open socket (%d %s)", errno, strerror(errno));
        CONNECT_ERR("socket() failed.\n");
        return -1;
    }
    sockaddr_in destination;
    if (!lookUpHost(host, port, &destination)) {
        int error = errno;
        CONNECT_ERR("gethostbyname() failed.\n");
        syslog(LOG_ERR, "Failed to lookup host (%d %s)", error, strerror(error));
        return failWith(sock, -2);
    }
    if (!connectWithTimeout(sock, destination))
        return failWith(sock, -3);

    char request[REQUEST_BYTES];
    int authorizationLength = 0;
    if (!formatRequest(useAuthorization, user, password, request, &authorizationLength)) {
        CONNECT_ERR("HTTP request longer than %d bytes; URL suffix or credentials too long.\n", REQUEST_BYTES - 1);
        syslog(LOG_ERR, "HTTP request too long.");
        return failWith(sock, -3);
    }
    setSocketTimeouts(sock);
    if (!writeFD(sock, request, int(strlen(request)))) {
        syslog(LOG_DEBUG, "Connect failed. Broken pipe.");
        return failWith(sock, -3);
    }
    printRequest(request, authorizationLength);

    Response response;
    readHeader(sock, &response);
    return evaluateResponse(sock, response);
}
