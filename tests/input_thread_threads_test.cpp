// The input thread on a real socket pair standing in for the HTTP stream.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "ExitCode.h"
#include "InputThread.h"
#include "PhaseSwitch.h"
#include "PlayerState.h"
#include "Process.h"
#include "StatusFiles.h"
#include "libcommon.h"
#include "rua.h"

namespace {

// Gives each test a connected socket pair: player.http.socket holds one end, and the test controls
// the other to stage what the thread's read will meet. Player state is process-wide, so SetUp
// resets it and TearDown leaves the player stopped.
class InputThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        player.http.socket = m_pair[0];
    }
    void TearDown() override
    {
        setRunning(0);
        // Closes through m_pair because a test may have overwritten player.http.socket with -1,
        // which would leak this end.
        close(m_pair[0]);
        // A test that closes the far end itself must set this entry to -1. Closing the number a
        // second time could hit an unrelated descriptor that has since reused it.
        if (m_pair[1] >= 0)
            close(m_pair[1]);
        player.http.socket = -1;
    }

    // Runs the input thread to its end and returns its exit value, which travels as an integer
    // inside the void pointer. The running flag is raised before the thread starts, since a
    // stopped player ends the thread at once with 0. The join has no time limit, so the caller
    // must first arrange for the read to end or fail.
    int runThread()
    {
        setRunning(1);
        pthread_t thread;
        pthread_create(&thread, nullptr, inputThreadRunnable, nullptr);
        void* result = nullptr;
        pthread_join(thread, &result);
        return int(reinterpret_cast<intptr_t>(result));
    }

    int m_pair[2] = {-1, -1};
};

TEST_F(InputThreadTest, EndOfStreamStopsThePlayerWithMinusFourteen)
{
    // With the far end closed and nothing queued, a read on the near end returns 0, which is end
    // of stream.
    close(m_pair[1]);
    m_pair[1] = -1;
    CapturedOutput stderrCapture(STDERR_FILENO);
    int result = runThread();
    std::string err = stderrCapture.finish();
    EXPECT_EQ(result, -14);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_NE(err.find("main[inputThreadRunnable()]:"), std::string::npos) << err;
    EXPECT_NE(err.find("> EOF.\n"), std::string::npos) << err;
}

TEST_F(InputThreadTest, ReadTimeOutStopsThePlayerWithMinusTwentyTwo)
{
    // 200000 microseconds, so the read gives up after 0.2 s. The far end stays open and silent,
    // which makes this a time-out and not an end of stream.
    timeval timeout = {0, 200000};
    setsockopt(m_pair[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    CapturedOutput stderrCapture(STDERR_FILENO);
    int result = runThread();
    std::string err = stderrCapture.finish();
    EXPECT_EQ(result, -22);
    EXPECT_EQ(isRunning(), 0);
    // 11 is the Linux value of EAGAIN, the errno a receive time-out leaves behind.
    EXPECT_NE(err.find("> Read error 11 '"), std::string::npos) << err;
}

TEST_F(InputThreadTest, OtherReadErrorsStopThePlayerWithMinusFourteen)
{
    player.http.socket = -1;  // EBADF
    EXPECT_EQ(runThread(), -14);
    EXPECT_EQ(isRunning(), 0);
}

// runThread() cannot serve here because it raises the running flag. The flag is cleared before the
// thread is created; with a silent peer and no receive time-out, a thread that went on to read
// would block and the join would hang.
TEST_F(InputThreadTest, StoppedPlayerEndsTheThreadWithZero)
{
    pthread_t thread;
    setRunning(0);
    pthread_create(&thread, nullptr, inputThreadRunnable, nullptr);
    // Preset to a value other than 0, so the zero checked below must have come from the thread.
    void* result = reinterpret_cast<void*>(intptr_t(99));
    pthread_join(thread, &result);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
}

// The count did not change since the previous chunk, so the latency
// controller is not asked; the switch condition is tested all the same.
TEST(InputThreadSwitch, ConditionIsTestedOnEveryPrebufferingChunk)
{
    // Rows sit on both sides of each limit. With audio latency 10 the position must exceed 10 + 2,
    // so 12 stays and 13 switches. In the last row 3 > -1 holds only as a signed comparison; as
    // unsigned, -1 would be the largest value and the switch would never come.
    struct Case {
        int32_t pictures, videoLatency;
        bool audioPresent;
        int32_t audioPosition, audioLatency;
        bool switches;
    } cases[] = {
        {5, 4, false, 0, 100, true},  // without audio its position does not count
        {4, 4, false, 0, 0, false},   // more pictures than the latency are needed
        {5, 4, true, 12, 10, false},  // audio must be two frames past its latency: it starts the clock
        {5, 4, true, 13, 10, true},
        {3, -1, true, 5, -1, true},   // signed comparisons
    };
    usePrivateStatusDir();  // a switch without audio publishes its absence
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pictures << " " << c.videoLatency << " " << c.audioPresent);
        resetPlayerState();
        setRunning(1);
        player.shared.phase = PHASE_PREBUFFERING;
        player.shared.streamSynced = true;
        player.shared.pictureCount = c.pictures;
        player.stats.lastSeenPictureCount = c.pictures;
        player.latency.videoLatency = c.videoLatency;
        player.audio.present = c.audioPresent;
        player.audio.framePosition = c.audioPosition;
        player.latency.audioLatency = c.audioLatency;
        InputThreadLocals locals;
        // The result is true whether or not the chunk caused the switch, so the phase is what
        // tells the rows apart.
        EXPECT_TRUE(processChunk(locals, 0, INPUT_PROGRAM_STREAM, gettimeusec()));
        EXPECT_EQ(player.shared.phase, c.switches ? PHASE_PLAYING : PHASE_PREBUFFERING);
        EXPECT_EQ(player.stats.lastSeenPictureCount, c.pictures);
        // Only rows that switch open a decoder, so there may be no handle to release.
        if (player.decoder.handle)
            RUA_ReleaseDevice(player.decoder.handle);
        setRunning(0);
    }
}

// The fill limit as the writer meets it in an empty ring: limit - 1 bytes go
// in, one more has to wait.
void expectFillLimit(CircularBuffer* ring, int limit)
{
    static const std::vector<unsigned char> bytes(VIDEO_BUFFER_BYTES);
    // The ring must be empty on entry. For a limit of 65536 this writes 65534 bytes, the next byte
    // makes 65535, and the one after is refused with -1.
    EXPECT_EQ(writeUnlessFull(ring, bytes.data(), unsigned(limit - 2)), limit - 2);
    EXPECT_EQ(writeUnlessFull(ring, bytes.data(), 1), 1);
    EXPECT_EQ(writeUnlessFull(ring, bytes.data(), 1), -1);
}

// Bytes of 200 ms at the bit rate plus `latency` frames at 25 per second,
// raised to 65536 (video) and 16384 (audio).
TEST(InputThreadSwitch, SwitchOpensTheDecoderSetsTheFillLimitsAndOpensTheGates)
{
    // First row: 4000000 bits/s is 500000 bytes/s, so 200 ms gives 100000 and 10 frames (0.4 s)
    // give 200000, together 300000. Its audio comes to 4800 + 4800 = 9600 and is raised to 16384.
    // In the last row audio is 9600 + 76800 = 86400, above the floor.
    struct Case {
        int64_t videoRate;
        int32_t videoLatency;
        int64_t audioRate;
        int32_t audioLatency;
        int32_t videoLimit, audioLimit;
    } cases[] = {
        {4000000, 10, 192000, 5, 300000, 16384},
        {2621400, 0, 655320, 0, 65536, 16384},  // 65535 and 16383 are raised
        {2621440, 0, 655360, 0, 65536, 16384},  // exactly the floors
        {2621480, 0, 655400, 0, 65537, 16385},
        {8000000, 25, 384000, 40, 1200000, 86400},
    };
    std::string dir = makeTempDir("switch");
    setenv("ZENDRO_STATUS_DIR", dir.c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.videoRate);
        resetPlayerState();
        setRunning(1);
        // The status id names the subdirectory, hence the /7/ in the paths read below.
        player.config.statusId = 7;
        player.analysis.videoBitRate = c.videoRate;
        player.latency.videoLatency = c.videoLatency;
        player.audio.bitRate = c.audioRate;
        player.latency.audioLatency = c.audioLatency;
        InputThreadLocals locals;
        CapturedOutput stdoutCapture;
        switchToPlaying(locals);
        std::string out = stdoutCapture.finish();
        EXPECT_EQ(locals.threadResult, 0);
        EXPECT_EQ(isRunning(), 1);
        EXPECT_EQ(player.shared.phase, PHASE_PLAYING);
        // Asserted, not just expected, because the release at the end of the row needs a real
        // handle.
        ASSERT_NE(player.decoder.handle, nullptr);
        expectFillLimit(player.shared.videoBuffer, c.videoLimit);
        expectFillLimit(player.shared.audioBuffer, c.audioLimit);
        EXPECT_NE(out.find("Setting max " + std::to_string(c.videoLimit) + " bytes fill for video\n"),
                  std::string::npos) << out;
        // Searching for adjacent lines as one string also pins their order and that nothing is
        // printed between them.
        EXPECT_NE(out.find("barrier(BARRIER_SWITCHED)\nbarriers complete\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Prebuffering done\nWe are GO!\n0/2097152\n"), std::string::npos) << out;
        // The go flags are shared with other threads, so they are read under their own mutexes.
        pthread_mutex_lock(&player.shared.videoGoMutex);
        EXPECT_TRUE(player.shared.videoGo);
        pthread_mutex_unlock(&player.shared.videoGoMutex);
        pthread_mutex_lock(&player.shared.audioGoMutex);
        EXPECT_TRUE(player.shared.audioGo);
        pthread_mutex_unlock(&player.shared.audioGoMutex);
        EXPECT_EQ(readFile(dir + "/7/Audio"), "no");
        EXPECT_EQ(readFile(dir + "/7/AudioFormat"), "");
        RUA_ReleaseDevice(player.decoder.handle);
        player.decoder.handle = nullptr;
        setRunning(0);
    }
    // The environment belongs to the whole process, so the variable must not outlive the test.
    unsetenv("ZENDRO_STATUS_DIR");
}

// The phase turns to playing only once the decoder is set up: a player whose
// decoder cannot be opened stops while prebuffering, its feeders never let go.
TEST(InputThreadSwitch, ADecoderThatCannotBeOpenedLeavesThePlayerShortOfPlaying)
{
    resetPlayerState();
    setRunning(1);
    player.shared.phase = PHASE_PREBUFFERING;
    // Must be set before the switch, which is where the decoder is opened, and is removed straight
    // afterwards so that later tests can open one.
    setenv("ZENDRO_DECODER_FAULT", "noopen", 1);
    InputThreadLocals locals;
    switchToPlaying(locals);
    unsetenv("ZENDRO_DECODER_FAULT");
    // switchToPlaying reports failure through the locals and the running flag, so both are
    // checked.
    EXPECT_EQ(locals.threadResult, failedThread(EXIT_DECODER_UNUSABLE));
    EXPECT_EQ(isRunning(), 0);
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
    EXPECT_EQ(player.decoder.handle, nullptr);
    pthread_mutex_lock(&player.shared.videoGoMutex);
    EXPECT_FALSE(player.shared.videoGo);
    pthread_mutex_unlock(&player.shared.videoGoMutex);
}

// Counterpart of the "no" published without audio: the directory is fresh, so an empty read shows
// that the switch wrote no audio status. The id is left as the reset set it, which gives the 0 in
// the path.
TEST(InputThreadSwitch, WithAudioTheAudioStatusIsLeftAlone)
{
    std::string dir = makeTempDir("switch-audio");
    setenv("ZENDRO_STATUS_DIR", dir.c_str(), 1);
    resetPlayerState();
    setRunning(1);
    player.audio.present = true;
    InputThreadLocals locals;
    switchToPlaying(locals);
    EXPECT_EQ(readFile(dir + "/0/Audio"), "");
    RUA_ReleaseDevice(player.decoder.handle);
    player.decoder.handle = nullptr;
    setRunning(0);
    unsetenv("ZENDRO_STATUS_DIR");
}

}  // namespace
