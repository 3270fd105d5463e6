// The input thread on a real socket pair standing in for the HTTP stream.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CapturedOutput.h"
#include "InputThread.h"
#include "PlayerState.h"
#include "Process.h"
#include "StatusFiles.h"
#include "libcommon.h"
#include "rua.h"

namespace {

class InputThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair), 0);
        player.httpSocket = m_pair[0];
    }
    void TearDown() override
    {
        setRunning(0);
        close(m_pair[0]);
        if (m_pair[1] >= 0)
            close(m_pair[1]);
        player.httpSocket = -1;
    }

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
    timeval timeout = {0, 200000};
    setsockopt(m_pair[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    CapturedOutput stderrCapture(STDERR_FILENO);
    int result = runThread();
    std::string err = stderrCapture.finish();
    EXPECT_EQ(result, -22);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_NE(err.find("> Read error 11 '"), std::string::npos) << err;
}

TEST_F(InputThreadTest, OtherReadErrorsStopThePlayerWithMinusFourteen)
{
    player.httpSocket = -1;  // EBADF
    EXPECT_EQ(runThread(), -14);
    EXPECT_EQ(isRunning(), 0);
}

TEST_F(InputThreadTest, StoppedPlayerEndsTheThreadWithZero)
{
    pthread_t thread;
    setRunning(0);
    pthread_create(&thread, nullptr, inputThreadRunnable, nullptr);
    void* result = reinterpret_cast<void*>(intptr_t(99));
    pthread_join(thread, &result);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0);
}

// The count did not change since the previous chunk, so the latency
// controller is not asked; the switch condition is tested all the same.
TEST(InputThreadSwitch, ConditionIsTestedOnEveryPrebufferingChunk)
{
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
        player.playerPhase = PHASE_PREBUFFERING;
        player.streamSynced = true;
        player.pictureCount = c.pictures;
        player.lastSeenPictureCount = c.pictures;
        player.videoLatency = c.videoLatency;
        player.audioPresent = c.audioPresent;
        player.audioFramePosition = c.audioPosition;
        player.audioLatency = c.audioLatency;
        InputThreadLocals locals;
        EXPECT_TRUE(processChunk(locals, 0, INPUT_PROGRAM_STREAM, gettimeusec()));
        EXPECT_EQ(player.playerPhase, c.switches ? PHASE_PLAYING : PHASE_PREBUFFERING);
        EXPECT_EQ(player.lastSeenPictureCount, c.pictures);
        if (player.decoderHandle)
            RUA_ReleaseDevice(player.decoderHandle);
        setRunning(0);
    }
}

// Bytes of 200 ms at the bit rate plus `latency` frames at 25 per second,
// raised to 65536 (video) and 16384 (audio).
TEST(InputThreadSwitch, SwitchOpensTheDecoderSetsTheFillLimitsAndOpensTheGates)
{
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
        player.statusId = 7;
        player.videoBitRate = c.videoRate;
        player.videoLatency = c.videoLatency;
        player.audioBitRate = c.audioRate;
        player.audioLatency = c.audioLatency;
        InputThreadLocals locals;
        CapturedOutput stdoutCapture;
        switchToPlaying(locals);
        std::string out = stdoutCapture.finish();
        EXPECT_EQ(locals.threadResult, 0);
        EXPECT_EQ(isRunning(), 1);
        EXPECT_EQ(player.playerPhase, PHASE_PLAYING);
        ASSERT_NE(player.decoderHandle, nullptr);
        EXPECT_EQ(player.videoBuffer->getMaxFill(), c.videoLimit);
        EXPECT_EQ(player.audioBuffer->getMaxFill(), c.audioLimit);
        EXPECT_NE(out.find("Setting max " + std::to_string(c.videoLimit) + " bytes fill for video\n"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("barrier(BARRIER_SWITCHED)\nbarriers complete\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Prebuffering done\nWe are GO!\n0/2097152\n"), std::string::npos) << out;
        pthread_mutex_lock(&player.videoGoMutex);
        EXPECT_TRUE(player.videoGo);
        pthread_mutex_unlock(&player.videoGoMutex);
        pthread_mutex_lock(&player.audioGoMutex);
        EXPECT_TRUE(player.audioGo);
        pthread_mutex_unlock(&player.audioGoMutex);
        EXPECT_EQ(readFile(dir + "/7/Audio"), "no");
        EXPECT_EQ(readFile(dir + "/7/AudioFormat"), "");
        RUA_ReleaseDevice(player.decoderHandle);
        player.decoderHandle = nullptr;
        setRunning(0);
    }
    unsetenv("ZENDRO_STATUS_DIR");
}

TEST(InputThreadSwitch, WithAudioTheAudioStatusIsLeftAlone)
{
    std::string dir = makeTempDir("switch-audio");
    setenv("ZENDRO_STATUS_DIR", dir.c_str(), 1);
    resetPlayerState();
    setRunning(1);
    player.audioPresent = true;
    InputThreadLocals locals;
    switchToPlaying(locals);
    EXPECT_EQ(readFile(dir + "/0/Audio"), "");
    RUA_ReleaseDevice(player.decoderHandle);
    player.decoderHandle = nullptr;
    setRunning(0);
    unsetenv("ZENDRO_STATUS_DIR");
}

}  // namespace
