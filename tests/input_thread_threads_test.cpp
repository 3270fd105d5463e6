// The input thread on a real socket pair standing in for the HTTP stream.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "InputThread.h"
#include "PlayerState.h"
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
    testing::internal::CaptureStderr();
    int result = runThread();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -14);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_NE(err.find("main[inputThreadRunnable()]:"), std::string::npos) << err;
    EXPECT_NE(err.find("> EOF.\n"), std::string::npos) << err;
}

TEST_F(InputThreadTest, ReadTimeOutStopsThePlayerWithMinusTwentyTwo)
{
    timeval timeout = {0, 200000};
    setsockopt(m_pair[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    testing::internal::CaptureStderr();
    int result = runThread();
    std::string err = testing::internal::GetCapturedStderr();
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
        {5, 4, true, 10, 10, false},  // audio must be past its latency
        {5, 4, true, 11, 10, true},
        {3, -1, true, 0, -1, true},   // signed comparisons
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pictures << " " << c.videoLatency << " " << c.audioPresent);
        resetPlayerState();
        setRunning(1);
        player.playerPhase = PHASE_PREBUFFERING;
        player.pictureCount = c.pictures;
        player.lastSeenPictureCount = c.pictures;
        player.videoLatency = c.videoLatency;
        player.audioPresent = c.audioPresent;
        player.audioFramePosition = c.audioPosition;
        player.audioLatency = c.audioLatency;
        InputThreadLocals locals;
        EXPECT_TRUE(processChunk(locals, 0, INPUT_PROGRAM_STREAM));
        EXPECT_EQ(player.playerPhase, c.switches ? PHASE_PLAYING : PHASE_PREBUFFERING);
        EXPECT_EQ(player.lastSeenPictureCount, c.pictures);
        if (player.decoderHandle)
            RUA_ReleaseDevice(player.decoderHandle);
        setRunning(0);
    }
}

}  // namespace
