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

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "PlayerState.h"
#include "libcommon.h"

namespace {

enum {
    REQUEST_BYTES = 1024,
    SUFFIX_BYTES = 1024,
    TARGET_BYTES = 1100,  // the path and the suffix
    AUTHORIZATION_BYTES = 1024,
    HEADER_LINE_BYTES = 2048,
    CONTENT_TYPE_BYTES = 256,
    REASON_BYTES = 256,
    FRAMING_ERROR_BYTES = 256,
    TOKEN_BYTES = 64,
    CNONCE_BYTES = 16,
    // A header that never ends (bare line feeds, or no empty line before a
    // live body) must not hold the player: it is given up after this much.
    HEADER_MAX_BYTES = 65536,
};
const int64_t HEADER_MAX_USEC = 15000000;
// A chunk-size line with its extensions, and each trailer line, is at most
// this long; a chunk at most CHUNK_SIZE_MAX bytes.
const uint32_t CHUNK_LINE_MAX = 1024;
const uint64_t CHUNK_SIZE_MAX = uint64_t(1) << 48;
// The whole trailer section, line ends included, is at most this long.
const uint32_t TRAILER_SECTION_MAX = 4096;
const int CONTENT_LENGTH_DIGITS = 18;
const int CONNECT_TIMEOUT_SEC = 10;
const int SOCKET_TIMEOUT_SEC = int(BODY_SILENCE_USEC / 1000000);
const int64_t RECEIVE_BATCH_USEC = 20000;
const int64_t RECEIVE_BATCH_MAX_BYTES = 16384;
const int RECEIVE_BATCH_WAIT_USEC = 20000;
const int HTTP_DEFAULT_PORT = 80;
const int HTTP_STATUS_UNAUTHORIZED = 401;
const char STREAM_PATH[] = "/kiro-cgi/mpeg2/video.cgi";
const char TRANSPORT_STREAM_TYPE[] = "video/mp2t";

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
    char framingError[FRAMING_ERROR_BYTES] = "";  // the first reason the body cannot be read
    DigestChallenge challenge;                    // the strongest usable one offered
};

// How the request proves who asks: nothing (no user), Basic, or an answer
// to a Digest challenge.
struct Credentials {
    const char* user = nullptr;
    const char* password = nullptr;
    const DigestChallenge* challenge = nullptr;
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

bool formatBasicAuthorization(const char* user, const char* password, char* line)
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

// "?" (or "&" after a query of the URL's) and the -t text; bytes that cannot
// stand in a request target are percent-encoded, so the text can neither end
// the request line nor add a header line.
bool formatSuffix(const char* text, char separator, char* suffix)
{
    static const char HEX[] = "0123456789ABCDEF";
    size_t at = 0;
    suffix[at++] = separator;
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

// The hash of the pieces, one after the other, in lower-case hex.
void hashHex(DigestAlgorithm algorithm, const char* const* pieces, int count, char* hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, algorithm == DIGEST_SHA256 ? EVP_sha256() : EVP_md5(), nullptr);
    for (int i = 0; i < count; ++i)
        EVP_DigestUpdate(context, pieces[i], strlen(pieces[i]));
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    for (unsigned int i = 0; i < length; ++i)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
}

const char* algorithmName(DigestAlgorithm algorithm)
{
    return algorithm == DIGEST_SHA256 ? "SHA-256" : "MD5";
}

// A text that can stand between the quotes of a header value as it is.
bool plainQuotable(const char* text)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x20 || *p == 0x7F || *p == '"' || *p == '\\')
            return false;
    }
    return true;
}

// A fresh client nonce from the system's random source, in hex.
bool makeCnonce(char* hex)
{
    unsigned char bytes[CNONCE_BYTES];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    for (int i = 0; i < CNONCE_BYTES; ++i)
        snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return true;
}

bool formatDigestAuthorization(const Credentials& credentials, const char* uri, char* line)
{
    const DigestChallenge& challenge = *credentials.challenge;
    if (!plainQuotable(credentials.user)) {
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "The user name cannot stand in a Digest answer.\n");
        return false;
    }
    char cnonce[2 * CNONCE_BYTES + 1];
    if (!makeCnonce(cnonce))
        return false;
    char response[DIGEST_HEX_BYTES];
    digestResponse(challenge, credentials.user, credentials.password, uri, cnonce, response);
    bool withOpaque = challenge.m_opaque[0] != '\0';
    int length = snprintf(line, AUTHORIZATION_BYTES,
                          "Authorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", uri=\"%s\", "
                          "algorithm=%s, qop=auth, nc=00000001, cnonce=\"%s\", response=\"%s\"%s%s%s\r\n",
                          credentials.user, challenge.m_realm, challenge.m_nonce, uri,
                          algorithmName(challenge.m_algorithm), cnonce, response, withOpaque ? ", opaque=\"" : "",
                          challenge.m_opaque, withOpaque ? "\"" : "");
    return length >= 0 && length < AUTHORIZATION_BYTES;
}

bool formatAuthorization(const Credentials& credentials, const char* uri, char* line)
{
    if (!credentials.user)
        return true;
    if (credentials.challenge)
        return formatDigestAuthorization(credentials, uri, line);
    return formatBasicAuthorization(credentials.user, credentials.password, line);
}

// The Host line: the server as given, with the port unless it is HTTP's own.
// A name with a byte that cannot stand in a header value is refused.
bool formatHost(const char* host, uint16_t port, char* line, size_t capacity)
{
    if (!*host)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(host); *p; ++p) {
        if (mustEscape(*p))
            return false;
    }
    int length = port == HTTP_DEFAULT_PORT ? snprintf(line, capacity, "Host: %s\r\n", host)
                                           : snprintf(line, capacity, "Host: %s:%u\r\n", host, unsigned(port));
    return length >= 0 && size_t(length) < capacity;
}

// The request text; false when it does not fit its area.
bool formatRequest(const char* host, uint16_t port, const Credentials& credentials, char* request,
                   int* authorizationLength)
{
    const char* path = player.config.requestPath ? player.config.requestPath : STREAM_PATH;
    char suffix[SUFFIX_BYTES] = "";
    if (player.config.urlSuffix && !formatSuffix(player.config.urlSuffix, strchr(path, '?') ? '&' : '?', suffix))
        return false;
    char target[TARGET_BYTES];
    int targetLength = snprintf(target, sizeof target, "%s%s", path, suffix);
    if (targetLength < 0 || targetLength >= TARGET_BYTES)
        return false;
    char hostLine[REQUEST_BYTES];
    if (!formatHost(host, port, hostLine, sizeof hostLine)) {
        PLAYER_ERR(NO_SYSLOG, CONNECT_ENTRY, "The server name cannot stand in a Host line.\n");
        return false;
    }
    char authorization[AUTHORIZATION_BYTES] = "";
    if (!formatAuthorization(credentials, target, authorization))
        return false;
    int length = snprintf(request, REQUEST_BYTES, "GET %s HTTP/1.1\r\n%sUser-Agent: kiroview\r\n%s\r\n", target,
                          hostLine, authorization);
    *authorizationLength = int(strlen(authorization));
    return length >= 0 && length < REQUEST_BYTES;
}

// The request as printed: the Authorization line keeps its name and scheme,
// the credentials are replaced.
void printRequest(const char* request, int authorizationLength, const Credentials& credentials)
{
    int length = int(strlen(request));
    int headLength = length - authorizationLength - 2;
    const char* hidden = "";
    if (authorizationLength > 0)
        hidden = credentials.challenge ? "Authorization: Digest ********\r\n" : "Authorization: Basic ********\r\n";
    printf("Using the following HTTP header:\n%.*s%s\r\n\n", headLength, request, hidden);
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

void framingFails(Response* response, const char* format, const char* detail)
{
    if (response->framingError[0] == '\0')
        snprintf(response->framingError, FRAMING_ERROR_BYTES, format, detail);
}

// The value of a header line named `name` (any letter case), or null.
const char* headerValue(const char* line, const char* name)
{
    size_t length = strlen(name);
    if (strncasecmp(line, name, length) != 0 || line[length] != ':')
        return nullptr;
    return skipBlanks(line + length + 1);
}

// Every Transfer-Encoding line adds to one list of codings; empty elements
// add nothing. Only chunked, once and last, can be read.
void matchTransferCodings(const char* value, Response* response)
{
    while (*value) {
        const char* end = strchr(value, ',');
        if (!end)
            end = value + strlen(value);
        size_t length = size_t(end - value);
        while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
            --length;
        char coding[TOKEN_BYTES];
        snprintf(coding, sizeof coding, "%.*s", int(length), value);
        if (length > 0 && response->chunked)
            framingFails(response, "transfer coding %s after chunked", coding);
        else if (length == 7 && strncasecmp(value, "chunked", 7) == 0)
            response->chunked = true;
        else if (length > 0)
            framingFails(response, "transfer coding %s", coding);
        value = skipBlanks(*end ? end + 1 : end);
    }
}

// One unsigned decimal number, the same on every line.
void matchContentLength(const char* value, Response* response)
{
    const char* at = value;
    int64_t length = readDecimal(&at, CONTENT_LENGTH_DIGITS);
    char shown[TOKEN_BYTES];
    snprintf(shown, sizeof shown, "%.*s", int(sizeof shown - 1), value);
    if (length < 0 || *skipBlanks(at) != '\0')
        framingFails(response, "Content-Length \"%s\" is not one decimal number", shown);
    else if (response->contentLength >= 0 && response->contentLength != length)
        framingFails(response, "Content-Length lines differ (%s)", shown);
    else
        response->contentLength = length;
}

void takeDigestParameter(const char* name, const char* value, DigestChallenge* challenge, bool* qopAuth)
{
    if (strcasecmp(name, "realm") == 0)
        snprintf(challenge->m_realm, DIGEST_VALUE_BYTES, "%s", value);
    else if (strcasecmp(name, "nonce") == 0)
        snprintf(challenge->m_nonce, DIGEST_VALUE_BYTES, "%s", value);
    else if (strcasecmp(name, "opaque") == 0)
        snprintf(challenge->m_opaque, DIGEST_VALUE_BYTES, "%s", value);
    else if (strcasecmp(name, "algorithm") == 0)
        challenge->m_algorithm = strcasecmp(value, "MD5") == 0       ? DIGEST_MD5
                                 : strcasecmp(value, "SHA-256") == 0 ? DIGEST_SHA256
                                                                     : DIGEST_NONE;
    else if (strcasecmp(name, "qop") == 0) {
        char list[DIGEST_VALUE_BYTES];
        snprintf(list, sizeof list, "%s", value);
        char* rest = list;
        for (char* option = strtok_r(list, ", \t", &rest); option; option = strtok_r(nullptr, ", \t", &rest))
            *qopAuth = *qopAuth || strcasecmp(option, "auth") == 0;
    }
}

bool isTokenByte(unsigned char b)
{
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
           (b != 0 && strchr("!#$%&'*+-.^_`|~", b));
}

// A token at *text into out; false when there is none or it does not fit.
bool readToken(const char** text, char* out, size_t capacity)
{
    size_t length = 0;
    for (; **text && isTokenByte(**text); ++*text) {
        if (length + 1 >= capacity)
            return false;
        out[length++] = **text;
    }
    out[length] = '\0';
    return length > 0;
}

// A parameter value: a token or a quoted string (its escapes undone).
// False when it is unfinished, too long, or holds a byte that could not be
// repeated between quotes as it is.
bool readParameterValue(const char** text, char* out)
{
    if (**text != '"') {
        readToken(text, out, DIGEST_VALUE_BYTES);
        return isTokenByte(**text) == false;
    }
    size_t length = 0;
    for (++*text; **text != '"'; ++*text) {
        if (**text == '\\')
            ++*text;
        if (**text == '\0' || length + 1 >= DIGEST_VALUE_BYTES)
            return false;
        out[length++] = **text;
    }
    ++*text;
    out[length] = '\0';
    return plainQuotable(out);
}

// A Digest challenge that can be answered: realm and nonce, qop=auth offered,
// a known algorithm. A stronger one replaces a weaker one already taken.
void offerChallenge(const DigestChallenge& challenge, bool qopAuth, Response* response)
{
    if (!qopAuth || challenge.m_algorithm <= response->challenge.m_algorithm || !challenge.m_realm[0] ||
        !challenge.m_nonce[0])
        return;
    response->challenge = challenge;
}

// WWW-Authenticate: one or more challenges, each a scheme and its
// comma-separated parameters.
void matchChallenges(const char* value, Response* response)
{
    DigestChallenge challenge;
    bool digest = false;
    bool qopAuth = false;
    const char* at = value;
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == ',')
            ++at;
        char name[TOKEN_BYTES];
        if (!readToken(&at, name, sizeof name)) {
            digest = digest && *at == '\0';  // a challenge cut short is not answered
            break;
        }
        at = skipBlanks(at);
        if (*at != '=') {
            if (digest)
                offerChallenge(challenge, qopAuth, response);
            digest = strcasecmp(name, "Digest") == 0;
            challenge = DigestChallenge();
            challenge.m_algorithm = DIGEST_MD5;
            qopAuth = false;
            continue;
        }
        at = skipBlanks(at + 1);
        char parameter[DIGEST_VALUE_BYTES];
        if (!readParameterValue(&at, parameter)) {
            digest = false;
            break;
        }
        if (digest)
            takeDigestParameter(name, parameter, &challenge, &qopAuth);
    }
    if (digest)
        offerChallenge(challenge, qopAuth, response);
}

void matchFramingAndChallenges(const char* line, Response* response)
{
    if (const char* value = headerValue(line, "Transfer-Encoding"))
        matchTransferCodings(value, response);
    else if (const char* value = headerValue(line, "Content-Length"))
        matchContentLength(value, response);
    else if (const char* value = headerValue(line, "WWW-Authenticate"))
        matchChallenges(value, response);
}

// The conversions stop one byte short of the 256-byte areas.
void matchHeaderLine(const char* line, Response* response)
{
    matchStatusLine(line, response);
    matchFramingAndChallenges(line, response);
    // Deliberately these three spellings only, as the player has always
    // matched them: a name spelled otherwise (all capitals, say) leaves the
    // content type empty and the stream is refused as of a wrong type, which
    // users' set-ups and the tests rely on. The framing names are matched
    // case-insensitively instead: misreading those would corrupt the body.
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
        // A line ends before its CR LF, or before a bare line feed. A line
        // feed alone stays, so that line is not the empty one.
        int end = position == 0 ? 1 : line[position - 1] == '\r' ? position - 1 : position;
        line[end] = '\0';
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
    player.http.bodyFraming = BODY_UNTIL_CLOSE;
    if (response.chunked) {
        player.http.bodyFraming = BODY_CHUNKED;
        player.http.chunkState = CHUNK_SIZE;
        player.http.bodyRemaining = 0;
        player.http.chunkLineBytes = 0;
        player.http.chunkSizeDigits = 0;
        player.http.trailerBytes = 0;
        player.http.trailerLineBytes = 0;
        player.http.lastBodyDataTime = gettimeusec();
    } else if (response.contentLength >= 0) {
        player.http.bodyFraming = BODY_CONTENT_LENGTH;
        player.http.bodyRemaining = uint64_t(response.contentLength);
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
    player.http.chunkLineBytes = 0;
    player.http.chunkSizeDigits = 0;
    player.http.chunkState = player.http.bodyRemaining == 0 ? CHUNK_TRAILER : CHUNK_DATA;
}

bool chunkSizeByte(unsigned char b)
{
    int digit = hexValue(b);
    if (digit >= 0 && player.http.chunkState == CHUNK_SIZE) {
        player.http.bodyRemaining = player.http.bodyRemaining * 16 + uint64_t(digit);
        player.http.chunkSizeDigits++;
        return player.http.bodyRemaining <= CHUNK_SIZE_MAX || malformedChunk("chunk size too large");
    }
    if (player.http.chunkSizeDigits == 0)
        return malformedChunk("chunk size is not a hexadecimal number");
    if (b == '\n') {
        endSizeLine();
        return true;
    }
    // Extensions (";name=value") and the carriage return are passed over.
    if (player.http.chunkState == CHUNK_EXTENSION || b == ';' || b == ' ' || b == '\t' || b == '\r') {
        player.http.chunkState = CHUNK_EXTENSION;
        return b != '\0' || malformedChunk("NUL in a chunk-size line");
    }
    return malformedChunk("chunk size is not a hexadecimal number");
}

// Trailer lines are read and ignored; the empty line ends the body.
bool chunkTrailerByte(unsigned char b)
{
    if (++player.http.trailerBytes > TRAILER_SECTION_MAX)
        return malformedChunk("trailer section longer than 4096 bytes");
    if (b == '\r')
        return true;
    if (b != '\n') {
        player.http.trailerLineBytes++;
        return true;
    }
    if (player.http.trailerLineBytes == 0)
        player.http.chunkState = CHUNK_DONE;
    player.http.chunkLineBytes = 0;
    player.http.trailerLineBytes = 0;
    return true;
}

// One byte of the framing around the chunks' data.
bool chunkFramingByte(unsigned char b)
{
    if (++player.http.chunkLineBytes > CHUNK_LINE_MAX)
        return malformedChunk("line longer than 1024 bytes");
    switch (player.http.chunkState) {
    case CHUNK_SIZE:
    case CHUNK_EXTENSION: return chunkSizeByte(b);
    case CHUNK_DATA_END:
        if (b == '\r' && player.http.chunkLineBytes == 1)
            return true;
        if (b != '\n')
            return malformedChunk("chunk data not followed by a line end");
        player.http.chunkState = CHUNK_SIZE;
        player.http.chunkLineBytes = 0;
        return true;
    case CHUNK_TRAILER: return chunkTrailerByte(b);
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
    while (at < count && player.http.chunkState != CHUNK_DONE) {
        if (player.http.chunkState != CHUNK_DATA) {
            if (!chunkFramingByte(bytes[at++]))
                return -1;
            continue;
        }
        uint32_t take = count - at;
        if (take > player.http.bodyRemaining)
            take = uint32_t(player.http.bodyRemaining);
        memmove(bytes + out, bytes + at, take);
        out += take;
        at += take;
        player.http.bodyRemaining -= take;
        if (player.http.bodyRemaining == 0) {
            player.http.chunkState = CHUNK_DATA_END;
            player.http.chunkLineBytes = 0;
        }
    }
    return out;
}

ssize_t readChunkedBody(int sock, unsigned char* buffer, uint32_t capacity)
{
    if (player.http.chunkState == CHUNK_DONE)
        return 0;
    ssize_t got = read(sock, buffer, capacity);
    if (got <= 0)
        return got;
    int64_t data = decodeChunks(buffer, uint32_t(got));
    if (data < 0) {
        errno = EPROTO;
        return -1;
    }
    int64_t now = gettimeusec();
    if (data > 0)
        player.http.lastBodyDataTime = now;
    if (data > 0 || player.http.chunkState == CHUNK_DONE)
        return ssize_t(data);
    // Only framing arrived: the caller reads again, as after an interrupted
    // read, unless the stream's data has been silent for the whole limit.
    errno = now - player.http.lastBodyDataTime >= BODY_SILENCE_USEC ? EAGAIN : EINTR;
    return -1;
}

int evaluateResponse(int sock, const Response& response)
{
    if (!response.headerComplete) {
        PLAYER_ERR(LOG_DEBUG, CONNECT_ENTRY, "Failed to read HTTP header.\n");
        return failWith(sock, HTTP_SOCKET_FAILED);
    }
    if (response.statusCode != 200) {
        PLAYER_ERR_SPLIT(LOG_DEBUG, CONNECT_ENTRY,
                         logText("HTTP %d (%s)\n", response.statusCode, response.reasonPhrase),
                         logText("HTTP Response: HTTP %d (%s)", response.statusCode, response.reasonPhrase));
        return failWith(sock, response.statusCode > 0 ? -response.statusCode : HTTP_NO_STATUS);
    }
    bool transportStream = strcasecmp(response.contentType, TRANSPORT_STREAM_TYPE) == 0;
    if (strcasecmp(response.contentType, "video/mpeg") != 0 && !transportStream) {
        PLAYER_ERR_SPLIT(LOG_ERR, CONNECT_ENTRY, logText("Wrong content type (%s)\n", response.contentType),
                         logText("Illegal content type: %s", response.contentType));
        return failWith(sock, HTTP_WRONG_CONTENT_TYPE);
    }
    if (response.framingError[0]) {
        PLAYER_ERR(LOG_ERR, CONNECT_ENTRY, "Unreadable HTTP body framing: %s.\n", response.framingError);
        return failWith(sock, HTTP_BAD_FRAMING);
    }
    startBody(response);
    player.http.transportStream = transportStream;
    player.http.bodyKindKnown = transportStream;
    return sock;
}

// One GET on a new connection, up to the end of the response header. The
// socket, or a negative HttpResult (the socket closed).
int exchange(const char* host, uint16_t port, const Credentials& credentials, Response* response)
{
    // The request is made before connecting: a server is never left with a
    // connection that sends nothing.
    char request[REQUEST_BYTES];
    int authorizationLength = 0;
    if (!formatRequest(host, port, credentials, request, &authorizationLength)) {
        PLAYER_ERR_SPLIT(
            LOG_ERR, CONNECT_ENTRY,
            logText("HTTP request not made; longer than %d bytes, or a part of it unusable.\n", REQUEST_BYTES - 1),
            logText("HTTP request not made."));
        return HTTP_NOT_CONNECTED;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        int error = errno;
        PLAYER_ERR_SPLIT(LOG_ERR, CONNECT_ENTRY, logText("socket() failed.\n"),
                         logText("Failed to open socket (%d %s)", error, strerror(error)));
        return HTTP_SOCKET_FAILED;
    }
    sockaddr_in destination;
    if (!lookUpHost(host, port, &destination)) {
        int error = errno;
        PLAYER_ERR_SPLIT(LOG_ERR, CONNECT_ENTRY, logText("gethostbyname() failed.\n"),
                         logText("Failed to lookup host (%d %s)", error, strerror(error)));
        return failWith(sock, HTTP_UNKNOWN_HOST);
    }
    if (!connectWithTimeout(sock, destination))
        return failWith(sock, HTTP_NOT_CONNECTED);
    setSocketTimeouts(sock);
    if (!writeFD(sock, request, int(strlen(request)))) {
        syslog(LOG_DEBUG, "Connect failed. Broken pipe.");
        return failWith(sock, HTTP_NOT_CONNECTED);
    }
    printRequest(request, authorizationLength, credentials);
    readHeader(sock, response);
    return sock;
}

}  // namespace

void digestResponse(const DigestChallenge& challenge, const char* user, const char* password, const char* uri,
                    const char* cnonce, char* hex)
{
    char userHash[DIGEST_HEX_BYTES];
    const char* credentials[] = {user, ":", challenge.m_realm, ":", password};
    hashHex(challenge.m_algorithm, credentials, 5, userHash);
    char requestHash[DIGEST_HEX_BYTES];
    const char* request[] = {"GET:", uri};
    hashHex(challenge.m_algorithm, request, 2, requestHash);
    const char* answer[] = {userHash, ":", challenge.m_nonce, ":00000001:", cnonce, ":auth:", requestHash};
    hashHex(challenge.m_algorithm, answer, 7, hex);
}

int connectToStreamer(const char* host, uint16_t port, bool useAuthorization, const char* user, const char* password)
{
    Credentials credentials;
    if (useAuthorization) {
        credentials.user = user;
        credentials.password = password;
    }
    Response response;
    int sock = exchange(host, port, credentials, &response);
    if (sock < 0)
        return sock;
    bool answerable = response.headerComplete && response.statusCode == HTTP_STATUS_UNAUTHORIZED &&
                      useAuthorization && response.challenge.m_algorithm != DIGEST_NONE;
    if (!answerable)
        return evaluateResponse(sock, response);
    close(sock);
    DigestChallenge challenge = response.challenge;
    printf("Answering the Digest challenge (%s)\n", algorithmName(challenge.m_algorithm));
    credentials.challenge = &challenge;
    Response answered;
    sock = exchange(host, port, credentials, &answered);
    return sock < 0 ? sock : evaluateResponse(sock, answered);
}

ssize_t readStreamBody(int sock, unsigned char* buffer, uint32_t capacity)
{
    if (player.http.bodyFraming == BODY_CHUNKED)
        return readChunkedBody(sock, buffer, capacity);
    if (player.http.bodyFraming == BODY_UNTIL_CLOSE)
        return read(sock, buffer, capacity);
    if (player.http.bodyRemaining == 0) {
        puts("End of the HTTP body");
        return 0;
    }
    if (capacity > player.http.bodyRemaining)
        capacity = uint32_t(player.http.bodyRemaining);
    ssize_t got = read(sock, buffer, capacity);
    if (got > 0)
        player.http.bodyRemaining -= uint64_t(got);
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
    player.http.receiveBatched = true;
    if (player.config.verbose)
        printf("Receiving in batches of %d bytes\n", lowWater);
}
