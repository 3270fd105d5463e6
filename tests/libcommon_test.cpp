// The support library stand-in: Base64, bit reader, parameters, status values,
// barriers, writes, time and logging.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "Process.h"
#include "libcommon.h"

namespace {

// Exercises the functions of libcommon.h inside the test process and judges them by what they
// leave behind: return values, files, socket traffic and captured output. Parameters, status files
// and barriers are steered through ZENDRO_* environment variables, so a fixture or test sets the
// variable before the first call and clears it afterwards. Signal handlers, the log mask and the
// running flag belong to the whole process too, which is why the order of steps inside a test
// matters. Where two sides must run at once, a helper thread plays one of them and is joined
// before the data it collected is compared.
TEST(Base64, Rfc4648Vectors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"user:secret", "dXNlcjpzZWNyZXQ="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64encode(reinterpret_cast<const unsigned char*>(c.first), int(strlen(c.first))), c.second)
            << c.first;
    // The bits regroup as 111110 111111 111110 111111, the values 62, 63, 62, 63, so both
    // characters outside the alphanumerics appear. The trailing zero byte must still be encoded,
    // as "AA==", which shows that the length argument counts and not a terminator.
    const unsigned char high[] = {0xFB, 0xFF, 0xBF, 0x00};
    EXPECT_EQ(base64encode(high, 4), "+/+/AA==");
}

// The reads use up all 40 bits: 1 + 3 + 8 + 18, then 2 skipped and 8 more. Each expected value
// depends on the position left by the one before, so a changed width shifts all that follow.
TEST(BitReader, ReadsMostSignificantFirstAcrossBytes)
{
    const unsigned char bytes[] = {0xA5, 0x3C, 0xF0, 0x0F, 0x81};
    BitReader reader(bytes, sizeof bytes);
    EXPECT_EQ(reader.getBits(1), 1u);
    // 0xA5 is 1010 0101: the first read took the leading 1, these three bits are 010, and 0101 is
    // left for the next read.
    EXPECT_EQ(reader.getBits(3), 0x2u);
    EXPECT_EQ(reader.getBits(8), 0x53u);     // 0101 | 0011
    EXPECT_EQ(reader.getBits(18), 0x33C03u); // 1100 11110000 000011
    // Drops the last two bits of 0x0F, so that the final read starts on the byte boundary at 0x81.
    reader.skipBits(2);
    EXPECT_EQ(reader.getBits(8), 0x81u);
}

TEST(BitReader, ReadsZeroPastTheEndWithoutTouchingMemory)
{
    // Exactly two bytes on the heap: AddressSanitizer catches any read beyond.
    unsigned char* bytes = new unsigned char[2]{0xFF, 0xFF};
    BitReader reader(bytes, 2);
    // Leaves 4 of the 16 one bits, so the next 8-bit read straddles the end: 1111 from the data
    // and 0000 filled in.
    reader.skipBits(12);
    EXPECT_EQ(reader.getBits(8), 0xF0u);  // four real bits, then zeros
    EXPECT_EQ(reader.getBits(18), 0u);
    // A skip far beyond the end must leave the reader in a state where further reads still give
    // zero.
    reader.skipBits(1000);
    EXPECT_EQ(reader.getBits(16), 0u);
    // The length alone decides what may be read: with 0 even the first byte, 0xFF, must not show
    // up in the result.
    BitReader empty(bytes, 0);
    EXPECT_EQ(empty.getBits(18), 0u);
    delete[] bytes;
}

// Points the parameter lookup at a path in a fresh temporary directory. The file itself is not
// created here, so a test that writes nothing sees the case of a missing file.
class ParamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("params");
        path = dir + "/params";
        setenv("ZENDRO_PARAMS", path.c_str(), 1);
    }
    void TearDown() override { unsetenv("ZENDRO_PARAMS"); }
    std::string dir, path;
};

TEST_F(ParamsTest, MissingFileMeansEveryKeyIsAbsent)
{
    // A failed lookup must leave the caller's buffer as it was, so a value put there beforehand
    // survives.
    char value[128] = "untouched";
    EXPECT_FALSE(getParamString(0, "Decoder.Picture.PAL", value, sizeof value));
    EXPECT_STREQ(value, "untouched");
    // The second constructor argument decides whether a missing key falls back to a built-in
    // value: the volume reads 50 with true and 0 with false. A key without such a value reads 0
    // either way.
    EXPECT_EQ(ParamWrapper(0, true)["Decoder.Volume"].toInt(), 50);
    EXPECT_EQ(ParamWrapper(0, false)["Decoder.Volume"].toInt(), 0);
    EXPECT_EQ(ParamWrapper(0, true)["No.Such.Key"].toInt(), 0);
}

TEST_F(ParamsTest, ReadsKeysWindowStringsAndEmptyValues)
{
    // The lines cover the parser's edge cases: a comment that contains an equals sign, a blank
    // line, spaces around the equals sign, an empty value, a CRLF ending, a line without an equals
    // sign, a 700-character key and a last line without a newline.
    writeFile(path,
              "# a comment=ignored\n"
              "\n"
              "Decoder.Volume = 73\n"
              "Decoder.Picture.PAL=16,,8\n"
              "Decoder.Picture.NTSC=\n"
              "Decoder.Picture=-8,0,736,576\r\n"
              "no equals sign here\n" +
                  std::string(700, 'x') + "=long\n"
                                          "Last.Key=last");
    char value[128];
    ASSERT_TRUE(getParamString(0, "Decoder.Picture.PAL", value, sizeof value));
    EXPECT_STREQ(value, "16,,8");
    // An empty value counts as present: the call returns true and stores an empty string, unlike a
    // missing key.
    ASSERT_TRUE(getParamString(0, "Decoder.Picture.NTSC", value, sizeof value));
    EXPECT_STREQ(value, "");
    // The PAL and NTSC lines come earlier in the file and start with the same text, so this passes
    // only if the whole key is compared. The value must also have lost its carriage return.
    ASSERT_TRUE(getParamString(0, "Decoder.Picture", value, sizeof value));
    EXPECT_STREQ(value, "-8,0,736,576");
    ASSERT_TRUE(getParamString(0, "Last.Key", value, sizeof value));
    EXPECT_STREQ(value, "last");
    EXPECT_FALSE(getParamString(0, "Decoder", value, sizeof value));
    EXPECT_FALSE(getParamString(0, "a comment", value, sizeof value));
    EXPECT_EQ(ParamWrapper(0, true)["Decoder.Volume"].toInt(), 73);

    // Four bytes hold three characters and the terminator, so "-8,0,736,576" is cut to "-8,". The
    // lookup still reports success, so a caller cannot tell from the result that the value was
    // cut.
    char small[4];
    ASSERT_TRUE(getParamString(0, "Decoder.Picture", small, sizeof small));
    EXPECT_STREQ(small, "-8,");
}

TEST_F(ParamsTest, ShippedSampleHasTheDecoderKeys)
{
    setenv("ZENDRO_PARAMS", ZENDRO_SOURCE_DIR "/platform/libcommon/params.sample", 1);
    char value[128];
    EXPECT_TRUE(getParamString(0, "Decoder.Picture.PAL", value, sizeof value));
    EXPECT_TRUE(getParamString(0, "Decoder.Picture.NTSC", value, sizeof value));
    // With false there is no built-in fallback, so the 50 can only come from the sample file.
    EXPECT_EQ(ParamWrapper(0, false)["Decoder.Volume"].toInt(), 50);
}

class StatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the outer directory exists at this point; the status functions have to create
        // "nested/status" and what lies below it themselves.
        dir = makeTempDir("status") + "/nested/status";
        setenv("ZENDRO_STATUS_DIR", dir.c_str(), 1);
    }
    void TearDown() override { unsetenv("ZENDRO_STATUS_DIR"); }
    std::string dir;
};

TEST_F(StatusTest, ValuesSemaphoreAndLedAreFiles)
{
    status(3, "Resolution", "720x576");
    status(3, "BitRate", 4000000);
    status(3, "FrameRate", "");
    semaphoreIncrease(2001);
    // The second call must add to the stored count: the file holds "2" afterwards, starting from
    // no file at all.
    semaphoreIncrease(2001);
    set_led(2, 1, 1);
    EXPECT_EQ(readFile(dir + "/3/Resolution"), "720x576");
    EXPECT_EQ(readFile(dir + "/3/BitRate"), "4000000");
    EXPECT_EQ(readFile(dir + "/3/FrameRate"), "");
    // Reading an empty string does not by itself show that the file was written, so its existence
    // is checked separately.
    EXPECT_EQ(access((dir + "/3/FrameRate").c_str(), F_OK), 0);
    EXPECT_EQ(readFile(dir + "/semaphore/2001"), "2");
    EXPECT_EQ(readFile(dir + "/led/2"), "1 1");
    status(3, "Resolution", "352x288");
    EXPECT_EQ(readFile(dir + "/3/Resolution"), "352x288");
}

// The two values differ in length as well as in content, so a truncated file, a half-written one
// or a mix of both matches neither and counts as torn.
TEST_F(StatusTest, ReaderNeverSeesAPartialValue)
{
    const std::string a(20000, 'a'), b(30000, 'b');
    // Written before the thread starts, so that even the first read finds a complete value.
    status(0, "Audio", a.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            status(0, "Audio", (i % 2 ? a : b).c_str());
        stop = true;
    });
    int reads = 0, torn = 0;
    while (!stop) {
        std::string value = readFile(dir + "/0/Audio");
        torn += value == a || value == b ? 0 : 1;
        ++reads;
    }
    writer.join();
    // If the writer finished before the loop began, nothing would have been read and the torn
    // count would prove nothing.
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    std::string listing;
    // The -A option lists dot files as well, so a hidden temporary file would show up here.
    runProcess({"/bin/ls", "-A", dir + "/0"}, {}, 10000, &listing);
    EXPECT_EQ(listing, "Audio\n");  // no temporary file left behind
}

TEST(Barrier, PassesAtOnceWithoutSupervisor)
{
    unsetenv("ZENDRO_SUPERVISOR");
    initBarrier();
    auto start = std::chrono::steady_clock::now();
    barrier(BARRIER_LAUNCHED);
    barrier(BARRIER_SWITCHED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A supervisor that answers each barrier line after a pause and records what
// it got; the barrier must not pass before the answer.
TEST(Barrier, WaitsForTheSupervisorsAnswer)
{
    std::string path = makeTempDir("supervisor") + "/socket";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The socket listens before the barrier code connects, so the connection can be queued even if
    // the thread has not reached accept yet.
    ASSERT_EQ(listen(listener, 1), 0);

    std::atomic<int> answered{0};
    std::string received;
    std::thread supervisor([&] {
        int fd = accept(listener, nullptr, nullptr);
        char c;
        for (int lines = 0; lines < 2 && recv(fd, &c, 1, 0) == 1;) {
            received += c;
            if (c != '\n')
                continue;
            ++lines;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Counted before the answer is sent: once barrier() returns, the count is already up
            // to date. A barrier that did not wait would come back during the 300 ms pause and
            // find the old number.
            answered++;
            send(fd, "go\n", 3, MSG_NOSIGNAL);
        }
        close(fd);  // a later barrier finds the supervisor gone and passes
    });

    setenv("ZENDRO_SUPERVISOR", path.c_str(), 1);
    initBarrier();
    barrier(BARRIER_LAUNCHED);
    EXPECT_EQ(answered, 1);
    barrier(BARRIER_SWITCHED);
    EXPECT_EQ(answered, 2);
    // The thread closes its socket before it ends, so after the join the next barrier surely meets
    // a closed connection. The join also makes it valid to read `received` without a lock.
    supervisor.join();
    CapturedOutput stderrCapture(STDERR_FILENO);
    barrier(BARRIER_SWITCHED);
    std::string err = stderrCapture.finish();
    EXPECT_NE(err.find("Supervisor connection lost"), std::string::npos);
    EXPECT_EQ(received, "barrier 0 LAUNCHED\nbarrier 1 SWITCHED\n");
    unsetenv("ZENDRO_SUPERVISOR");
    close(listener);
}

void onAlarm(int) {}

// A slow reader forces short writes, and a timer interrupts the writer
// constantly; every byte must still arrive in order.
TEST(WriteFD, WritesEverythingThroughShortWritesAndInterrupts)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 1 MiB is far more than a pipe holds, so the writer has to block and continue many times.
    std::vector<char> data(1 << 20);
    // The pattern shifts by one every 1024 bytes: index 0 gives 0 and index 1024 gives 1. A lost
    // or repeated 1 KiB block therefore shows up as a difference.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 13 + (i >> 10));

    std::vector<char> got;
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        // The timer signal goes to the process, and the kernel may pick any thread that does not
        // block it. Blocking it here steers it to the thread inside writeFD.
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        char chunk[3000];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
            got.insert(got.end(), chunk, chunk + n);
            if (got.size() % 7 == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    struct sigaction action{};
    action.sa_handler = onAlarm;  // no SA_RESTART: blocked writes see EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    int result = writeFD(fds[1], data.data(), int(data.size()));
    itimerval off{};
    // The timer is stopped before the default action is restored, because a late SIGALRM would
    // then end the test process.
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    // The reader leaves its loop only at end of file, which needs the write end closed; joining
    // first would wait forever.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    EXPECT_NE(result, 0);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(WriteFD, ReportsFailure)
{
    EXPECT_EQ(writeFD(-1, "x", 1), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which would kill the process by default.
    // Ignored, it turns into an error that writeFD reports as 0.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(writeFD(fds[1], "abc", 3), 0);
    close(fds[1]);
}

TEST(Support, TimeIsMonotonicMicroseconds)
{
    int64_t first = gettimeusec();
    int64_t previous = first;
    for (int i = 0; i < 10000; ++i) {
        int64_t now = gettimeusec();
        ASSERT_GE(now, previous);
        previous = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ties the unit to microseconds: a sleep of 50 ms must add at least 50000.
    EXPECT_GE(gettimeusec() - first, 50000);
}

TEST(Support, ErrorsAlsoGoToStandardError)
{
    CapturedOutput stderrCapture(STDERR_FILENO);
    logmsg(LOG_ERR, "Failed to msgget() in %s:%s()\n", "../common/OSD.cpp", "initEventQueue");
    logmsg(LOG_INFO, "just information");
    logmsg(LOG_CRIT, "critical %d", 7);
    std::string err = stderrCapture.finish();
    // The LOG_INFO line is missing, and the critical line gains the newline its format lacks,
    // while the first line's own newline is not doubled.
    EXPECT_EQ(err, "Failed to msgget() in ../common/OSD.cpp:initEventQueue()\ncritical 7\n");
}

// Syslog copies its lines to standard error (LOG_PERROR), where the test reads
// them: each text of a split line comes out as it stands in its own place, the
// syslog one only at a level the log lets through.
TEST(Support, SplitLineWritesEachTextToItsOwnPlace)
{
    openlog("zendro-test", LOG_PERROR, LOG_USER);
    int mask = setlogmask(LOG_UPTO(LOG_INFO));
    CapturedOutput stdoutCapture;
    CapturedOutput stderrCapture(STDERR_FILENO);
    logSplit(stdout, LOG_INFO, logText("Connecting... "), logText("Connecting to %s", "server"));
    logSplit(stdout, LOG_ERR, logText("Error at offset %d\n", 15), logText("System code. Error at offset %d\n", 15));
    // LOG_DEBUG lies below the mask, so the syslog text is dropped while the stdout text is still
    // written.
    logSplit(stdout, LOG_DEBUG, logText("return code: %d\n", 0), logText("Exits with return code:%d", 0));
    std::string out = stdoutCapture.finish();
    std::string err = stderrCapture.finish();
    setlogmask(mask);
    closelog();
    EXPECT_EQ(out, "Connecting... Error at offset 15\nreturn code: 0\n");
    EXPECT_EQ(err, "zendro-test: Connecting to server\nzendro-test: System code. Error at offset 15\n");
}

TEST(Support, LogTextIsCutToItsBuffer)
{
    std::string longText(3000, 'x');
    LogText text = logText("%s!", longText.c_str());
    // The 3000 characters overflow the buffer, so the "!" is lost and the last byte is left for
    // the terminator.
    EXPECT_EQ(std::string(text.m_text), std::string(sizeof text.m_text - 1, 'x'));
}

TEST(Support, RunningFlagAndAudioNames)
{
    setRunning(1);
    EXPECT_EQ(isRunning(), 1);
    EXPECT_EQ(m_running.load(), 1);
    setRunning(0);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_NE(std::string(audioSourceTypeString[1]).find("MPEG"), std::string::npos);
}

}  // namespace
