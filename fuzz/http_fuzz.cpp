// Fuzz target: the HTTP request and response header of the unicast variant,
// against a server thread of this process on a loopback port. The server
// answers each of the player's requests (a second one answers a Digest
// challenge) with the input's response bytes and then closes its sending
// side. When the player takes the stream, the socket must
// stand right after the header, and the rest must arrive unchanged.
// The input is a flag byte (bit 0: credentials, bit 1: a URL suffix), then
// the suffix, the user name and the password as NUL-ended texts where the
// flags ask for them, then the response.
// Runs on libFuzzer's thread and one server thread per input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HttpConnection.h"
#include "PlayerState.h"

namespace {

enum { REQUEST_LIMIT = 4096, WITH_CREDENTIALS = 1, WITH_SUFFIX = 2, POLL_MS = 5 };
const char REQUEST_START[] = "GET /kiro-cgi/mpeg2/video.cgi";

int listener = -1;
uint16_t port = 0;

struct Exchange {
    const uint8_t* response;
    size_t length;
    std::vector<std::string> requests;
    std::atomic<bool> finished{false};
};

void serveConnection(Exchange* exchange, int sock)
{
    std::string request;
    char byte;
    while (request.size() < REQUEST_LIMIT && read(sock, &byte, 1) == 1) {
        request += byte;
        if (request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0)
            break;
    }
    exchange->requests.push_back(request);
    size_t sent = 0;
    while (sent < exchange->length) {
        ssize_t n = send(sock, exchange->response + sent, exchange->length - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
    shutdown(sock, SHUT_WR);
    // Closed once the player has closed, so that no reset overtakes the data.
    while (read(sock, &byte, 1) == 1) {
    }
    close(sock);
}

// Every connection until the player is through with the input.
void* serve(void* argument)
{
    Exchange* exchange = static_cast<Exchange*>(argument);
    while (!exchange->finished) {
        pollfd waiting = {listener, POLLIN, 0};
        if (poll(&waiting, 1, POLL_MS) != 1)
            continue;
        int sock = accept(listener, nullptr, nullptr);
        if (sock >= 0)
            serveConnection(exchange, sock);
    }
    return nullptr;
}

void listenOnLoopback()
{
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        perror("http_fuzz: listen");
        exit(1);
    }
    port = ntohs(address.sin_port);
}

// Takes the next NUL-ended text; an input that ends first leaves it open.
std::string takeText(const uint8_t*& at, const uint8_t* end)
{
    const uint8_t* stop = static_cast<const uint8_t*>(memchr(at, 0, size_t(end - at)));
    if (!stop)
        stop = end;
    std::string text(reinterpret_cast<const char*>(at), size_t(stop - at));
    at = stop < end ? stop + 1 : end;
    return text;
}

// The request is one request line with no byte that could end it or start
// another line, then the player's own header lines and the empty line.
void checkRequest(const std::string& request)
{
    FUZZ_CHECK(request.compare(0, sizeof REQUEST_START - 1, REQUEST_START) == 0);
    FUZZ_CHECK(request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0);
    size_t lineEnd = request.find("\r\n");
    int spaces = 0;
    for (size_t i = 0; i < lineEnd; i++) {
        unsigned char c = static_cast<unsigned char>(request[i]);
        FUZZ_CHECK(c > 0x1F && c < 0x7F);
        spaces += c == ' ';
    }
    FUZZ_CHECK(spaces == 2);
    for (size_t from = lineEnd + 2; from < request.size() - 2;) {
        size_t end = request.find("\r\n", from);
        std::string line = request.substr(from, end - from);
        FUZZ_CHECK(line == "User-Agent: kiroview" || line == "Host: 127.0.0.1:" + std::to_string(port) ||
                   line.compare(0, 21, "Authorization: Basic ") == 0 ||
                   line.compare(0, 22, "Authorization: Digest ") == 0);
        from = end + 2;
    }
}

// End of the header: after the first line that holds a carriage return
// alone before its line feed (the empty line); 0 when there is none.
size_t headerEnd(const uint8_t* response, size_t length)
{
    size_t lineStart = 0;
    for (size_t i = 0; i < length; i++) {
        if (response[i] != '\n')
            continue;
        if (i - lineStart == 1 && response[lineStart] == '\r')
            return i + 1;
        lineStart = i + 1;
    }
    return 0;
}

// The status code of the last status line of the header, as a 64-bit number.
long long lastStatusCode(const uint8_t* response, size_t length)
{
    std::string header(reinterpret_cast<const char*>(response), length);
    long long code = 0;
    for (size_t from = 0; from < header.size();) {
        size_t end = header.find('\n', from);
        long long major, minor, value;
        if (sscanf(header.substr(from, end - from).c_str(), "HTTP/%lld.%lld %lld", &major, &minor, &value) == 3)
            code = value;
        from = end + 1;
    }
    return code;
}

// A taken stream: a status of 200, and the rest of the response unchanged.
void checkStream(int sock, const uint8_t* response, size_t length)
{
    size_t end = headerEnd(response, length);
    FUZZ_CHECK(end > 0);
    FUZZ_CHECK(lastStatusCode(response, end) == 200);
    std::string body;
    char chunk[4096];
    ssize_t n;
    while ((n = read(sock, chunk, sizeof chunk)) > 0)
        body.append(chunk, size_t(n));
    FUZZ_CHECK(body.size() == length - end);
    FUZZ_CHECK(memcmp(body.data(), response + end, body.size()) == 0);
}

bool isRefusal(int result)
{
    return result == -1 || result == -3 || result == -4 || result == -5 || result == -6 ||
           (result <= -100 && result >= -999);
}

int lowestFreeDescriptor()
{
    int fd = dup(0);
    close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    listenOnLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    freshPlayer();
    const uint8_t* at = data + 1;
    const uint8_t* end = data + size;
    if (data[0] & WITH_SUFFIX)
        player.config.urlSuffix = strdup(takeText(at, end).c_str());
    bool withCredentials = data[0] & WITH_CREDENTIALS;
    std::string user = withCredentials ? takeText(at, end) : "";
    std::string password = withCredentials ? takeText(at, end) : "";
    Exchange exchange;
    exchange.response = at;
    exchange.length = size_t(end - at);
    int freeBefore = lowestFreeDescriptor();

    pthread_t server;
    pthread_create(&server, nullptr, serve, &exchange);
    int result = connectToStreamer("127.0.0.1", port, withCredentials, user.c_str(), password.c_str());
    if (result >= 0) {
        checkStream(result, exchange.response, exchange.length);
        close(result);
    }
    exchange.finished = true;
    pthread_join(server, nullptr);

    FUZZ_CHECK(result >= 0 || isRefusal(result));
    FUZZ_CHECK(result == -3 || !exchange.requests.empty());
    for (const std::string& request : exchange.requests)
        if (result != -3 || !request.empty())
            checkRequest(request);
    FUZZ_CHECK(lowestFreeDescriptor() == freeBefore);
    return 0;
}
