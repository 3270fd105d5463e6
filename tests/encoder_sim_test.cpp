// The encoder simulator as a client sees it: clocks that stay continuous
// over loops and over the 33-bit wrap, real-time pacing, bursts, clean exits.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Process.h"

namespace {

using Clock = std::chrono::steady_clock;

const int64_t WRAP = int64_t(1) << 33;
const char REQUEST[] = "GET /kiro-cgi/mpeg2/video.cgi HTTP/1.1\r\nUser-Agent: kiroview\r\n\r\n";

struct Sim {
    ChildProcess process;
    int port = 0;
};

Sim startSim(std::vector<std::string> options, const std::string& media)
{
    std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(mediaPath(media));
    Sim sim;
    sim.process = startProcess(argv);
    if (waitForText(sim.process.stdoutPath, "\n", 20000))
        sim.port = std::stoi(readFile(sim.process.stdoutPath).substr(std::string("listening on 127.0.0.1:").size()));
    return sim;
}

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    send(fd, REQUEST, sizeof(REQUEST) - 1, MSG_NOSIGNAL);
    return fd;
}

struct Arrival {
    double at;  // seconds since the request
    size_t bytes;
};

// Reads the response until `bytes` were received, the time is up or the
// server closed. Returns the body (the header stripped).
std::string receive(int fd, size_t bytes, double seconds, std::vector<Arrival>* arrivals = nullptr)
{
    std::string data;
    auto start = Clock::now();
    std::vector<char> chunk(65536);
    for (;;) {
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (data.size() >= bytes || elapsed >= seconds)
            break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0)
            break;
        data.append(chunk.data(), size_t(got));
        if (arrivals)
            arrivals->push_back({std::chrono::duration<double>(Clock::now() - start).count(), size_t(got)});
    }
    size_t body = data.find("\r\n\r\n");
    return body == std::string::npos ? "" : data.substr(body + 4);
}

int64_t timestampAt(const unsigned char* p)
{
    return int64_t((p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
           (p[4] >> 1);
}

int64_t scrAt(const unsigned char* p)
{
    return int64_t((p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
           int64_t((p[2] >> 3) & 0x1F) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | ((p[4] >> 3) & 0x1F);
}

struct Clocks {
    std::vector<int64_t> scr;
    std::vector<int64_t> all;  // every SCR, PTS and DTS in stream order
    std::vector<bool> isScr;   // per entry of all
    int64_t pictures = 0;
};

// Walks the program stream pack by pack and PES by PES.
Clocks readClocks(const std::string& body)
{
    Clocks clocks;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(body.data());
    uint32_t shift = 0xFFFFFFFF;
    size_t pos = 0;
    while (pos + 19 <= body.size()) {
        if (d[pos] != 0 || d[pos + 1] != 0 || d[pos + 2] != 1) {
            ++pos;
            continue;
        }
        unsigned id = d[pos + 3];
        if (id == 0xBA) {
            clocks.scr.push_back(scrAt(d + pos + 4));
            clocks.all.push_back(clocks.scr.back());
            clocks.isScr.push_back(true);
            pos += 14 + (d[pos + 13] & 7);
            continue;
        }
        size_t end = std::min(body.size(), pos + 6 + (size_t(d[pos + 4]) << 8 | d[pos + 5]));
        bool audioOrVideo = id >= 0xC0 && id <= 0xEF;
        if (audioOrVideo && (d[pos + 7] & 0x80)) {
            clocks.all.push_back(timestampAt(d + pos + 9));
            clocks.isScr.push_back(false);
        }
        if (audioOrVideo && (d[pos + 7] & 0xC0) == 0xC0) {
            clocks.all.push_back(timestampAt(d + pos + 14));
            clocks.isScr.push_back(false);
        }
        for (size_t i = pos + 9 + d[pos + 8]; id >= 0xE0 && i < end; ++i) {
            shift = shift << 8 | d[i];
            clocks.pictures += shift == 0x00000100;
        }
        pos = end;
    }
    return clocks;
}

int64_t step(int64_t from, int64_t to)
{
    return (to - from + WRAP) % WRAP;
}

// Pass k carries the file's own clocks moved on by the start offset plus k
// times the length of the file's pictures (25 per second). The file's last
// packs run past that length (lowres.mpg's by 0.9 s): the next pass's SCRs
// are held at the highest sent until they catch up, never stepping back.
TEST(EncoderSim, LoopedClocksStayContinuousOverPassesAndTheWrap)
{
    Sim sim = startSim({"--fast", "--near-wrap", "8"}, "lowres.mpg");
    ASSERT_GT(sim.port, 0);
    int fd = connectTo(sim.port);
    ASSERT_GE(fd, 0);
    std::string file = readFile(mediaPath("lowres.mpg"));
    std::string body = receive(fd, file.size() * 5 / 2, 120.0);
    close(fd);
    Clocks original = readClocks(file);
    Clocks received = readClocks(body);
    size_t n = original.all.size();
    ASSERT_GT(original.pictures, 100);
    ASSERT_GT(received.all.size(), 2 * n);
    EXPECT_EQ(received.scr[0], WRAP - 8 * 90000);
    int64_t start = step(original.all[0], received.all[0]);
    int64_t pass = original.pictures * 3600;
    // Clocks as ticks after the first one received (the run spans far less
    // than half the clock's range).
    int64_t highestScr = 0;
    size_t heldScrs = 0;
    for (size_t i = 0; i < received.all.size(); ++i) {
        int64_t moved = (original.all[i % n] + start + int64_t(i / n) * pass) % WRAP;
        if (!original.isScr[i % n]) {
            ASSERT_EQ(received.all[i], moved) << "field " << i;
            continue;
        }
        int64_t expected = std::max(step(received.all[0], moved), highestScr);
        heldScrs += expected != step(received.all[0], moved);
        ASSERT_EQ(step(received.all[0], received.all[i]), expected) << "SCR at field " << i;
        highestScr = expected;
    }
    EXPECT_GT(heldScrs, 0u) << "the passes' joins held the SCR";
    EXPECT_LT(received.all.back(), received.all.front()) << "the clocks went over the wrap";
    sendSignal(sim.process, SIGINT);
    EXPECT_EQ(waitExit(sim.process, 10000), 0);
}

TEST(EncoderSim, PacedByTheStreamClockAndEndsAfterItsDuration)
{
    Sim sim = startSim({"--duration", "6"}, "pal.mpg");
    ASSERT_GT(sim.port, 0);
    int fd = connectTo(sim.port);
    ASSERT_GE(fd, 0);
    const double SECONDS = 3.0;
    Clocks clocks = readClocks(receive(fd, size_t(1) << 30, SECONDS));
    close(fd);
    ASSERT_GT(clocks.scr.size(), 2u);
    double streamSeconds = double(step(clocks.scr.front(), clocks.scr.back())) / 90000;
    EXPECT_LE(streamSeconds, SECONDS + 0.5);
    EXPECT_GE(streamSeconds, SECONDS * 0.5);
    EXPECT_EQ(waitExit(sim.process, 20000), 0);
}

TEST(EncoderSim, BurstsHoldTheStreamBack)
{
    Sim sim = startSim({"--burst-hold", "400", "--burst-every", "1000"}, "pal.mpg");
    ASSERT_GT(sim.port, 0);
    int fd = connectTo(sim.port);
    ASSERT_GE(fd, 0);
    std::vector<Arrival> arrivals;
    receive(fd, size_t(1) << 30, 3.5, &arrivals);
    close(fd);
    int holds = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
        holds += arrivals[i].at - arrivals[i - 1].at >= 0.3;
    EXPECT_GE(holds, 2);
    sendSignal(sim.process, SIGTERM);
    EXPECT_EQ(waitExit(sim.process, 10000), 0);
}

}  // namespace
