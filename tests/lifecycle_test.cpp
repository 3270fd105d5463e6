// Exit codes, signals, worker signal masks and the supervisor barriers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Lifecycle.h"
#include "PlayerState.h"
#include "Process.h"
#include "libcommon.h"

namespace {

// Checks how a run of the player ends, first through its functions in the test process and then
// through the built zendro binary. The in-process tests put flags into the global `player` state
// and ask for the resulting exit code; the fixture resets that state before and after, so that no
// flag leaks into another test. The binary tests start a child that reports to a Supervisor thread
// over a UNIX socket and is held at a barrier until the test lets it go. During that pause the
// test sends a signal or inspects the process, and afterwards it judges the exit code, the output
// and the barrier lines.
class ExitCodeTest : public ::testing::Test {
protected:
    void SetUp() override { resetPlayerState(); }
    void TearDown() override { resetPlayerState(); }
};

// The table fixes the precedence: the GOP order error gives 16, then a -10 from video or audio
// gives 10, then the first negative result in the order input, video, audio is negated. So -2, -3,
// -4 gives 2, and 0, -3, -5 gives 3.
TEST_F(ExitCodeTest, ChoiceFromThreadResults)
{
    struct Case {
        bool gopOrderError;
        int input, video, audio;
        int expected;
    } cases[] = {
        {false, 0, 0, 0, 0},     {false, 3, 1, 2, 0},        // results >= 0 are normal
        {false, -1, -10, 0, 10}, {false, -1, 0, -10, 10},    // a locked feeder wins over the input result
        {false, -14, -10, -10, 10}, {true, -1, -10, 0, 16},  // the GOP order error wins over everything
        {true, 0, 0, 0, 16},     {false, -1, 0, 0, 1},       {false, -2, -3, -4, 2},
        {false, -14, 0, 0, 14},  {false, -22, 0, 0, 22},     {false, -23, 0, 0, 23},
        {false, 0, -3, -5, 3},   {false, 0, 0, -23, 23},
    };
    for (const Case& c : cases) {
        player.shared.gopOrderError = c.gopOrderError;
        EXPECT_EQ(chooseExitCode(c.input, c.video, c.audio), c.expected)
            << c.gopOrderError << " " << c.input << " " << c.video << " " << c.audio;
    }
}

// SIGINT gives 31 over everything else, SIGHUP gives 50 over a finished report, and the report
// gives 40 over the code passed in. Without any flag the code comes back unchanged, as with 11.
TEST_F(ExitCodeTest, SignalAndReportOverrides)
{
    struct Case {
        bool sigint, sighup, reportDone;
        int code, expected;
    } cases[] = {
        {false, false, false, 0, 0},  {false, false, false, 11, 11}, {false, false, true, 13, 40},
        {false, true, false, 0, 50},  {false, true, true, 10, 50},   {true, false, false, 16, 31},
        {true, true, true, 24, 31},   {true, false, true, 0, 31},
    };
    for (const Case& c : cases) {
        player.lifecycle.sigintSignaled = c.sigint;
        player.lifecycle.sighupSignaled = c.sighup;
        player.shared.imageInformationReported = c.reportDone;
        EXPECT_EQ(finalExitCode(c.code), c.expected) << c.sigint << c.sighup << c.reportDone << " " << c.code;
    }
}

TEST_F(ExitCodeTest, SignalHandlerStopsAndRecords)
{
    setRunning(1);
    // A signal the handler has no case for must not stop the player.
    onSignal(SIGUSR1);
    EXPECT_EQ(isRunning(), 1);
    onSignal(SIGHUP);
    EXPECT_TRUE(player.lifecycle.sighupSignaled);
    EXPECT_FALSE(player.lifecycle.sigintSignaled);
    EXPECT_EQ(isRunning(), 0);
    // The previous signal cleared the flag; without setting it again the next check would pass
    // whatever the handler did.
    setRunning(1);
    onSignal(SIGINT);
    EXPECT_TRUE(player.lifecycle.sigintSignaled);
    EXPECT_EQ(isRunning(), 0);
    setRunning(1);
    onSignal(SIGTERM);
    EXPECT_TRUE(player.lifecycle.sigtermSignaled);
    EXPECT_EQ(isRunning(), 0);
}

// SIGTERM has its own code, below SIGINT's override and above SIGHUP's.
TEST_F(ExitCodeTest, SigtermOverride)
{
    // The flags are added one at a time and stay set, so each step tests a new one against those
    // already there: 32 holds against SIGHUP and gives way to 31 once SIGINT joins.
    player.lifecycle.sigtermSignaled = true;
    EXPECT_EQ(finalExitCode(14), 32);
    player.lifecycle.sighupSignaled = true;
    EXPECT_EQ(finalExitCode(0), 32);
    player.lifecycle.sigintSignaled = true;
    EXPECT_EQ(finalExitCode(0), 31);
}

TEST(WorkerSignals, EverythingButSegvIsBlocked)
{
    sigset_t mask;
    int workerId = 0;
    // The signal mask belongs to a thread, so the call is made in a separate one and leaves the
    // test's own mask alone.
    std::thread worker([&] {
        blockWorkerSignals();
        // With a null set nothing is changed; the call only copies the thread's current mask out.
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        workerId = currentThreadId();
    });
    worker.join();
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGALRM})
        EXPECT_TRUE(sigismember(&mask, sig)) << sig;
    EXPECT_FALSE(sigismember(&mask, SIGSEGV));
    EXPECT_EQ(currentThreadId(), int(getpid()));  // the test's main thread
    EXPECT_GT(workerId, 0);
    EXPECT_NE(workerId, currentThreadId());
}

// A supervisor on a UNIX socket that records the barrier lines it receives
// and answers each one only when the test allows it.
class Supervisor {
public:
    explicit Supervisor(const std::string& path) : m_path(path)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strcpy(address.sun_path, path.c_str());
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        // Started in the constructor body, when the mutex, the condition variable and the counters
        // declared after the thread have already been constructed.
        m_thread = std::thread([this] { serve(); });
    }
    ~Supervisor()
    {
        // The order matters: the permission releases a serve() that waits to answer, and the
        // shutdown wakes one still in accept because no player ever connected. With a connected
        // player, the join returns only once that player closes its end.
        allowAnswers(1000);
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    void allowAnswers(int count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The count is a total for the whole connection and not an increment: after
        // allowAnswers(1), allowAnswers(2) lets one more barrier pass.
        m_allowed = count;
        m_changed.notify_all();
    }
    bool waitForLines(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Compares everything received so far for equality, so an unexpected extra line makes the
        // wait time out as surely as a missing one.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_lines == text; });
    }
    std::string lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    void serve()
    {
        int fd = accept(m_listener, nullptr, nullptr);
        if (fd < 0)
            return;
        char c;
        int answered = 0;
        while (recv(fd, &c, 1, 0) == 1) {
            // Taken after recv, so the lock is not held while waiting for input and the test can
            // still read the lines or grant answers.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_lines += c;
            // Announced before the answer is held back, so the test learns that the player has
            // reached the barrier while it is still waiting there.
            m_changed.notify_all();
            if (c != '\n')
                continue;
            // The wait gives up the mutex while it sleeps; otherwise allowAnswers() could never
            // raise the count.
            m_changed.wait(lock, [&] { return m_allowed > answered; });
            ++answered;
            send(fd, "ok\n", 3, MSG_NOSIGNAL);
        }
        close(fd);
    }
    std::string m_path;
    int m_listener = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_lines;
    int m_allowed = 0;
};

// An encoder on loopback that accepts one connection, answers the request
// with a stream header and then sends nothing.
class SilentEncoder {
public:
    SilentEncoder()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one; getsockname then reads it back for
        // the player's command line.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = std::to_string(ntohs(address.sin_port));
        m_thread = std::thread([this] {
            int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            char request[2048];
            recv(fd, request, sizeof request, 0);
            const char* header = "HTTP/1.0 200 OK\r\nContent-Type: video/mpeg\r\n\r\n";
            send(fd, header, strlen(header), MSG_NOSIGNAL);
            char c;
            // Blocks until the player closes the connection, which keeps the stream open but
            // silent for as long as the player wants it.
            while (recv(fd, &c, 1, 0) > 0) {
            }
            close(fd);
        });
    }
    ~SilentEncoder()
    {
        // Wakes the thread if it is still in accept; without this the join would hang when no
        // player had connected.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    const std::string& port() const { return m_port; }

private:
    int m_listener = -1;
    std::string m_port;
    std::thread m_thread;
};

// The directory is declared first because the supervisor's socket path is built from it. Socket,
// key file, status and parameters all lie in this directory, so runs do not disturb each other.
struct SupervisedRun {
    std::string dir = makeTempDir("lifecycle");
    Supervisor supervisor{dir + "/supervisor"};
    ChildProcess child;

    // The default port is chosen anew at each call and has no listener, so the connection attempt
    // fails and, without a signal, the player exits with 11.
    void start(const std::string& port = std::to_string(closedLoopbackPort()))
    {
        child = startProcess({buildPath("zendro"), "-u", "bob", "-p", "topsecret", "-P", port, "127.0.0.1"},
                             {"ZENDRO_SUPERVISOR=" + dir + "/supervisor", "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc",
                              "ZENDRO_STATUS_DIR=" + dir + "/status", "ZENDRO_PARAMS=" + dir + "/params"});
    }
};

// The player waits at the launch barrier, well after parsing: its command
// line must no longer show the password.
// Starts the player, signals it while it waits at the launch barrier, then
// lets the barrier pass.
bool signalAtLaunchBarrier(SupervisedRun& run, int sig, const std::string& port = std::to_string(closedLoopbackPort()))
{
    run.start(port);
    // Once the line has arrived, the player is held at the barrier, so the signal hits a known
    // point of the startup.
    if (!run.supervisor.waitForLines("barrier 0 LAUNCHED\n", 60000))
        return false;
    sendSignal(run.child, sig);
    // Gives the player time to handle the signal before the barrier opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    run.supervisor.allowAnswers(1);
    return true;
}

TEST(LifecycleBinary, PasswordIsGoneFromTheRunningProcess)
{
    SupervisedRun run;
    run.start();
    ASSERT_TRUE(run.supervisor.waitForLines("barrier 0 LAUNCHED\n", 60000)) << run.supervisor.lines();
    std::string cmdline = readFile("/proc/" + std::to_string(run.child.pid) + "/cmdline");
    // Arguments in /proc are separated by null bytes. The nine letters of the password must have
    // become nine x's in place, with the neighbouring arguments intact.
    std::string hidden = std::string("bob") + '\0' + "-p" + '\0' + "xxxxxxxxx" + '\0';
    EXPECT_NE(cmdline.find(hidden), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("topsecret"), std::string::npos);
    run.supervisor.allowAnswers(1);
    EXPECT_EQ(waitExit(run.child, 60000), 11);
}

TEST(LifecycleBinary, SigintDuringStartEndsWith31)
{
    SupervisedRun run;
    ASSERT_TRUE(signalAtLaunchBarrier(run, SIGINT)) << run.supervisor.lines();
    // The refused connection alone would give 11, so 31 shows that the signal takes precedence.
    EXPECT_EQ(waitExit(run.child, 60000), 31);
    std::string out = readFile(run.child.stdoutPath);
    EXPECT_NE(out.find("sigintSignaled:1 sighupSignaled:0\n"), std::string::npos) << out;
    // Unlike SIGHUP, this way out does not announce the switch barrier.
    EXPECT_EQ(run.supervisor.lines(), "barrier 0 LAUNCHED\n");
}

// SIGHUP: the shutdown path passes the switch barrier before it exits with 50.
TEST(LifecycleBinary, SighupPassesTheSwitchBarrierAndEndsWith50)
{
    SupervisedRun run;
    ASSERT_TRUE(signalAtLaunchBarrier(run, SIGHUP)) << run.supervisor.lines();
    ASSERT_TRUE(run.supervisor.waitForLines("barrier 0 LAUNCHED\nbarrier 1 SWITCHED\n", 60000))
        << run.supervisor.lines();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(readFile(run.child.stdoutPath).find("return code:"), std::string::npos);  // still at the barrier
    // One answer was already granted at the launch barrier; raising the total to 2 releases the
    // switch barrier.
    run.supervisor.allowAnswers(2);
    EXPECT_EQ(waitExit(run.child, 60000), 50);
    std::string out = readFile(run.child.stdoutPath);
    EXPECT_NE(out.find("sigintSignaled:0 sighupSignaled:1\ndisconnectAfterImageInformationDone: 0\n"),
              std::string::npos)
        << out;
}

// A stop requested while the player still starts up is kept: the run ends
// right after connecting, without starting the threads.
TEST(LifecycleBinary, SigintBeforeTheThreadsStartIsNotLost)
{
    // Here the connection has to succeed, so that the player gets past connecting and the
    // remembered stop is what ends the run.
    SilentEncoder encoder;
    SupervisedRun run;
    ASSERT_TRUE(signalAtLaunchBarrier(run, SIGINT, encoder.port())) << run.supervisor.lines();
    EXPECT_EQ(waitExit(run.child, 60000), 31);
    std::string out = readFile(run.child.stdoutPath);
    EXPECT_NE(out.find("Connected\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("thread returned"), std::string::npos) << out;
    // The run itself ends with 0, as nothing failed; the 31 seen by the parent comes from the
    // signal override.
    EXPECT_NE(out.find("return code: 0\nsigintSignaled:1 sighupSignaled:0\n"), std::string::npos) << out;
}

}  // namespace
