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
#include <strings.h>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "HttpConnection.h"
#include "PlayerState.h"
#include "Process.h"
#include "TestClock.h"

namespace {

using Clock = std::chrono::steady_clock;

// The request line and the Host line of a request to 127.0.0.1 at port.
std::string requestStart(uint16_t port, const std::string& suffix = "")
{
    // The suffix is inserted raw, so callers pass it as it must appear on the wire:
    // percent-encoded and with its leading "?". The port is always written, so this text does not
    // fit a request to port 80, where the Host line carries no port.
    return "GET /kiro-cgi/mpeg2/video.cgi" + suffix + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// The whole request when there is neither suffix nor credentials. It is compared byte for byte, so
// the order of the header lines counts too.
std::string plainRequest(uint16_t port)
{
    return requestStart(port) + "User-Agent: kiroview\r\n\r\n";
}

// Accepts one connection per scripted response, records each request, sends
// the response in one write and keeps the connection open until the client
// closes it (or closes at once when closeAfterResponse).
class ScriptedServer {
public:
    // Wraps the one response in a list, so that a single exchange runs through the same serve()
    // loop as a longer script.
    explicit ScriptedServer(std::string response, bool closeAfterResponse = false, uint16_t port = 0)
        : ScriptedServer(std::vector<std::string>{std::move(response)}, closeAfterResponse, port)
    {
    }
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once: the kernel queues the connection until serve() accepts it. The thread starts last
    // because it uses the listener and the script straight away.
    ScriptedServer(std::vector<std::string> responses, bool closeAfterResponse = false, uint16_t port = 0)
        : m_responses(std::move(responses)), m_closeAfterResponse(closeAfterResponse)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int reuse = 1;
        // Lets a fixed port be bound again while connections of an earlier server on it are still
        // in TIME_WAIT.
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The outcome is kept instead of checked here, because a fixed port may be taken or
        // forbidden. The test that asks for one looks at bound().
        m_bound = bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        listen(m_listener, 1);
        socklen_t size = sizeof(address);
        // With port 0 the kernel picks a free port at bind, and this call reads back which one it
        // was.
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // The loops of the thread test m_stop at least once per 20 ms poll, so the join is short even
    // when no client ever came. The listener is closed only after the join, so the thread never
    // polls a closed descriptor.
    ~ScriptedServer()
    {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }

    uint16_t port() const { return m_port; }
    bool bound() const { return m_bound; }
    // Waits for the server to finish with every connection.
    void finish() { waitFor([this] { return m_done.load(); }); }
    // The client's socket must be closed before this call unless the server closes by itself:
    // serve() otherwise sits in waitForClose() and finish() runs into its 20 second limit.
    std::string request()
    {
        finish();
        return m_requests.empty() ? "" : m_requests[0];
    }
    // Waits for the whole script. A script with more responses than the client makes connections
    // keeps serve() accepting, and the wait then lasts its full 20 seconds.
    std::vector<std::string> requests()
    {
        finish();
        return m_requests;
    }
    // Meaningful only when the server leaves the closing to the client. With closeAfterResponse,
    // waitForClose() is skipped and this stays false whatever the client did.
    bool peerClosed()
    {
        finish();
        return m_peerClosed;
    }
    // Whether anyone connected: a connection made before the call is
    // accepted within a poll period of the server.
    bool connectedWithin(std::chrono::milliseconds wait)
    {
        // Returns as soon as a connection is seen. The full wait is spent only when nobody
        // connects, which is the outcome a caller expecting false pays for.
        auto deadline = Clock::now() + wait;
        while (!m_connected && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return m_connected;
    }

private:
    // Gives up silently after 20 seconds, so a client that hangs shows up as a failed expectation
    // in the test and not as a test run that never ends.
    template <typename F>
    void waitFor(F condition)
    {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!condition() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // poll also reports a hang-up or an error as an event, so a closed peer counts as readable and
    // the recv that follows gets to see the close. On the listener it means that a connection is
    // waiting.
    bool readable(int fd, int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    // Response i goes to connection i. Connections are handled strictly one after another, so a
    // client's second connection waits in the listen queue until the first is closed.
    void serve()
    {
        for (const std::string& response : m_responses) {
            int fd = -1;
            while (!m_stop && fd < 0) {
                if (readable(m_listener, 20))
                    fd = accept(m_listener, nullptr, nullptr);
            }
            // The loop above leaves fd negative only when m_stop was set. The break still reaches
            // m_done, so finish() does not wait for connections that will not come.
            if (fd < 0)
                break;
            m_connected = true;
            m_requests.push_back(readRequest(fd));
            // A client that closed without sending anything gets no response. MSG_NOSIGNAL matters
            // when the client gives up in the middle of a long response: the write would otherwise
            // raise SIGPIPE and kill the test process.
            if (!m_requests.back().empty())
                send(fd, response.data(), response.size(), MSG_NOSIGNAL);
            // Holding the connection open means that a client sees no end of file. A body that
            // ends, or a header that is given up, must then do so by the client's own rules.
            if (!m_closeAfterResponse)
                waitForClose(fd);
            close(fd);
        }
        m_done = true;
    }

    // Returns everything up to the end of the header, or what had arrived when the client closed
    // or the server was stopped. A request body is not expected.
    std::string readRequest(int fd)
    {
        std::string received;
        char chunk[4096];
        // The search covers all the text received so far, so an empty line split between two recv
        // calls is still found.
        while (!m_stop && received.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd, 20))
                continue;
            ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
            if (got <= 0)
                break;
            received.append(chunk, size_t(got));
        }
        return received;
    }

    void waitForClose(int fd)
    {
        char scratch[4096];
        while (!m_stop) {
            if (!readable(fd, 20))
                continue;
            // A reset counts as a close as well as an orderly end does. A client that closes with
            // part of the response unread typically causes one.
            if (recv(fd, scratch, sizeof(scratch), 0) <= 0) {
                m_peerClosed = true;
                return;
            }
        }
    }

    std::vector<std::string> m_responses;
    bool m_closeAfterResponse;
    int m_listener = -1;
    bool m_bound = false;
    uint16_t m_port = 0;
    std::thread m_thread;
    // The three flags are what both threads may touch at any time. m_requests and m_peerClosed
    // have no lock: the server thread stops writing them before it sets m_done, and the accessors
    // read them after finish() has seen that flag.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_connected{false};
    std::vector<std::string> m_requests;
    bool m_peerClosed = false;
};

class HttpConnectionTest : public ::testing::Test {
protected:
    // connectToStreamer takes its path and suffix from the global player state, so settings left
    // by one test would change the request of the next.
    void SetUp() override { resetPlayerState(); }
};

// Asks for no more than is still missing, so it cannot run past length. A close or a receive
// time-out returns the shorter text, which then fails the caller's comparison.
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

// 604 bytes in all. Since 7 is odd, i * 7 runs through all 256 byte values, NUL and line ends
// among them, and then repeats. Adding i >> 8 shifts each repeat: byte 0 is 0 while byte 256 is
// 1792 + 1, which is 1 as a char. A block that was lost or read twice therefore shows.
std::string binaryBody()
{
    std::string body;
    for (int i = 0; i < 600; ++i)
        body += char(i * 7 + (i >> 8));
    return "\r\n\r\n" + body;  // starts with what looks like more header
}

TEST_F(HttpConnectionTest, AcceptedResponsesReturnASocketStandingAtTheFirstBodyByte)
{
    // The value is compared in any letter case and the name is accepted in three spellings. The
    // last entry has no reason phrase and two Content-Type lines, of which the later one counts.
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
        // Header and body go out in one write, so body bytes are normally waiting when the header
        // is read. A header reader that took more than the header would lose them, and the body
        // would not compare equal.
        ScriptedServer server(header + body);
        int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        ASSERT_GE(sock, 0);
        EXPECT_EQ(readBody(sock, body.size()), body);
        // The socket comes back blocking, with a receive time-out of 5 seconds, so a silent server
        // makes a plain read fail instead of hanging it.
        EXPECT_EQ(fcntl(sock, F_GETFL) & O_NONBLOCK, 0);
        timeval timeout{};
        socklen_t size = sizeof(timeout);
        getsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, &size);
        EXPECT_EQ(timeout.tv_sec, 5);
        close(sock);
        // The request is asked for after the close, since the server finishes only when it has
        // seen the client go.
        EXPECT_EQ(server.request(), plainRequest(server.port()));
    }
}

TEST_F(HttpConnectionTest, HostNamesResolve)
{
    // The server listens on the IPv4 loopback address alone, so a lookup of the name must lead
    // there even if it yields an IPv6 address too.
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
    int sock = connectToStreamer("localhost", server.port(), false, nullptr, nullptr);
    EXPECT_GE(sock, 0);
    close(sock);
}

// The message is searched for as a substring, so an entry may give just its beginning. The two
// entries with 300-character values do so and leave open how much of such a value is printed.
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
    // The results fall into four groups: -1 for a header that could not be read, -4 for a wrong or
    // missing content type, -5 for no valid status, and the negated status otherwise. The status
    // 4294967496 is 2^32 + 200, so a parser that wrapped at 32 bits would take it for 200. The NUL
    // entries are joined from std::string pieces because a plain literal would end at the NUL.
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
        // The -1 entries include headers that just stop. With the connection kept open these would
        // fail only after the receive time-out, whereas the close lets the client see the end at
        // once.
        bool closeAfterResponse = c.result == -1;
        ScriptedServer server(c.response, closeAfterResponse);
        CapturedOutput stderrCapture(STDERR_FILENO);
        int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        std::string err = stderrCapture.finish();
        EXPECT_EQ(result, c.result);
        // The source line number stands between this prefix and the "> " before the message.
        // Searching for the two parts separately keeps the test independent of it.
        EXPECT_NE(err.find("main[connectToStreamer()]:"), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("> ") + c.message), std::string::npos) << err;
        // The server records the client's close only when it waits for it, so the leak check is
        // left out where the server closed first.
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
        // capacity must not exceed the 4096 bytes of buffer, as the call gets no other bound.
        ssize_t got = readStreamBody(sock, buffer, capacity);
        if (got > 0) {
            body.append(reinterpret_cast<char*>(buffer), size_t(got));
            continue;
        }
        // EINTR is the answer of a read that took only framing and no data. It means try again,
        // and treating it as an error would cut the body off at a chunk boundary.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            *error = errno;
        return body;
    }
}

// A char array and not a std::string, so at least one operand joined to it must be a std::string
// for + to concatenate.
const char CHUNKED_HEADER[] = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST_F(HttpConnectionTest, ChunkedAndLengthBodiesEndWhereTheirFramingSays)
{
    std::string data = binaryBody();
    struct Case {
        const char* name;
        std::string response;
        std::string body;
    };
    // In the first entry the chunks hold 1, 7, 0x1F4 = 500 and 0x60 = 96 bytes, together the 604
    // of data. Extensions, leading zeros and trailers add nothing to the body. The entry with both
    // framings has a valid Content-Length of 3 but yields 10 bytes, so chunked wins. Text after
    // the framed end must not be returned.
    const Case cases[] = {
        {"chunks, extensions and trailers",
         CHUNKED_HEADER + std::string("1\r\n") + data.substr(0, 1) + "\r\n7;name=value;x=\"q\"\r\n" +
             data.substr(1, 7) + "\r\n" + "1F4 ; ext\r\n" + data.substr(8, 500) + "\r\n" + "00000060\r\n" +
             data.substr(508) + "\r\n0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\nafter the body",
         data},
        {"bare line feeds and capitals", CHUNKED_HEADER + std::string("2A\n") + data.substr(0, 42) + "\n0\n\n",
         data.substr(0, 42)},
        // Transfer-Encoding lines make one list; empty elements and lines add nothing.
        {"chunked among empty codings",
         "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nTransfer-Encoding:\r\ntransfer-encoding: , Chunked ,\r\n"
         "Transfer-Encoding: \r\nContent-Length: 3\r\n\r\na\r\n" +
             data.substr(0, 10) + "\r\n0\r\n\r\n",
         data.substr(0, 10)},
        {"the same length twice",
         "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: 20\r\nContent-Length:  20 \r\n\r\n" + data,
         data.substr(0, 20)},
        {"content length", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\ncontent-length: 100\r\n\r\n" + data,
         data.substr(0, 100)},
        {"empty content", "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\nContent-Length: 0\r\n\r\n" + data, ""},
    };
    for (const Case& c : cases) {
        // With 1 or 3 bytes a call, size lines and data are split over many calls, so the position
        // within the framing must survive between them. With 4096 a call could reach beyond the
        // chunk and must not hand out framing as data.
        for (uint32_t capacity : {1u, 3u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity));
            ScriptedServer server(c.response);
            CapturedOutput stdoutCapture;
            int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
            stdoutCapture.finish();
            ASSERT_GE(sock, 0);
            int error = 0;
            // The server keeps the connection open, so the end of the body can only come from the
            // framing. A reader that waited for end of file would run into the receive time-out
            // and report an error.
            EXPECT_EQ(readFramedBody(sock, capacity, &error), c.body);
            EXPECT_EQ(error, 0);
            close(sock);
        }
    }
}

// Framing the player cannot read ends before any body byte is taken.
TEST_F(HttpConnectionTest, UnreadableFramingFailsBeforeTheBody)
{
    const char* head = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n";
    // Chunked is the one accepted transfer coding, and it must come once and last. A
    // Content-Length must be plain digits: no sign, list, prefix or empty value.
    // 1234567890123456789 would fit a signed 64-bit integer and is refused all the same, so the
    // limit lies below the type's range. The last entry shows that a bad length fails even beside
    // chunked, which would override a good one.
    struct Case {
        const char* lines;
        const char* message;
    } cases[] = {
        {"Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "transfer coding gzip"},
        {"Transfer-Encoding: gzip, chunked\r\n", "transfer coding gzip"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "transfer coding gzip after chunked"},
        {"Transfer-Encoding: chunked, chunked\r\n", "transfer coding chunked after chunked"},
        {"Transfer-Encoding: identity\r\n", "transfer coding identity"},
        {"Content-Length: +5\r\n", "Content-Length \"+5\" is not one decimal number"},
        {"Content-Length: 5, 5\r\n", "Content-Length \"5, 5\" is not one decimal number"},
        {"Content-Length: -1\r\n", "Content-Length \"-1\" is not one decimal number"},
        {"Content-Length:\r\n", "Content-Length \"\" is not one decimal number"},
        {"Content-Length: 1234567890123456789\r\n", "Content-Length \"1234567890123456789\" is not one decimal"},
        {"Content-Length: 100\r\nContent-Length: 99\r\n", "Content-Length lines differ (99)"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 0x10\r\n", "Content-Length \"0x10\" is not one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // A well-formed chunk follows each header, so the failure can only stem from the framing
        // lines. Just the header ends are supplied here, so each entry brings its own line ends.
        ScriptedServer server(std::string(head) + c.lines + "\r\n5\r\nabcde\r\n");
        CapturedOutput stderrCapture(STDERR_FILENO);
        int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        std::string err = stderrCapture.finish();
        EXPECT_EQ(result, HTTP_BAD_FRAMING);
        EXPECT_NE(err.find(std::string("main[connectToStreamer()]:")), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("> Unreadable HTTP body framing: ") + c.message), std::string::npos) << err;
        EXPECT_TRUE(server.peerClosed());
    }
}

// A line ends before its CR LF or before a bare line feed: the framing, the
// status and the content type read the same either way.
TEST_F(HttpConnectionTest, HeaderLinesReadTheSameWithABareLineFeedAsWithCrLf)
{
    // One body serves three readings. Its first 10 bytes are "5\r\nabcde\r\n", which a
    // Content-Length of 10 returns raw. Chunked decoding makes "abcde" of them. Without framing
    // everything up to the close is the body.
    const std::string body = "5\r\nabcde\r\n0\r\n\r\nafter the body";
    const char* OK = "HTTP/1.1 200 OK";
    const char* TYPE = "Content-Type: video/mpeg";
    struct Case {
        std::vector<std::string> lines;  // before the empty line
        int result;
        const char* message;  // on standard output for a socket, else on standard error
        std::string body;     // read through readStreamBody
    };
    // The values ending in one odd character catch a parser that strips two characters from every
    // line. With a bare line feed it would turn "chunkedX" into "chunked" and "5x" into "5" and
    // accept both. The single "c" would vanish altogether.
    const Case cases[] = {
        {{OK, TYPE, "Content-Length: 10"}, 0, "HTTP body of 10 bytes\n", body.substr(0, 10)},
        {{OK, TYPE, "Transfer-Encoding: chunked"}, 0, "", "abcde"},
        {{OK, TYPE, "Transfer-Encoding: chunkedX"}, HTTP_BAD_FRAMING,
         "Unreadable HTTP body framing: transfer coding chunkedX.\n", ""},
        {{OK, TYPE, "Content-Length: 5x"}, HTTP_BAD_FRAMING,
         "Unreadable HTTP body framing: Content-Length \"5x\" is not one decimal number.\n", ""},
        {{OK, TYPE, "Transfer-Encoding: c"}, HTTP_BAD_FRAMING, "Unreadable HTTP body framing: transfer coding c.\n",
         ""},
        {{OK, TYPE}, 0, "", body},
        {{OK, "Content-Type: video/mpeg; q=1"}, HTTP_WRONG_CONTENT_TYPE, "Wrong content type (video/mpeg; q=1)\n",
         ""},
        {{"HTTP/1.1 404 Not Found", TYPE}, HTTP_NOT_FOUND, "HTTP 404 (Not Found)\n", ""},
    };
    for (const char* end : {"\r\n", "\n"}) {
        for (const Case& c : cases) {
            std::string response;
            for (const std::string& line : c.lines)
                response += line + end;
            SCOPED_TRACE(response);
            // The empty line is always CR LF: a line feed alone is not an empty line.
            ScriptedServer server(response + "\r\n" + body, true);
            CapturedOutput stdoutCapture;
            CapturedOutput stderrCapture(STDERR_FILENO);
            int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
            std::string err = stderrCapture.finish();
            std::string out = stdoutCapture.finish();
            if (c.result != 0) {
                EXPECT_EQ(sock, c.result);
                EXPECT_NE(err.find(std::string("> ") + c.message), std::string::npos) << err;
                continue;
            }
            ASSERT_GE(sock, 0) << err;
            // An empty message is found in any text, so the entries that leave it empty check
            // nothing about the output.
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            int error = 0;
            EXPECT_EQ(readFramedBody(sock, 4096, &error), c.body);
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
    // Each entry breaks one rule of the chunk format. "huge" has 20 hexadecimal digits, 80 bits,
    // more than a 64-bit size can hold. In "data longer than its size" the chunk ends after "abc",
    // and the "d" stands where its line end should be.
    const Case cases[] = {
        {"not hexadecimal", "zz\r\nabc", "chunk size is not a hexadecimal number"},
        {"negative", "-5\r\nabcde\r\n", "chunk size is not a hexadecimal number"},
        {"empty size line", "\r\nabc", "chunk size is not a hexadecimal number"},
        {"huge", "FFFFFFFFFFFFFFFFFFFF\r\nabc", "chunk size too large"},
        {"over-long line", "3;" + std::string(2000, 'e') + "\r\nabc", "line longer than 1024 bytes"},
        {"over-long trailer", "3\r\nabc\r\n0\r\nX: " + std::string(2000, 't') + "\r\n\r\n",
         "line longer than 1024 bytes"},
        {"endless trailer lines", "3\r\nabc\r\n0\r\n" + [] {
             // Builds 500 lines of 10 bytes, 5000 in total. No line comes near the 1024-byte
             // limit, so only the limit on the whole trailer section can stop them.
             std::string lines;
             while (lines.size() < 5000)
                 lines += "X-Pad: p\r\n";
             return lines;
         }(),
         "trailer section longer than 4096 bytes"},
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
        // Capturing starts after the connection is made, so the text checked below comes from the
        // body reads alone. The header itself is valid in these entries.
        CapturedOutput stderrCapture(STDERR_FILENO);
        std::string body = readFramedBody(sock, 4096, &error);
        std::string err = stderrCapture.finish();
        // Where the first chunk is sound, its 3 bytes "abc" may be delivered before the fault is
        // met. Anything more would be framing passed off as data.
        EXPECT_LE(body.size(), 3u);
        // EPROTO sets a broken body apart from EAGAIN, which stands for silence, and from EINTR,
        // after which the caller reads on.
        EXPECT_EQ(error, EPROTO);
        EXPECT_NE(err.find(std::string("main[readStreamBody()]:")), std::string::npos) << err;
        EXPECT_NE(err.find(std::string("> Malformed chunked body: ") + c.message + ".\n"), std::string::npos) << err;
        close(sock);
    }
}

// Framing alone does not count as stream data: once the data has been
// silent for the whole limit, a read that brought only framing fails as a
// silent socket does.
TEST_F(HttpConnectionTest, FramingAloneDoesNotHoldOffTheSilenceLimit)
{
    // The trailer has no closing empty line, so the body is unfinished and further reads keep
    // finding framing instead of the end.
    ScriptedServer server(CHUNKED_HEADER + std::string("3\r\nabc\r\n0\r\nX-Pad: 1\r\nX-Pad: 2\r\n"));
    CapturedOutput stdoutCapture;
    int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
    stdoutCapture.finish();
    ASSERT_GE(sock, 0);
    // Created once the connection stands. From here the silence limit can be crossed by skipping
    // time, without a real wait.
    TestClock clock;
    unsigned char buffer[8];
    // The capacities are fitted to the bytes sent: "3\r\n" is 3 bytes, "abc" is 3, and "\r\n0\r\n"
    // is 5. Each read can thus bring either framing or data but not both. With a larger capacity
    // here, data could come along with the size line and the call would not fail.
    EXPECT_EQ(readStreamBody(sock, buffer, 3), -1) << "the size line alone";
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(readStreamBody(sock, buffer, 3), 3);
    EXPECT_EQ(readStreamBody(sock, buffer, 5), -1) << "framing, the data only just silent";
    EXPECT_EQ(errno, EINTR);
    // The limit counts from the last data and not from the last bytes received, so the framing
    // read just before does not restart it.
    clock.skip(BODY_SILENCE_USEC);
    EXPECT_EQ(readStreamBody(sock, buffer, 5), -1) << "framing after the data's silence limit";
    // EAGAIN is also what a receive time-out on a silent socket gives, so a caller handles the two
    // cases alike.
    EXPECT_EQ(errno, EAGAIN);
    close(sock);
}

const char RFC_NONCE[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char RFC_OPAQUE[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

// The realm is also written out in the challenge header and in the expectations of the connection
// test below, so a change here must be made there too. The algorithm is the only part that differs
// between callers.
DigestChallenge rfcChallenge(DigestAlgorithm algorithm)
{
    DigestChallenge challenge;
    challenge.m_algorithm = algorithm;
    snprintf(challenge.m_realm, sizeof challenge.m_realm, "http-auth@example.org");
    snprintf(challenge.m_nonce, sizeof challenge.m_nonce, "%s", RFC_NONCE);
    snprintf(challenge.m_opaque, sizeof challenge.m_opaque, "%s", RFC_OPAQUE);
    return challenge;
}

// RFC 7616 section 3.9.1; the expected values computed with Python's hashlib.
TEST(DigestResponse, MatchesTheWorkedExampleOfRfc7616)
{
    const char cnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    struct Case {
        DigestAlgorithm algorithm;
        const char* expected;
    } cases[] = {
        {DIGEST_MD5, "8ca523f5e9506fed4657c9700eebdbec"},
        {DIGEST_SHA256, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
    };
    for (const Case& c : cases) {
        // The buffer has to hold the longest digest, the 64 hexadecimal digits of SHA-256 and the
        // terminating NUL. MD5 fills 32 digits of it.
        char hex[DIGEST_HEX_BYTES];
        digestResponse(rfcChallenge(c.algorithm), "Mufasa", "Circle of Life", "/dir/index.html", cnonce, hex);
        EXPECT_STREQ(hex, c.expected);
    }
}

// The value of a parameter of the Authorization line in a request ("" when absent).
std::string digestParameter(const std::string& request, const std::string& name)
{
    // Only the first Digest line is looked at. A request whose credentials are Basic yields "" for
    // every name.
    size_t line = request.find("Authorization: Digest ");
    if (line == std::string::npos)
        return "";
    std::string text = request.substr(line, request.find("\r\n", line) - line);
    // The space in front and the "=" behind make the name match as a whole: without the space,
    // "nonce" would also be found inside "cnonce".
    size_t at = text.find(" " + name + "=");
    if (at == std::string::npos)
        return "";
    // Steps over the space, the name and the "=". For "qop" that is 5 characters, which leads to
    // the first character of the value.
    at += name.size() + 2;
    // A quoted value runs to the next quote, and a backslash before a quote is not understood. An
    // unquoted one runs to a comma, a space or the end of the line.
    if (text[at] == '"')
        return text.substr(at + 1, text.find('"', at + 1) - at - 1);
    return text.substr(at, text.find_first_of(", ", at) - at);
}

// The challenges must be complete header lines, each with its own CR LF, because the next header
// line is appended directly.
std::string unauthorized(const std::string& challenges)
{
    return "HTTP/1.1 401 Unauthorized\r\n" + challenges + "Content-Length: 0\r\n\r\n";
}

const char STREAM_OK[] = "HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";

TEST_F(HttpConnectionTest, DigestChallengeIsAnsweredOnceOnANewConnection)
{
    // The qop list holds a comma inside quotes, so a parser that split the parameters at every
    // comma would misread it.
    std::string rfc = std::string("realm=\"http-auth@example.org\", qop=\"auth, auth-int\", nonce=\"") + RFC_NONCE +
                      "\", opaque=\"" + RFC_OPAQUE + "\"";
    // The first entry offers both algorithms and the stronger one is expected. The second names
    // none, which means MD5, and puts a quoted comma in the Basic realm before it. The third shows
    // that an unsupported algorithm does not end the search, and that "md5" in small letters is
    // answered as "MD5".
    struct Case {
        const char* name;
        std::string challenges;
        DigestAlgorithm algorithm;
        const char* algorithmName;
    } cases[] = {
        {"the RFC's two challenges: SHA-256 taken",
         "WWW-Authenticate: Digest " + rfc + ", algorithm=SHA-256\r\nWWW-Authenticate: Digest " + rfc +
             ", algorithm=MD5\r\n",
         DIGEST_SHA256, "SHA-256"},
        {"MD5 by default, after Basic on the same line",
         "www-authenticate: Basic realm=\"x, y\", Digest " + rfc + "\r\n", DIGEST_MD5, "MD5"},
        {"an unknown algorithm passed over",
         "WWW-Authenticate: Digest " + rfc + ", algorithm=SHA-512-256\r\nWWW-Authenticate: Digest " + rfc +
             ",algorithm=md5\r\n",
         DIGEST_MD5, "MD5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two scripted responses mean two accepted connections: the 401 answers the first request,
        // and the stream header is sent only to a second connection.
        ScriptedServer server(std::vector<std::string>{unauthorized(c.challenges), STREAM_OK});
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), true, "Mufasa", "Circle of Life");
        // The request is printed through stdio. Text still in its buffer must reach the descriptor
        // before the capture ends, or the checks on the output would miss it.
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        EXPECT_GE(sock, 0);
        close(sock);
        std::vector<std::string> requests = server.requests();
        // An assertion and not an expectation, because the lines below index both requests.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[0].find("Authorization: Basic "), std::string::npos) << "Basic stays the first try";
        const std::string& answer = requests[1];
        EXPECT_EQ(answer.compare(0, requestStart(server.port()).size(), requestStart(server.port())), 0) << answer;
        EXPECT_EQ(digestParameter(answer, "username"), "Mufasa");
        EXPECT_EQ(digestParameter(answer, "realm"), "http-auth@example.org");
        EXPECT_EQ(digestParameter(answer, "nonce"), RFC_NONCE);
        EXPECT_EQ(digestParameter(answer, "opaque"), RFC_OPAQUE);
        EXPECT_EQ(digestParameter(answer, "uri"), "/kiro-cgi/mpeg2/video.cgi");
        EXPECT_EQ(digestParameter(answer, "algorithm"), c.algorithmName);
        EXPECT_EQ(digestParameter(answer, "qop"), "auth");
        // The count starts at 1 because the server's nonce is used here for the first time.
        EXPECT_EQ(digestParameter(answer, "nc"), "00000001");
        std::string cnonce = digestParameter(answer, "cnonce");
        EXPECT_EQ(cnonce.size(), 32u);
        EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
        // The client nonce differs in every run, so the expected response cannot be a constant. It
        // is computed again from the nonce that was sent, with the function that the RFC example
        // checks on its own.
        char expected[DIGEST_HEX_BYTES];
        digestResponse(rfcChallenge(c.algorithm), "Mufasa", "Circle of Life", "/kiro-cgi/mpeg2/video.cgi",
                       cnonce.c_str(), expected);
        EXPECT_EQ(digestParameter(answer, "response"), expected);
        // The printed request hides the whole answer, not just the password: neither the response
        // digest nor the password may appear in the output.
        EXPECT_NE(out.find("Authorization: Digest ********\r\n"), std::string::npos) << out;
        EXPECT_EQ(out.find(expected), std::string::npos) << out;
        EXPECT_EQ(out.find("Circle of Life"), std::string::npos) << out;
    }
}

TEST_F(HttpConnectionTest, DigestAnswersCarryAFreshClientNonceAndTheUrlSuffix)
{
    std::string suffix = "cam=2";
    // The configuration takes a bare, writable pointer into the string. The string must therefore
    // outlive both connections, and the pointer is cleared before it goes out of scope.
    player.config.urlSuffix = &suffix[0];
    std::string challenge = unauthorized("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n");
    std::vector<std::string> cnonces;
    for (int run = 0; run < 2; ++run) {
        ScriptedServer server(std::vector<std::string>{challenge, STREAM_OK});
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), true, "u", "p");
        stdoutCapture.finish();
        EXPECT_GE(sock, 0);
        close(sock);
        std::vector<std::string> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The digest's uri must be the full request target, query included, as that is what the
        // server hashes.
        EXPECT_EQ(digestParameter(requests[1], "uri"), "/kiro-cgi/mpeg2/video.cgi?cam=2");
        EXPECT_EQ(digestParameter(requests[1], "opaque"), "") << "none offered, none sent";
        cnonces.push_back(digestParameter(requests[1], "cnonce"));
    }
    player.config.urlSuffix = nullptr;
    // Both runs get the same challenge and credentials, so a difference can only come from a newly
    // made client nonce.
    EXPECT_NE(cnonces[0], cnonces[1]);
}

// A second 401, no credentials, or a challenge that cannot be answered (no
// qop=auth, an unknown algorithm, a value cut short) end with -401; a second
// request would find no server answering and fail otherwise.
TEST_F(HttpConnectionTest, UnanswerableOrRefusedDigestEndsWithUnauthorized)
{
    std::string usable = unauthorized("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n");
    // The last field is the number of requests the server must see: 2 when a usable challenge was
    // answered and refused, 1 when no answer was possible. The last two entries have quoting that
    // is not accepted: one quote never ends, and one value contains an escaped quote.
    struct Case {
        const char* name;
        std::vector<std::string> responses;
        bool credentials;
        size_t requests;
    } cases[] = {
        {"refused again", {usable, usable}, true, 2},
        {"no credentials", {usable}, false, 1},
        {"no qop", {unauthorized("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n")}, true, 1},
        {"auth-int only",
         {unauthorized("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n")}, true, 1},
        {"unknown algorithm",
         {unauthorized("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess\r\n")},
         true, 1},
        {"unfinished quote", {unauthorized("WWW-Authenticate: Digest realm=\"r\", qop=auth, nonce=\"n\r\n")}, true, 1},
        {"quote in a value",
         {unauthorized("WWW-Authenticate: Digest realm=\"a\\\"b\", nonce=\"n\", qop=auth\r\n")}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.responses);
        CapturedOutput stdoutCapture;
        CapturedOutput stderrCapture(STDERR_FILENO);
        int result = connectToStreamer("127.0.0.1", server.port(), c.credentials, "u", "p");
        stderrCapture.finish();
        stdoutCapture.finish();
        EXPECT_EQ(result, HTTP_UNAUTHORIZED);
        // Comparing the count shows that an unanswerable challenge causes no second attempt. The
        // result alone could not tell, since it is -401 in every entry.
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST_F(HttpConnectionTest, HeaderThatNeverEndsIsGivenUpAfterABoundedAmount)
{
    std::string endlessLines;
    while (endlessLines.size() < 200000)
        endlessLines += "ab\n";  // bare line feeds: no line is empty
    // Lines of 2048 and of 2047 bytes before the line feed, carriage return included.
    std::string tooLong = "X-Fill: " + std::string(2048 - 8 - 1, 'x') + "\r\n";
    // "X-Fill: " takes 8 bytes and the carriage return 1, so 2038 fill characters give 2047 bytes
    // before the line feed. The other line has 2039 and reaches 2048. The limit lies between the
    // two.
    std::string fitting = "X-Fill: " + std::string(2047 - 8 - 1, 'y') + "\r\n";
    // The first entry has two bare line feeds after its content type. They do not end the header,
    // so the endless lines behind them are still read as header until the bound stops them.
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
            // A result of 0 in the table stands for success, where the call returns a descriptor
            // of its own that has to be closed.
            EXPECT_GE(result, 0);
            close(result);
            continue;
        }
        EXPECT_EQ(result, c.result);
        // The receive time-out is 5 seconds, so a failure in under 4 cannot be due to it.
        EXPECT_LT(seconds, 4.0) << "ended by the bound, not by the receive time-out";
        EXPECT_TRUE(server.peerClosed());
    }
}

TEST_F(HttpConnectionTest, HeaderThatStallsFailsAfterTheReceiveTimeOut)
{
    // The header stops in the middle of a name and the server keeps the connection open, so
    // neither more data nor an end of file can release the client.
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Ty");
    auto start = Clock::now();
    int result = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(result, -1);
    // The bounds leave some slack around the 5 second time-out: the lower one excludes a failure
    // for another reason, the upper one allows for a slow machine but not for endless retries.
    EXPECT_GE(seconds, 4.5);
    EXPECT_LT(seconds, 12.0);
    EXPECT_TRUE(server.peerClosed());
}

TEST_F(HttpConnectionTest, RequestCarriesHostSuffixAndCredentialsButStandardOutputDoesNot)
{
    // The credentials are the Base64 form of "user:password". An empty password keeps the colon,
    // so "admin:" gives YWRtaW46. In the last entry the space, the control characters and the
    // bytes 7F and FF are escaped, while "%41" stays as given and is not escaped a second time. An
    // unescaped CR LF would end the request line and start a header line of its own.
    struct Case {
        const char* suffix;
        const char* user;
        const char* password;
        const char* target;  // after the path
        const char* rest;    // after the Host line
    } cases[] = {
        {"cam=1&res=full", nullptr, nullptr, "?cam=1&res=full", "User-Agent: kiroview\r\n\r\n"},
        {nullptr, "admin", "secret", "", "User-Agent: kiroview\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n\r\n"},
        {nullptr, "admin", "", "", "User-Agent: kiroview\r\nAuthorization: Basic YWRtaW46\r\n\r\n"},
        {"a b\r\nX-Injected: 1\x7f\xff%41", "u", "Pw-9x", "?a%20b%0D%0AX-Injected:%201%7F%FF%41",
         "User-Agent: kiroview\r\nAuthorization: Basic dTpQdy05eA==\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        // SetUp runs once for the whole test, so each entry of the table has to clear the state by
        // itself.
        resetPlayerState();
        std::string suffix = c.suffix ? c.suffix : "";
        player.config.urlSuffix = c.suffix ? &suffix[0] : nullptr;
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), c.user != nullptr, c.user, c.password);
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        player.config.urlSuffix = nullptr;
        ASSERT_GE(sock, 0);
        close(sock);
        std::string request = server.request();
        std::string expected = requestStart(server.port(), c.target) + c.rest;
        EXPECT_EQ(request, expected);
        EXPECT_NE(out.find("Using the following HTTP header:\n"), std::string::npos) << out;
        if (!c.user) {
            // Without credentials there is nothing to hide, and the printed text must equal the
            // request that was sent.
            EXPECT_NE(out.find(expected), std::string::npos) << out;
            continue;
        }
        EXPECT_NE(out.find("Authorization: Basic ********\r\n"), std::string::npos) << out;
        // "Basic " is 6 characters long, so this is where the encoded credentials begin. They run
        // to the carriage return of their line.
        size_t credentials = request.find("Basic ") + 6;
        std::string encoded = request.substr(credentials, request.find('\r', credentials) - credentials);
        EXPECT_EQ(out.find(encoded), std::string::npos) << out;
        // An empty password is found in any text, so the check would fail for it whatever was
        // printed.
        if (*c.password) {
            EXPECT_EQ(out.find(c.password), std::string::npos) << out;
        }
    }
}

// The Host line names the server as given; HTTP's own port 80 is left out.
TEST_F(HttpConnectionTest, HostLineNamesTheServerAndAPortOtherThanEighty)
{
    // Port 0 lets the kernel choose, and the number is filled in later. Leaving the port out can
    // be seen only with a server that really listens on 80.
    struct Case {
        const char* host;
        uint16_t port;
        const char* expected;  // with %u for the port
    } cases[] = {
        {"localhost", 0, "Host: localhost:%u\r\n"},
        {"127.0.0.1", 80, "Host: 127.0.0.1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n", false, c.port);
        // Port 80 may be in use or need privileges. That counts as a failure of this entry and not
        // as a skip, and the loop goes on because a connection would not reach this server.
        if (!server.bound()) {
            ADD_FAILURE() << "port " << c.port << " is taken";
            continue;
        }
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer(c.host, server.port(), false, nullptr, nullptr);
        stdoutCapture.finish();
        ASSERT_GE(sock, 0);
        close(sock);
        char expected[64];
        // The format comes from the table. The entry without %u simply ignores the argument, which
        // printf functions allow.
        snprintf(expected, sizeof expected, c.expected, unsigned(server.port()));
        std::string request = server.request();
        // The Host line is the second line of the request. It is cut out with its CR LF, from the
        // end of the request line to the end of the next line.
        size_t lineEnd = request.find("\r\n") + 2;
        EXPECT_EQ(request.substr(lineEnd, request.find("\r\n", lineEnd) + 2 - lineEnd), expected) << request;
    }
}

// A URL's path and query are the request's target, -t joins the query; a
// transport stream's content type is taken, in any letter case.
TEST_F(HttpConnectionTest, UrlTargetAndTransportStreamType)
{
    // The suffix is joined with "&" when the path already has a query and with "?" when it has
    // none, and it is escaped in both cases.
    struct Case {
        const char* path;
        const char* suffix;
        const char* contentType;
        const char* target;
    } cases[] = {
        {"/live/stream.ts", nullptr, "video/mp2t", "/live/stream.ts"},
        {"/live?cam=2", "res=full", "Video/MP2T", "/live?cam=2&res=full"},
        {"/", "a b", "video/mpeg", "/?a%20b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        resetPlayerState();
        std::string path = c.path, suffix = c.suffix ? c.suffix : "";
        // Both settings are bare pointers into strings of this pass of the loop, so they are
        // cleared below before those strings are destroyed.
        player.config.requestPath = &path[0];
        player.config.urlSuffix = c.suffix ? &suffix[0] : nullptr;
        ScriptedServer server(std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.contentType + "\r\n\r\n");
        CapturedOutput stdoutCapture;
        int sock = connectToStreamer("127.0.0.1", server.port(), false, nullptr, nullptr);
        stdoutCapture.finish();
        player.config.requestPath = nullptr;
        player.config.urlSuffix = nullptr;
        ASSERT_GE(sock, 0);
        close(sock);
        EXPECT_EQ(server.request(), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\nUser-Agent: kiroview\r\n\r\n");
        // video/mpeg waits for the body's first bytes to tell.
        EXPECT_EQ(player.http.transportStream, strcasecmp(c.contentType, "video/mp2t") == 0);
    }
}

TEST_F(HttpConnectionTest, RequestThatDoesNotFitFailsBeforeAnythingIsSent)
{
    // Each length aims at a different part of the request: a suffix that is long as given, one
    // that is long only after each space has become 3 bytes, and credentials. The 800-character
    // name with ":pw" makes 803 bytes, which Base64 turns into 1072 characters.
    std::string longSuffix(1000, 's');
    std::string escapedSuffix(400, ' ');  // 1200 bytes once percent-encoded
    std::string longUser(800, 'u');
    struct Case {
        std::string* suffix;
        const char* user;
    } cases[] = {{&longSuffix, nullptr}, {&escapedSuffix, nullptr}, {nullptr, longUser.c_str()}};
    for (const Case& c : cases) {
        resetPlayerState();
        player.config.urlSuffix = c.suffix ? &(*c.suffix)[0] : nullptr;
        ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Type: video/mpeg\r\n\r\n");
        CapturedOutput stdoutCapture;
        // The password is passed in every entry, but the flag before it is false for the two
        // suffix entries, so only the last one builds credentials.
        int result = connectToStreamer("127.0.0.1", server.port(), c.user != nullptr, c.user, "pw");
        fflush(stdout);
        std::string out = stdoutCapture.finish();
        player.config.urlSuffix = nullptr;
        EXPECT_EQ(result, -3);
        // When the test passes, this waits the full half second: the result alone does not prove
        // that no connection was made first, since -3 also stands for a refused one.
        EXPECT_FALSE(server.connectedWithin(std::chrono::milliseconds(500)));
        EXPECT_EQ(out.find("Using the following HTTP header"), std::string::npos);
    }
}

TEST_F(HttpConnectionTest, RefusedConnectionFailsWithMinusThree)
{
    // -3 means that no connection came about, as opposed to -2 for a name that could not be looked
    // up.
    EXPECT_EQ(connectToStreamer("127.0.0.1", closedLoopbackPort(), false, nullptr, nullptr), -3);
}

// The lookup runs in a child inside a network namespace of its own, so the
// query for the unknown name cannot leave the machine.
TEST_F(HttpConnectionTest, UnknownHostFailsWithMinusTwo)
{
    // The namespace change applies to the process that asks for it. Doing it in a child keeps the
    // network of the test process intact for the tests that follow.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Creating a network namespace usually needs privileges. The exit code 77 tells this case
        // apart from a wrong result, which gives 1.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // The top-level name "invalid" is reserved and never exists, so the lookup has to fail.
        int result = connectToStreamer("zendro-no-such-host.invalid", 80, false, nullptr, nullptr);
        // The child reports through its exit code because a failed expectation in it would not
        // reach the parent. _exit ends it without flushing the stdio buffers copied from the
        // parent or running its exit handlers.
        _exit(result == -2 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace available";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
