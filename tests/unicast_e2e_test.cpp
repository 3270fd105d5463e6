// The real zendro against the encoder simulator on loopback: how each
// answer of the encoder and each end of its stream becomes the exit code.
#include <arpa/inet.h>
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

// Milliseconds given to runProcess for one player run. It has to stay well above the five seconds
// or so that the silence cases wait, or those runs would be cut short before their exit code 22.
const int EXIT_WAIT_MS = 60000;

// Holds an encoder-sim child from construction to destruction. The constructor reports no failure
// itself, so a test checks ready() before it uses port().
class Simulator {
public:
    explicit Simulator(std::vector<std::string> options, const std::string& media = mediaPath("pal.mpg"))
    {
        // Port 0 lets the system pick a free port, so the real number has to be read back from the
        // output. The caller's options go in before the media path, which stays last.
        std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(media);
        m_process = startProcess(argv);
        // A newline in the output means the first line is complete, so the port number cannot be
        // read half written. On a timeout m_port stays 0 and ready() is false.
        if (!waitForText(m_process.stdoutPath, "\n", 20000))
            return;
        std::string first = readFile(m_process.stdoutPath);
        const std::string prefix = "listening on 127.0.0.1:";
        if (first.compare(0, prefix.size(), prefix) == 0)
            m_port = std::stoi(first.substr(prefix.size()));
    }
    ~Simulator()
    {
        // Covers a test that an ASSERT ends before it reaches stop().
        if (m_process.pid > 0) {
            sendSignal(m_process, SIGTERM);
            waitExit(m_process, 10000);
        }
    }

    std::string port() const { return std::to_string(m_port); }
    bool ready() const { return m_port > 0; }
    // Stops it and returns its exit code.
    int stop()
    {
        sendSignal(m_process, SIGTERM);
        return waitExit(m_process, 10000);
    }
    // Reads the file afresh at each call. While the simulator runs the text can still grow, so
    // most tests call stop() first.
    std::string log() const { return readFile(m_process.stderrPath); }

private:
    ChildProcess m_process;
    int m_port = 0;
};

// What one finished player run left behind; seconds is wall time around the whole process, not
// only the streaming.
struct PlayerRun {
    int code = -1;
    double seconds = 0;
    std::string out;
    std::string err;
};

PlayerRun runZendro(const std::vector<std::string>& options, const std::string& port)
{
    // A directory of its own for the OSD key file and the status files keeps one run from seeing
    // what another wrote.
    std::string dir = makeTempDir("unicast");
    std::vector<std::string> argv = {buildPath("zendro"), "-P", port};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("127.0.0.1");
    PlayerRun run;
    auto start = Clock::now();
    // The file is empty but has to exist: ftok, which makes a message queue key from such a file,
    // fails on a missing path.
    writeFile(dir + "/osd.ipc", "");
    std::vector<std::string> env = {"ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_STATUS_DIR=" + dir + "/status"};
    run.code = runProcess(argv, env, EXIT_WAIT_MS, &run.out, &run.err);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
}

bool anyThreadStarted(const std::string& out)
{
    return out.find("Input thread PID is") != std::string::npos ||
           out.find("Video thread PID is") != std::string::npos ||
           out.find("Audio thread PID is") != std::string::npos;
}

// Bad or missing credentials give 24 and a missing page 26. The other refusals, from status 500 to
// a header cut short, share 11.
TEST(UnicastEndToEnd, RefusedEncoderAnswersEndBeforeAnyThreadStarts)
{
    struct Case {
        const char* name;
        std::vector<std::string> simulator;
        std::vector<std::string> player;
        int code;
    } cases[] = {
        {"no credentials", {"--user", "admin", "--password", "secret"}, {}, 24},
        {"wrong password", {"--user", "admin", "--password", "secret"}, {"-u", "admin", "-p", "wrong"}, 24},
        {"not found", {"--status", "404"}, {}, 26},
        {"server error", {"--status", "500"}, {}, 11},
        {"wrong content type", {"--content-type", "text/html"}, {}, 11},
        {"no status line", {"--no-status-line"}, {}, 11},
        {"header cut by close", {"--header-close"}, {}, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simulator simulator(c.simulator);
        ASSERT_TRUE(simulator.ready());
        PlayerRun run = runZendro(c.player, simulator.port());
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_FALSE(anyThreadStarted(run.out)) << run.out;
        // The newline belongs to the match; without it an expected 11 would also be found in 110.
        EXPECT_NE(run.out.find("return code: " + std::to_string(c.code) + "\n"), std::string::npos) << run.out;
        EXPECT_EQ(simulator.stop(), 0);
        EXPECT_NE(simulator.log().find("GET /kiro-cgi/mpeg2/video.cgi HTTP/1.1"), std::string::npos);
    }
}

TEST(UnicastEndToEnd, RefusedConnectionExitsWithEleven)
{
    // Nothing listens on this port, so the connect itself is refused. The code is the same 11 as
    // for an unusable answer.
    PlayerRun run = runZendro({}, std::to_string(closedLoopbackPort()));
    EXPECT_EQ(run.code, 11) << run.out << run.err;
    EXPECT_FALSE(anyThreadStarted(run.out)) << run.out;
}

TEST(UnicastEndToEnd, EndOfStreamExitsWithFourteen)
{
    // Nothing follows the accepted answer, so unlike a refusal the input thread does start and is
    // the one that meets the end.
    Simulator simulator({"--close-after", "0", "--user", "admin", "--password", "s3cr3t-pw"});
    ASSERT_TRUE(simulator.ready());
    PlayerRun run = runZendro({"-u", "admin", "-p", "s3cr3t-pw"}, simulator.port());
    EXPECT_EQ(run.code, 14) << run.out << run.err;
    EXPECT_NE(run.out.find("Input thread PID is"), std::string::npos) << run.out;
    // The thread returns the negated exit code: -14 here becomes 14 for the process.
    EXPECT_NE(run.out.find("Input thread returned with -14."), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("main[inputThreadRunnable()]:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("> EOF.\n"), std::string::npos) << run.err;
    // The password came in on the command line and must not reappear in the player's output; the
    // simulator's log is checked for it below.
    EXPECT_EQ(run.out.find("s3cr3t-pw"), std::string::npos) << run.out;
    EXPECT_EQ(simulator.stop(), 0);
    std::string log = simulator.log();
    EXPECT_NE(log.find("(accepted)"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t-pw"), std::string::npos) << log;
    EXPECT_EQ(log.find("YWRtaW46czNjcjN0LXB3"), std::string::npos) << log;
    EXPECT_NE(log.find("host=127.0.0.1:" + simulator.port() + " auth="), std::string::npos) << log;
}

// The first seconds of pal.mpg, copied by ffmpeg; made once per run.
const std::string& shortRecording()
{
    // Kept for the whole process, so later callers get the path without running ffmpeg again.
    static std::string path;
    if (!path.empty())
        return path;
    path = makeTempDir("short") + "/short.mpg";
    std::string err;
    // env looks ffmpeg up in PATH. The vob format is an MPEG program stream, and copying leaves
    // the coded pictures as they are.
    int code = runProcess({"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                           mediaPath("pal.mpg"), "-t", "6", "-c", "copy", "-f", "vob", path},
                          {}, 60000, nullptr, &err);
    EXPECT_EQ(code, 0) << err;
    return path;
}

// Framing the player cannot read ends the run before any thread starts.
TEST(UnicastEndToEnd, UnreadableBodyFramingEndsWithFourteenBeforeTheBody)
{
    struct Case {
        std::vector<std::string> simulator;
        // The part of the message between the fixed beginning and the full stop. For two differing
        // lengths it names the added 99999, not the 100000 of the option.
        const char* message;
    } cases[] = {
        {{"--header", "Transfer-Encoding: gzip", "--content-length", "5"}, "transfer coding gzip"},
        {{"--content-length", "100000", "--header", "Content-Length: 99999"}, "Content-Length lines differ (99999)"},
        {{"--header", "Content-Length: +5"}, "Content-Length \"+5\" is not one decimal number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Simulator simulator(c.simulator);
        ASSERT_TRUE(simulator.ready());
        PlayerRun run = runZendro({}, simulator.port());
        EXPECT_EQ(run.code, 14) << run.out << run.err;
        EXPECT_FALSE(anyThreadStarted(run.out)) << run.out;
        EXPECT_NE(run.err.find(std::string("> Unreadable HTTP body framing: ") + c.message + ".\n"), std::string::npos)
            << run.err;
    }
}

// A chunked body read to its end, whatever follows the last chunk: an empty
// Transfer-Encoding line changes nothing (14 at the end); trailer lines
// without end are cut by the bound on the trailer section (14), or, dripping,
// by the silence limit counted from the last byte of stream data (22).
TEST(UnicastEndToEnd, ChunkedBodyEndsWhateverFollowsTheLastChunk)
{
    struct Case {
        const char* name;
        std::vector<std::string> simulator;
        int code;
        const char* message;
    } cases[] = {
        {"empty Transfer-Encoding line", {"--header", "Transfer-Encoding:"}, 14, "> EOF.\n"},
        {"trailer flood", {"--endless-trailer", "0"}, 14, "trailer section longer than 4096 bytes"},
        {"dripping trailer", {"--endless-trailer", "200"}, 22, "> Read error 11 '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sending the short recording once lets the body reach its last chunk within a run, which
        // is where the cases begin to differ.
        std::vector<std::string> options = {"--once", "--chunked", "4096"};
        options.insert(options.end(), c.simulator.begin(), c.simulator.end());
        Simulator simulator(options, shortRecording());
        ASSERT_TRUE(simulator.ready());
        PlayerRun run = runZendro({}, simulator.port());
        // Taken right after the player's exit, before any log is read, so that the reading does
        // not count as waiting.
        auto end = std::chrono::steady_clock::now();
        EXPECT_EQ(run.code, c.code) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        if (c.code != 22)
            continue;
        // From the last chunk (CLOCK_MONOTONIC, as steady_clock) to the exit.
        std::string log = simulator.log();
        size_t at = log.find("last chunk sent at ");
        ASSERT_NE(at, std::string::npos) << log;
        // 19 is the length of the searched text, so stoll starts at the microseconds. A chunk at
        // 5000000 and an exit at 10200000 give 5.2 seconds.
        double seconds = double(std::chrono::duration_cast<std::chrono::microseconds>(end.time_since_epoch()).count() -
                                std::stoll(log.substr(at + 19))) / 1e6;
        EXPECT_GE(seconds, 4.5);
        // The upper bound is what shows that trailer bytes do not count as stream data: if they
        // restarted the limit, the dripping trailer would keep the run alive.
        EXPECT_LT(seconds, 6.0);
    }
}

TEST(UnicastEndToEnd, EndOfStreamDuringAnalysisExitsWithFourteen)
{
    Simulator simulator({"--fast", "--close-after", "60000"});
    ASSERT_TRUE(simulator.ready());
    PlayerRun run = runZendro({}, simulator.port());
    EXPECT_EQ(run.code, 14) << run.out << run.err;
    EXPECT_NE(run.err.find("> EOF.\n"), std::string::npos) << run.err;
}

TEST(UnicastEndToEnd, SilentEncoderExitsWithTwentyTwoAfterFiveSeconds)
{
    // Silence from the very start and silence after some of the stream must end alike.
    for (const char* bytes : {"0", "60000"}) {
        SCOPED_TRACE(bytes);
        Simulator simulator({"--fast", "--stall-after", bytes});
        ASSERT_TRUE(simulator.ready());
        PlayerRun run = runZendro({}, simulator.port());
        EXPECT_EQ(run.code, 22) << run.out << run.err;
        // Only a lower bound, since seconds also holds the process start and the delivery of the
        // data before the silence.
        EXPECT_GE(run.seconds, 4.5);
        EXPECT_NE(run.out.find("Input thread returned with -22."), std::string::npos) << run.out;
        // 11 is EAGAIN on Linux, what a read reports when its time limit passes without data. The
        // system's text after the quote is left out of the match.
        EXPECT_NE(run.err.find("> Read error 11 '"), std::string::npos) << run.err;
    }
}

}  // namespace
