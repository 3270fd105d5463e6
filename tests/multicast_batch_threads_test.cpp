// The multicast receive while playing, on a thread of its own over real
// sockets in a private network namespace: datagrams that come together are
// read in one batch for one wake-up, each keeping the time it arrived.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MulticastGroups.h"
#include "MulticastReceive.h"
#include "MulticastSockets.h"
#include "PlayerState.h"
#include "PrivateNetwork.h"
#include "libcommon.h"

namespace {

// Long enough that a burst sent by this test on a busy machine still falls
// into one wait.
const int64_t TEST_BATCH_WAIT_USEC = 400000;
const int64_t SEND_SPACING_USEC = 5000;

struct Taken {
    int kind;
    uint16_t seq;
    int64_t arrival;
};

struct Batch {
    ReceiveOutcome outcome;
    long wakeUps;  // voluntary context switches of the receiving thread in the step
    int64_t readTime;
    std::vector<Taken> datagrams;
};

long voluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

class MulticastBatchTest : public MulticastSocketsTest {
protected:
    void SetUp() override
    {
        MulticastSocketsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        player.shared.phase = PHASE_PLAYING;
        joinAudio();
        setBatchWait(TEST_BATCH_WAIT_USEC);
    }

    void TearDown() override
    {
        if (receiver.joinable())
            receiver.join();
        setBatchWait(0);
        MulticastSocketsTest::TearDown();
    }

    // Receives batches on a thread of its own until `datagrams` are taken.
    void startReceiving(size_t datagrams)
    {
        receiver = std::thread([this, datagrams] {
            size_t taken = 0;
            while (taken < datagrams) {
                Batch batch;
                long before = voluntarySwitches();
                batch.outcome = receiveMulticastBatch(locals);
                batch.wakeUps = voluntarySwitches() - before;
                batch.readTime = gettimeusec();
                Taken datagram{};
                int32_t lost = 0;
                while (batch.outcome == RECEIVE_CHUNK) {
                    RtpPacket* packet = nextDatagram(&datagram.kind, &datagram.arrival, &lost);
                    if (!packet)
                        break;
                    datagram.seq = packet->sequenceNumber;
                    batch.datagrams.push_back(datagram);
                }
                taken += batch.datagrams.size();
                std::lock_guard<std::mutex> hold(lock);
                batches.push_back(batch);
                changed.notify_all();
                if (batch.outcome == RECEIVE_FAILED)
                    return;
            }
        });
    }

    bool waitForBatches(size_t count)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(10), [&] { return batches.size() >= count; });
    }

    // Sends and notes the time span around the send.
    void send(bool audio, uint16_t seq, int64_t* before, int64_t* after)
    {
        *before = gettimeusec();
        ASSERT_TRUE(sendRtp(audio, seq, 0, 200));
        *after = gettimeusec();
    }

    std::thread receiver;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Batch> batches;
};

TEST_F(MulticastBatchTest, DatagramsComingTogetherAreReadInOneWakeUpWithTheirOwnArrivalTimes)
{
    struct Sent {
        bool audio;
        uint16_t seq;
        int64_t before, after;
    };
    // Video and audio interleaved, each a few milliseconds after the last.
    std::vector<Sent> burst = {{false, 1, 0, 0}, {true, 7, 0, 0}, {false, 2, 0, 0},
                               {true, 8, 0, 0},  {false, 3, 0, 0}, {false, 4, 0, 0}};
    startReceiving(1 + burst.size());
    // The first datagram ends the idle wait; the burst comes in the pause
    // after its batch.
    int64_t before, after;
    send(false, 0, &before, &after);
    ASSERT_TRUE(waitForBatches(1));
    for (Sent& sent : burst) {
        usleep(SEND_SPACING_USEC);
        send(sent.audio, sent.seq, &sent.before, &sent.after);
    }
    ASSERT_TRUE(waitForBatches(2));
    receiver.join();

    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].datagrams.size(), 1u);
    const Batch& batch = batches[1];
    ASSERT_EQ(batch.outcome, RECEIVE_CHUNK);
    EXPECT_EQ(batch.wakeUps, 1) << "one wake-up for the whole burst";
    ASSERT_EQ(batch.datagrams.size(), burst.size());
    for (size_t i = 0; i < burst.size(); ++i) {
        SCOPED_TRACE(i);
        const Taken& taken = batch.datagrams[i];
        // Taken in the order they came, across the two groups.
        EXPECT_EQ(taken.kind, burst[i].audio ? INPUT_RTP_AUDIO : INPUT_RTP_VIDEO);
        EXPECT_EQ(taken.seq, burst[i].seq);
        // Arrived while it was sent, not when the batch was read.
        EXPECT_GE(taken.arrival, burst[i].before - 1000);
        EXPECT_LE(taken.arrival, burst[i].after + 1000);
        EXPECT_LE(taken.arrival, batch.readTime);
        if (i > 0) {
            EXPECT_GE(taken.arrival - batch.datagrams[i - 1].arrival, SEND_SPACING_USEC - 1000);
        }
    }
    // The sequence test and the silence check see the arrivals too.
    EXPECT_EQ(player.rtp.lastVideoSeq, 4);
    EXPECT_EQ(player.rtp.lastAudioSeq, 8);
    EXPECT_EQ(locals.lastVideoArrival, batch.datagrams.back().arrival);
    EXPECT_EQ(locals.lastAudioArrival, batch.datagrams[3].arrival);
}

// The wall clock stepped between two batches (here: the previous batch's
// offset is far from today's): the kernel's stamps of the batch may lie on
// either side of the step, so its datagrams take the time they were read;
// the batch after it has its stamps again.
TEST_F(MulticastBatchTest, ABatchAfterAStepOfTheWallClockTakesItsReadTime)
{
    const int64_t WAITING_USEC = 50000;
    locals.wallOffset = 1;
    // Two datagrams wait in the socket before the first batch is read.
    int64_t before[3], after[3];
    send(false, 0, &before[0], &after[0]);
    usleep(SEND_SPACING_USEC);
    send(false, 1, &before[1], &after[1]);
    usleep(WAITING_USEC);
    startReceiving(3);
    ASSERT_TRUE(waitForBatches(1));
    send(false, 2, &before[2], &after[2]);
    receiver.join();

    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(batches.size(), 2u);
    const Batch& stepped = batches[0];
    ASSERT_EQ(stepped.datagrams.size(), 2u);
    for (const Taken& taken : stepped.datagrams) {
        EXPECT_GE(taken.arrival, after[1] + WAITING_USEC) << "the read time, not the stamp";
        EXPECT_LE(taken.arrival, stepped.readTime);
    }
    ASSERT_EQ(batches[1].datagrams.size(), 1u);
    EXPECT_GE(batches[1].datagrams[0].arrival, before[2] - 1000) << "stamped again";
    EXPECT_LE(batches[1].datagrams[0].arrival, after[2] + 1000);
}

// An input that fell behind finds more in the sockets than a batch holds:
// the audio that came after the batch's last video waits for the next
// batch instead of running ahead of the video.
TEST_F(MulticastBatchTest, ABacklogLargerThanABatchIsTakenInTheOrderItCame)
{
    const int VIDEO = RTP_BATCH_DATAGRAMS * 2;
    const int AUDIO_EVERY = 10;
    std::vector<Taken> sent;
    for (int i = 0; i < VIDEO; ++i) {
        sent.push_back({INPUT_RTP_VIDEO, uint16_t(i + 1), 0});
        if (i % AUDIO_EVERY == AUDIO_EVERY - 1)
            sent.push_back({INPUT_RTP_AUDIO, uint16_t(i / AUDIO_EVERY + 1), 0});
    }
    startReceiving(1 + sent.size());
    int64_t before, after;
    send(false, 0, &before, &after);
    ASSERT_TRUE(waitForBatches(1));
    for (const Taken& datagram : sent) {
        usleep(200);
        send(datagram.kind == INPUT_RTP_AUDIO, datagram.seq, &before, &after);
    }
    receiver.join();

    std::lock_guard<std::mutex> hold(lock);
    std::vector<Taken> taken;
    for (size_t b = 1; b < batches.size(); ++b)
        taken.insert(taken.end(), batches[b].datagrams.begin(), batches[b].datagrams.end());
    ASSERT_EQ(taken.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(taken[i].kind, sent[i].kind);
        EXPECT_EQ(taken[i].seq, sent[i].seq);
    }
}

}  // namespace
