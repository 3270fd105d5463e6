// connectToStreamer against a scripted server on loopback: every result, the
// exact request bytes, and the header read that leaves the body untouched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "CapturedOutput.h"
#include "HttpConnection.h"
#include "PlayerState.h"
#include "Process.h"

namespace {

using Clock = std::chrono::steady_clock;

const char PLAIN_REQUEST[] = "GET /kiro-cgi/mpeg2/video.cgi HTTP/1.1\r\nUser-Agent: kiroview\r\n\r\n";

// Accepts one connection, records the request, sends the scripted response
// in one write and keeps the connection open until the client closes it (or
// closes at once when closeAfterResponse).
class ScriptedServer {
public:
    explicit ScriptedServer(std::string response, bool closeAfterResponse = false)
        : m_response(std::move(response)), m_closeAfterResponse(closeAfterResponse)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_listener, 1);
        socklen_t size = sizeof(address);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }

    uint16_t port() const { return m_port; }
    // Waits for the server to finish with the connection.
    void finish() { waitFor([this] { return m_done.load(); }); }
    std::string request()
    {
        finish();
        return m_request;
    }
    bool peerClosed()
    {
        finish();
        return m_peerClosed;
    }

private:
    template <typename F>
    void waitFor(F condition)
    {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!condition() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    bool readable(int fd, int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    void serve()
    {
        int fd = -1;
        while (!m_stop && fd < 0) {
            if (readable(m_listener, 20))
                fd = accept(m_listener, nullptr, nullptr);
        }
        if (fd < 0) {
            m_done = true;
            return;
        }
        readRequest(fd);
        if (!m_request.empty())
            send(fd, m_response.data(), m_response.size(), MSG_NOSIGNAL);
        if (!m_closeAfterResponse)
            waitForClose(fd);
        close(fd);
        m_done = true;
    }

    void readRequest(int fd)
    {
        std::string received;
        char chunk[4096];
        while (!m_stop && received.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd, 20))
                continue;
            ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0)
                break;
            received.append(chunk, size_t(got));
        }
        m_request = received;
    }

    void waitForClose(int fd)
    {
        char scratch[4096];
        while (!m_stop) {
            if (!readable(fd, 20))
                continue;
            if (recv(fd, scratch, sizeof(scratch), 0) <= 0) {
                m_peerClosed = true;
                return;
            }
        }
    }

    std::string m_response;
    bool m_closeAfterResponse;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::string m_request;
    bool m_peerClosed = false;
};

class HttpConnectionTest : public ::testing::Test {
protected:
    void SetUp() override { resetPlayerState(); }
};

std::string readBody(int sock, size_t length)
{
    std::string body;
    char chunk[4096];
    while (body.size() < length) {
        ssize_t got = read(sock, chunk, std::min(sizeof(chunk), length - body.size()));
        if (got <= 0)
            break;
        body.append(chunk, size_t(got));
    }
    return body;
}

std::string binaryBody()
{
    std::string body;
    for (int i = 0; i < 600; ++i)
        body += char(i * 7 + (i >> 8));
    return "\r\n\r\n" + body;  // starts with what looks like more header
}

TEST_F(HttpConnectionTest, AcceptedResponsesReturnASocketStandingAtTheFirstBodyByte)
{
    const char* headers[] = {
        "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n",
        "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Type: VIDEO/MPEG\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\ncontent-type: video/mpeg\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-type: Video/Mpeg\r\n\r\n",
        "HTTP/1.1 200\r\nContent-Type: text/html\r\nContent-Type: video/mpeg\r\n\r\n",
    };
    std::string body = binaryBody();
    for (const char* header : headers) {
        SCOPED_TRACE(header);
        ScriptedServer server(header + body);
        int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        ASSERT_GE(sock, 0);
        EXPECT_EQ(readBody(sock, body.size()), body);
        EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
        timeval timeout{};
        socklen_t size = sizeof(timeout);
        getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
        EXPECT_EQ(timeout.tv_sec, 5);
        close(sock);
        EXPECT_EQ(server.request(), PLAIN_REQUEST);
    }
}

TEST_F(HttpConnectionTest, HostNamesResolve)
{
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
    int sock = connectToStreamer("localhost", server.port(), false, nullptr, nullptr);
    EXPECT_GE(sock, 0);
    close(sock);
}

struct FailureCase {
    const char* name;
    std::string response;
    int result;
    const char* message;  // expected on standard error after the "main[connectToStreamer()]:N> " prefix
};

TEST_F(HttpConnectionTest, RejectedResponsesFailWithTheirResultAndCloseTheSocket)
{
    std::string longType(300, 't');
    std::string longReason(300, 'r');
    FailureCase cases[] = {
        {"capitals", "HTTP/1.1 200 OK\r\nCONTENT-TYPE: video/mpeg\r\n\r\n", -4, "Wrong content type ()\n"},
        {"parameter", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg; q=1\r\n\r\n", -4,
         "Wrong content type (video/mpeg; q=1)\n"},
        {"other type", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", -4, "Wrong content type (text/html)\n"},
        {"no type", "HTTP/1.1 200 OK\r\n\r\n", -4, "Wrong content type ()\n"},
        {"long type", "HTTP/1.1 200 OK\r\nContent-Type: " + longType + "\r\n\r\n", -4, "Wrong content type (ttt"},
        {"401", "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nbody", -401,
         "HTTP 401 (Unauthorized)\n"},
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\n\r\n<html>", -404, "HTTP 404 (Not Found)\n"},
        {"500", "HTTP/1.0 500 Internal Server Error\r\n\r\n", -500, "HTTP 500 (Internal Server Error)\n"},
        {"long reason", "HTTP/1.1 503 " + longReason + "\r\n\r\n", -503, "HTTP 503 (rrr"},
        {"no status line", "Content-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        // A status is three digits from 100 to 999; anything else is none.
        {"negative status", "HTTP/1.1 -401 Odd\r\nContent-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        {"status beyond int", "HTTP/9.9 4294967496 OK\r\nContent-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        {"status below 100", "HTTP/1.1 099 Low\r\nContent-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        {"four-digit status", "HTTP/1.1 2000 OK\r\nContent-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        {"version beyond int", "HTTP/99999999999.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n", -5, "HTTP 0 ()\n"},
        // A NUL makes the header malformed, also where it would look like the empty line.
        {"NUL starts a line", std::string("HTTP/1.1 200 OK\r\n") + '\0' + "\r\nContent-Type: video/mpeg\r\n\r\n", -1,
         "Failed to read HTTP header.\n"},
        {"NUL inside a line", std::string("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg") + '\0' + "x\r\n\r\n", -1,
         "Failed to read HTTP header.\n"},
        {"unfinished by close", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n", -1,
         "Failed to read HTTP header.\n"},
        {"cut one byte into a line", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nC", -1,
         "Failed to read HTTP header.\n"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        bool closeAfterResponse = c.result == -1;
        ScriptedServer server(c.response, closeAfterResponse);
        CapturedOutput stderrCapture(STDERR_FILENO);
        int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        std::string err = stderrCapture.finish();
        EXPECT_EQ(result, c.result);
        EXPECT_NE(err.find("main[connectToStreamer()]:"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("> ") + c.message), std::string::npos) << err;
        if (!closeAfterResponse) {
            EXPECT_TRUE(server.peerClosed());
        }
    }
}

// Reads the body through readStreamBody with at most `capacity` bytes a call,
// until it ends (0) or fails; *error gets errno of a failure, else 0.
std::string readFramedBody(int sock, uint32_t capacity, int* error)
{
    std::string body;
    unsigned char buffer[4096];
    *error = 0;
    for (;;) {
        ssize_t got = readStreamBody(sock, buffer, capacity);
        if (got > 0) {
            body.append(reinterpret_cast<char*>(buffer), size_t(got));
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            *error = errno;
        return body;
    }
}

const char CHUNKED_HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(HttpConnectionTest, ChunkedAndLengthBodiesEndWhereTheirFramingSays)
{
    std::string data = binaryBody();
    struct Case {
        const char* name;
        std::string response;
        std::string body;
    };
    const Case cases[] = {
        {"chunks, extensions and trailers",
         CHUNKED_HEADER + std::string("1\r\n") + data.substr(0, 1) + "\r\n7;name=value;x=\"q\"\r\n" +
             data.substr(1, 7) + "\r\n" + "1F4 ; ext\r\n" + data.substr(8, 500) + "\r\n" + "00000060\r\n" +
             data.substr(508) + "\r\n0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\nafter the body",
         data},
        {"bare line feeds and capitals", CHUNKED_HEADER + std::string("2A\n") + data.substr(0, 42) + "\n0\n\n", data.substr(0, 42)},
        {"chunked as the last of two codings",
         "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\ntransfer-encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n"
         "a\r\n" + data.substr(0, 10) + "\r\n0\r\n\r\n",
         data.substr(0, 10)},
        {"content length", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\ncontent-length: 100\r\n\r\n" + data,
         data.substr(0, 100)},
        {"empty content", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: 0\r\n\r\n" + data, ""},
    };
    for (const Case& c : cases) {
        for (uint32_t capacity : {1u, 3u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
            ScriptedServer server(c.response);
            CapturedOutput stdoutCapture;
            int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
            stdoutCapture.finish();
            ASSERT_GE(sock, 0);
            int error = 0;
            EXPECT_EQ(readFramedBody(sock, capacity, &error), c.body);
            EXPECT_EQ(error, 0);
            close(sock);
        }
    }
}

TEST_F(HttpConnectionTest, MalformedChunksFailWithAMessage)
{
    struct Case {
        const char* name;
        std::string body;
        const char* message;
    };
    const Case cases[] = {
        {"not hexadecimal", "zz\r\nabc", "chunk size is not a hexadecimal number"},
        {"negative", "-5\r\nabcde\r\n", "chunk size is not a hexadecimal number"},
        {"empty size line", "\r\nabc", "chunk size is not a hexadecimal number"},
        {"huge", "FFFFFFFFFFFFFFFFFFFF\r\nabc", "chunk size too large"},
        {"over-long line", "3;" + std::string(2000, 'e') + "\r\nabc", "line longer than 1024 bytes"},
        {"over-long trailer", "3\r\nabc\r\n0\r\nX: " + std::string(2000, 't') + "\r\n\r\n",
         "line longer than 1024 bytes"},
        {"data longer than its size", "3\r\nabcd\r\n", "chunk data not followed by a line end"},
        {"NUL in an extension", std::string("3;a") + '\0' + "b\r\nabc", "NUL in a chunk-size line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(CHUNKED_HEADER + c.body);
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        stdoutCapture.finish();
        ASSERT_GE(sock, 0);
        int error = 0;
        CapturedOutput stderrCapture(STDERR_FILENO);
        std::string body = readFramedBody(sock, 4096, &error);
        std::string err = stderrCapture.finish();
        EXPECT_LE(body.size(), 3u);
        EXPECT_EQ(error, EPROTO);
        EXPECT_NE(err.find(std::string("main[readStreamBody()]:")), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("> Malformed chunked body: ") + c.message + ".\n"), std::string::npos) << err;
        close(sock);
    }
}

TEST_F(HttpConnectionTest, HeaderThatNeverEndsIsGivenUpAfterABoundedAmount)
{
    std::string endlessLines;
    while (endlessLines.size() < 200000)
        endlessLines += "ab\n";  // bare line feeds: every line keeps one byte, none is empty
    // Lines of 2048 and of 2047 bytes before the line feed, carriage return included.
    std::string tooLong = "X-Fill: " + std::string(2048 - 8 - 1, 'x') + "\r\n";
    std::string fitting = "X-Fill: " + std::string(2047 - 8 - 1, 'y') + "\r\n";
    struct Case {
        const char* name;
        std::string response;
        int result;
    } cases[] = {
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Type: video/mpeg\n\n" + endlessLines, -1},
        {"line of 2048 bytes", "HTTP/1.1 200 OK\r\n" + tooLong + "Content-Type: video/mpeg\r\n\r\n", -1},
        {"line of 2047 bytes", "HTTP/1.1 200 OK\r\n" + fitting + "Content-Type: video/mpeg\r\n\r\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.response);
        auto start = Clock::now();
        int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (c.result == 0) {
            EXPECT_GE(result, 0);
            close(result);
            continue;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_LT(seconds, 4.0) << "ended by the bound, not by the receive time-out";
        EXPECT_TRUE(server.peerClosed());
    }
}

TEST_F(HttpConnectionTest, HeaderThatStallsFailsAfterTheReceiveTimeOut)
{
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Ty");
    auto start = Clock::now();
    int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(result, -1);
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 12.0);
    EXPECT_TRUE(server.peerClosed());
}

TEST_F(HttpConnectionTest, RequestCarriesSuffixAndCredentialsButStandardOutputDoesNot)
{
    struct Case {
        const char* suffix;
        const char* user;
        const char* password;
        const char* expected;
    } cases[] = {
        {"cam=1&res=full", nullptr, nullptr,
         "GET /kiro-cgi/mpeg2/video.cgi?cam=1&res=full HTTP/1.1\r\nUser-Agent: kiroview\r\n\r\n"},
        {nullptr, "admin", "secret",
         "GET /kiro-cgi/mpeg2/video.cgi HTTP/1.1\r\nUser-Agent: kiroview\r\n"
         "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
        {nullptr, "admin", "", "GET /kiro-cgi/mpeg2/video.cgi HTTP/1.1\r\nUser-Agent: kiroview\r\n"
                               "Authorization: Basic YWRtaW46\r\n\r\n"},
        {"a b\r\nX-Injected: 1\x7f\xff%41", "u", "Pw-9x",
         "GET /kiro-cgi/mpeg2/video.cgi?a%20b%0D%0AX-Injected:%201%7F%FF%41 HTTP/1.1\r\n"
         "User-Agent: kiroview\r\nAuthorization: Basic dTpQdy05eA==\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        resetPlayerState();
        std::string suffix = c.suffix ? c.suffix : "";
        player.urlSuffix = c.suffix ? &suffix[0] : nullptr;
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), c.user != nullptr, c.user, c.password);
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        player.urlSuffix = nullptr;
        ASSERT_GE(sock, 0);
        close(sock);
        std::string request = server.request();
        EXPECT_EQ(request, c.expected);
        EXPECT_EQ(request.find("Host:"), std::string::npos);
        EXPECT_NE(out.find("Using the following HTTP header:\n"), std::string::npos) << out;
        if (!c.user) {
            EXPECT_NE(out.find(c.expected), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(out.find("Authorization: Basic ********\r\n"), std::string::npos) << out;
        size_t credentials = request.find("Basic ") + 6;
        std::string encoded = request.substr(credentials, request.find('\r', credentials) - credentials);
        EXPECT_EQ(out.find(encoded), std::string::npos) << out;
        if (*c.password) {
            EXPECT_EQ(out.find(c.password), std::string::npos) << out;
        }
    }
}

TEST_F(HttpConnectionTest, RequestThatDoesNotFitFailsBeforeAnythingIsSent)
{
    std::string longSuffix(1000, 's');
    std::string escapedSuffix(400, ' ');  // 1200 bytes once percent-encoded
    std::string longUser(800, 'u');
    struct Case {
        std::string* suffix;
        const char* user;
    } cases[] = {{&longSuffix, nullptr}, {&escapedSuffix, nullptr}, {nullptr, longUser.c_str()}};
    for (const Case& c : cases) {
        resetPlayerState();
        player.urlSuffix = c.suffix ? &(*c.suffix)[0] : nullptr;
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
        CapturedOutput stdoutCapture;
        int result = connectToStreamer("127.0.0.1", server.port(), c.user != nullptr, c.user, "pw");
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        player.urlSuffix = nullptr;
        EXPECT_EQ(result, -3);
        EXPECT_EQ(server.request(), "");
        EXPECT_EQ(out.find("Using the following HTTP header"), std::string::npos);
    }
}

TEST_F(HttpConnectionTest, RefusedConnectionFailsWithMinusThree)
{
    EXPECT_EQ(connectToStreamer("127.0.0.1", closedLoopbackPort(), false, nullptr, nullptr), -3);
}

// The lookup runs in a child inside a network namespace of its own, so the
// query for the unknown name cannot leave the machine.
TEST_F(HttpConnectionTest, UnknownHostFailsWithMinusTwo)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        int result = connectToStreamer("zendro-no-such-host.invalid", 80, false, nullptr, nullptr);
        _exit(result == -2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
