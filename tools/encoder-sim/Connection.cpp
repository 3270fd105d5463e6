// One client of the encoder simulator: request, answer and the paced stream.
// Runs on the connection's own thread.
#include "Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

#include "Chunked.h"
#include "Mpeg.h"
#include "SendLog.h"
#include "../shared/SendJitter.h"
#include "../shared/SenderClock.h"
#include "libcommon.h"

namespace {

using Clock = std::chrono::steady_clock;

const char STREAM_PATH[] = "/kiro-cgi/mpeg2/video.cgi";
// Tested before each read, so the head can end up to one chunk less a byte above it: 8191 bytes
// pass the test and a full read makes 9215.
const size_t REQUEST_MAX_BYTES = 8192;
// The limit for the whole request, not for each read, so a client that sends byte by byte cannot
// stretch it.
const int REQUEST_WAIT_MS = 5000;
// The longest slice spent waiting between two looks at the stop flag. It is also the socket's send
// time-out, for the same reason.
const int POLL_MS = 100;

// The fields below the flag are filled only once the blank line after the headers has come; until
// then they keep their defaults.
struct Request {
    bool complete = false;
    std::string line;  // the request line
    std::string method;
    std::string path;
    std::string authorization;  // value of the Authorization line; empty: none
    std::string host = "(none)";  // value of the Host line
};

struct Answer {
    int status = 200;
    std::string authNote = "none";
};

// Waits up to timeoutMs for the socket to become readable; false on stop or time-out.
bool waitReadable(const ServerContext& context, int fd, int timeoutMs)
{
    // Time is counted in slices, so a time-out rounds up: 250 ms makes three polls, 300 ms. A
    // hang-up also counts as readable, and the caller's recv then reports it.
    for (int waited = 0; waited < timeoutMs && !*context.stop; waited += POLL_MS) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, POLL_MS) > 0)
            return true;
    }
    return false;
}

// Looks only behind line feeds, so the request line never matches. The first matching line wins,
// in any letter case, and a missing line gives the same empty string as an empty value.
std::string headerValue(const std::string& head, const char* name)
{
    size_t length = strlen(name);
    for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1)) {
        size_t start = at + 1;
        // The order matters: after the last line feed start equals head.size(), where strncasecmp
        // meets the terminating null and fails. Only a matched name proves that start + length
        // lies inside head, as compare needs.
        if (strncasecmp(head.c_str() + start, name, length) != 0 || head.compare(start + length, 1, ":") != 0)
            continue;
        size_t value = head.find_first_not_of(' ', start + length + 1);
        size_t end = head.find_first_of("\r\n", start);
        return value == std::string::npos || value >= end ? "" : head.substr(value, end - value);
    }
    return "";
}

// Reads up to the first blank line, with CRLF or bare LF ends. Stop, time-out, an oversized head
// or a closed connection return the request with complete still false.
Request readRequest(const ServerContext& context, int fd)
{
    Request request;
    std::string head;
    char chunk[1024];
    auto deadline = Clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
    while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        if (head.size() >= REQUEST_MAX_BYTES || left <= 0 || !waitReadable(context, fd, left))
            return request;
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return request;
        head.append(chunk, size_t(got));
    }
    request.complete = true;
    request.line = head.substr(0, head.find_first_of("\r\n"));
    // "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1" and path "/a". Without a space the
    // whole line is the method and the path is empty, which decide() answers with 404.
    size_t space = request.line.find(' ');
    request.method = request.line.substr(0, space);
    std::string target = space == std::string::npos ? "" : request.line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    request.path = target.substr(0, target.find('?'));
    request.authorization = headerValue(head, "Authorization");
    if (head.find("\nHost:") != std::string::npos || head.find("\nhost:") != std::string::npos)
        request.host = headerValue(head, "Host");
    return request;
}

bool authorized(const SimOptions& options, const std::string& authorization)
{
    std::string credentials = options.user + ":" + options.password;
    std::string expected = "Basic " + base64encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                                                   int(credentials.size()));
    return authorization == expected;
}

// The path is judged before the credentials, so a wrong path gives 404 even without them. The
// status set by the options is reached only when both have passed.
Answer decide(const SimOptions& options, const Request& request)
{
    Answer answer;
    // The note goes to the log, so it tells that credentials came but not what they were.
    if (!request.authorization.empty())
        answer.authNote = "****";
    if (request.method != "GET" || request.path != STREAM_PATH) {
        answer.status = 404;
        return answer;
    }
    if (!options.user.empty()) {
        bool accepted = authorized(options, request.authorization);
        answer.authNote += accepted ? " (accepted)" : " (rejected)";
        if (!accepted) {
            answer.status = 401;
            return answer;
        }
    }
    answer.status = options.status;
    return answer;
}

// The request line as printed: bytes that are not printable are shown as \xNN.
std::string printable(const std::string& text)
{
    std::string out;
    // The unsigned type keeps bytes above 0x7F positive; a negative char would be widened and
    // printed as FFFFFFE9 instead of E9. The backslash is escaped too, so a printed \x always
    // starts an escape.
    for (unsigned char c : text) {
        char escaped[8];
        snprintf(escaped, sizeof(escaped), c < 0x20 || c > 0x7E || c == '\\' ? "\\x%02X" : "%c", c);
        out += escaped;
    }
    return out;
}

void logRequest(const sockaddr_in& peer, const Request& request, const Answer& answer)
{
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
    if (!request.complete) {
        fprintf(stderr, "encoder-sim: %s:%d incomplete request\n", address, ntohs(peer.sin_port));
        return;
    }
    fprintf(stderr, "encoder-sim: %s:%d \"%s\" host=%s auth=%s -> %d\n", address, ntohs(peer.sin_port),
            printable(request.line).c_str(), printable(request.host).c_str(), answer.authNote.c_str(), answer.status);
}

const char* reasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Lines are gathered without their ends so that one choice of line end holds for all of them and
// for the closing blank line. Stream headers such as the chunked coding go out with status 200
// only.
std::string responseHeader(const SimOptions& options, int status)
{
    std::vector<std::string> lines;
    if (!options.noStatusLine)
        lines.push_back("HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status));
    if (status == 401)
        lines.push_back("WWW-Authenticate: Basic realm=\"encoder\"");
    if (status == 200 && !options.noContentType)
        lines.push_back(options.contentTypeName + ": " + options.contentType);
    if (status != 200)
        lines.push_back("Content-Type: text/html");
    lines.push_back("Cache-Control: no-cache");
    if (options.longHeaderBytes > 0) {
        std::string filler = "X-Filler: ";
        // The size counts the name as well: 100 gives the 10 characters of "X-Filler: " and 90
        // times x. The maximum keeps a small size from cutting the name.
        filler.resize(std::max<size_t>(filler.size(), size_t(options.longHeaderBytes)), 'x');
        lines.push_back(filler);
    }
    if (status == 200 && options.chunkSize > 0)
        lines.push_back("Transfer-Encoding: chunked");
    if (status == 200 && options.contentLength >= 0)
        lines.push_back("Content-Length: " + std::to_string(options.contentLength));
    if (status == 200)
        lines.insert(lines.end(), options.extraHeaders.begin(), options.extraHeaders.end());
    lines.push_back("Connection: close");
    const char* end = options.bareLineFeeds ? "\n" : "\r\n";
    std::string header;
    for (const std::string& line : lines)
        header += line + end;
    return header + end;
}

// Repeats partial sends until everything is out. A slow client is retried without limit, as the
// send time-out only serves to look at stop again.
bool sendAll(const ServerContext& context, int fd, const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        if (*context.stop)
            return false;
        // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE, which by
        // default ends the whole simulator.
        ssize_t sent = send(fd, p, length, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (sent <= 0)
            return false;
        p += sent;
        length -= size_t(sent);
    }
    return true;
}

// Keeps the connection open and silent until the client leaves or the
// simulator stops.
void stall(const ServerContext& context, int fd)
{
    char scratch[512];
    while (!*context.stop) {
        // Whatever the client sends is read and dropped; left unread, it would keep the socket
        // readable and hide the client's leaving.
        if (waitReadable(context, fd, POLL_MS) && recv(fd, scratch, sizeof(scratch), 0) <= 0)
            return;
    }
}

// When data due at `due` microseconds after the start goes out: at once, or
// in burst mode at the end of the hold window it falls in.
int64_t deliveryTime(const SimOptions& options, int64_t due)
{
    if (options.burstHoldMs <= 0)
        return due;
    int64_t every = int64_t(options.burstEveryMs > 0 ? options.burstEveryMs : options.burstHoldMs) * 1000;
    int64_t hold = int64_t(options.burstHoldMs) * 1000;
    int64_t phase = due % every;
    // With a period of 1000 ms and a hold of 300 ms, data due at 650 ms goes at once and data due
    // at 750 ms waits until 1000 ms. Without a period it equals the hold, so everything waits for
    // the next multiple.
    return phase >= every - hold ? due - phase + every : due;
}

// A time already past returns true at once, so a stream that fell behind catches up without
// shifting its later units.
bool waitUntil(const ServerContext& context, Clock::time_point when)
{
    while (!*context.stop) {
        auto left = when - Clock::now();
        if (left <= Clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(POLL_MS)));
    }
    return false;
}

// Turns every audio packet of a unit into padding of the same length, as an
// encoder whose audio input fell silent leaves the time of its audio empty.
void silenceAudio(unsigned char* unit, size_t length)
{
    forEachPesPacket(unit, length, [unit](size_t start, size_t end) {
        if (!isAudioStream(unit[start + 3]))
            return;
        unit[start + 3] = PADDING_STREAM;
        // The start code and length field stay as they are, so the packet still ends where it did
        // and the next one is found.
        memset(unit + start + PES_HEAD_BYTES, 0xFF, end - start - PES_HEAD_BYTES);
    });
}

// The lower of the two limits that are set, or a negative number when neither is. If both are
// equal, streamBody() stalls.
int64_t bodyLimit(const SimOptions& options)
{
    if (options.closeAfter >= 0 && options.stallAfter >= 0)
        return std::min(options.closeAfter, options.stallAfter);
    return options.closeAfter >= 0 ? options.closeAfter : options.stallAfter;
}

void streamBody(const ServerContext& context, int fd)
{
    const SimOptions& options = *context.options;
    const ProgramStream& stream = *context.stream;
    std::vector<unsigned char> unitBuffer(stream.largestUnit);
    int64_t offset = 0;
    // Puts the file's first clock nearWrapSeconds before the wrap. The mask also brings a negative
    // difference into range, which works because the range is a power of two, 2^33.
    if (options.nearWrapSeconds >= 0)
        offset = (PROGRAM_STREAM_RANGE - int64_t(options.nearWrapSeconds * CLOCK_HZ) - stream.firstRawClock) &
                 (PROGRAM_STREAM_RANGE - 1);
    int64_t limit = bodyLimit(options);
    int64_t sent = 0;
    // A client joins the live stream --start-at seconds into the first pass.
    int64_t skipTicks = int64_t(options.startAtSeconds * CLOCK_HZ) % stream.loopPeriod;
    size_t firstUnit = 0;
    // A start behind the last unit leaves firstUnit at the end: the first pass is then empty and
    // the next starts with unit 0.
    while (firstUnit < stream.units.size() && stream.units[firstUnit].time < skipTicks)
        ++firstUnit;
    int64_t passBytes = 0;
    for (size_t u = firstUnit; u < stream.units.size(); ++u)
        passBytes += int64_t(stream.units[u].length);
    ChunkedBody chunked{&options, options.once ? passBytes : -1};
    RawSender raw = [&](const void* data, size_t length) { return sendAll(context, fd, data, length); };
    auto sendBody = [&](const unsigned char* data, size_t length) {
        return options.chunkSize > 0 ? sendChunked(chunked, raw, data, length) : raw(data, length);
    };
    SendJitter jitter;
    jitter.maxDelay = int64_t(options.jitterMs) * 1000;
    int64_t gapAt = options.gapAtSeconds < 0 ? -1 : int64_t(options.gapAtSeconds * 1e6);
    int64_t gapLength = int64_t(options.gapMs) * 1000;
    // An audio gap leaves the sending times alone; the loop below blanks the audio packets
    // instead.
    jitter.gapAt = options.gapAudio ? -1 : gapAt;
    jitter.gapLength = gapLength;
    jitter.gapKept = options.gapKept;
    jitter.random.seed(options.seed);
    // Every unit is timed from this one instant, so late wake-ups do not add up.
    Clock::time_point start = Clock::now();
    // A multiplexer's last packs of a file run ahead of its pictures' span
    // (pal.mpg's by 0.35 s), so the next pass would step the SCR back: a
    // clock no encoder sends. The SCR is held at its highest until the new
    // pass catches up.
    int64_t highestClock = 0;
    for (int64_t pass = 0;; ++pass) {
        for (size_t u = pass == 0 ? firstUnit : 0; u < stream.units.size(); ++u) {
            const StreamUnit& unit = stream.units[u];
            // The limit counts stream bytes, without chunk framing. Returning here skips
            // finishChunked(), so a chunked body is left without its last chunk.
            if (limit >= 0 && sent >= limit) {
                if (options.stallAfter == limit)
                    stall(context, fd);
                return;
            }
            int64_t clock = unit.time + pass * stream.loopPeriod - skipTicks;
            // If the last pass reached 931500 and the new one starts at 900000, the hold is 31500
            // ticks; at 903600 it is 27900, and from 931500 on it is zero.
            int64_t scrHold = std::max<int64_t>(0, highestClock - clock);
            highestClock = std::max(highestClock, clock);
            // 90 kHz ticks to microseconds: 90000 * 100 / 9 is 1000000. The held clock is used, so
            // sending times follow the SCRs that are actually sent.
            int64_t due = boxTimeOf((clock + scrHold) * 100 / 9, options.clockPpm);
            int64_t at = jitteredSendTime(jitter, deliveryTime(options, due));
            if (!options.fast && !waitUntil(context, start + std::chrono::microseconds(at)))
                return;
            // Works on a fresh copy each time, so moved clocks and silenced audio never reach the
            // shared stream.
            copyUnit(stream, unit, offset, scrHold, unitBuffer.data());
            // The gap is chosen by due time, before any burst or jitter delay: a gap at 5 s of
            // 2000 ms takes units due from 5000000 up to, but not including, 7000000.
            if (options.gapAudio && gapAt >= 0 && due >= gapAt && due < gapAt + gapLength)
                silenceAudio(unitBuffer.data(), unit.length);
            // Cuts the last unit at the limit: with a limit of 10000 and 8192 sent, a unit of 2048
            // gives 1808 bytes.
            size_t length = limit >= 0 ? size_t(std::min<int64_t>(int64_t(unit.length), limit - sent)) : unit.length;
            // Taken before the send, which may block, but logged only once the send has succeeded.
            int64_t sendUs = sendLogNow();
            if (!sendBody(unitBuffer.data(), length))
                return;
            logPicturesSent(unitBuffer.data(), length, sendUs);
            sent += int64_t(length);
        }
        if (options.once) {
            if (options.chunkSize > 0)
                finishChunked(chunked, raw);
            return;
        }
        // Moves the copied clocks on by one pass, in step with the unwrapped clock above that does
        // the pacing.
        offset = (offset + stream.loopPeriod) & (PROGRAM_STREAM_RANGE - 1);
    }
}

}  // namespace

void serveConnection(const ServerContext& context, int fd, const sockaddr_in& peer)
{
    const SimOptions& options = *context.options;
    timeval sendTimeout = {0, POLL_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof(sendTimeout));
    // Every pack leaves at its SCR: Nagle's algorithm would hold a small one
    // back until the one before it is acknowledged, which the receiver
    // delays by up to 40 ms.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Request request = readRequest(context, fd);
    Answer answer = decide(options, request);
    logRequest(peer, request, answer);
    if (!request.complete)
        return;
    std::string header = responseHeader(options, answer.status);
    // Half the header goes out, whatever the status, and then the connection goes silent or is
    // closed. With both options set, the stall wins.
    if (options.headerStall || options.headerClose) {
        if (sendAll(context, fd, header.data(), header.size() / 2) && options.headerStall)
            stall(context, fd);
        return;
    }
    // The page carries no length of its own; the close that the header announces ends it.
    if (answer.status != 200) {
        std::string body = "<html><body>" + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                           "</body></html>\n";
        std::string response = header + body;
        sendAll(context, fd, response.data(), response.size());
        return;
    }
    if (sendAll(context, fd, header.data(), header.size()))
        streamBody(context, fd);
}
