// DMA slot pool: the fixed ranges, and reclaiming slots from the stand-in
// decoder's released list, alone and with two feeders at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "DecoderInit.h"
#include "DmaSlots.h"
#include "PlayerState.h"
#include "libcommon.h"
#include "rua_standin.h"

namespace {

// These tests run acquireDmaSlot against a table of 16 slots of 4096 bytes in ordinary memory,
// with no decoder opened.
class SlotTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        area.assign(16 * 4096, 0);
        // The table points into the vector's storage, so area must not be resized after this.
        player.decoder.dmaBase = area.data();
        player.decoder.m_RUAPacketSize = 4096;
        player.decoder.m_RUAPacketCount = 16;
        player.decoder.dmaSlotInUse = new std::atomic<uint8_t>[16];
        // Before C++20 a default-constructed atomic has no defined value, so the flags are set to
        // 0, meaning free, before the first acquire.
        for (int i = 0; i < 16; ++i)
            player.decoder.dmaSlotInUse[i].store(0);
    }

    uint8_t* slotAddress(int slot) { return area.data() + slot * 4096; }

    std::vector<uint8_t> area;
};

TEST_F(SlotTableTest, EachStreamTakesOnlyItsOwnRangeInAscendingOrder)
{
    for (int slot = 0; slot <= 13; ++slot)
        ASSERT_EQ(acquireDmaSlot(0), slotAddress(slot));
    EXPECT_EQ(acquireDmaSlot(0), nullptr) << "video never takes the audio slots";
    // The refused video call must not leave a mark on the first audio slot.
    EXPECT_EQ(player.decoder.dmaSlotInUse[14].load(), 0);

    EXPECT_EQ(acquireDmaSlot(1), slotAddress(14));
    EXPECT_EQ(acquireDmaSlot(7), slotAddress(15)) << "any stream but 0 is audio";
    EXPECT_EQ(acquireDmaSlot(1), nullptr);

    // Freed in the order 9, 3 and handed out as 3, 9: the lowest free slot wins, not the one freed
    // first.
    player.decoder.dmaSlotInUse[9].store(0);
    player.decoder.dmaSlotInUse[3].store(0);
    EXPECT_EQ(acquireDmaSlot(0), slotAddress(3));
    EXPECT_EQ(acquireDmaSlot(0), slotAddress(9));
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(player.decoder.dmaSlotInUse[slot].load(), 1) << "slot " << slot;
}

}  // namespace

namespace {

// The pool of the stand-in decoder, opened by initDecoder.
class DecoderPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        // The environment is settled before initDecoder runs. ZENDRO_DECODER_FAULT is deliberately
        // not cleared here, because one test sets it and then calls SetUp again.
        setenv("ZENDRO_PARAMS", "/nonexistent", 1);
        unsetenv("ZENDRO_DECODER_SLOTS");
        unsetenv("ZENDRO_DECODER_SLOT_BYTES");
        unsetenv("ZENDRO_DECODER_DUMP");
        CapturedOutput stdoutCapture;
        player.decoder.handle = initDecoder(true, true, 50);
        // Ending the capture before the ASSERT keeps a failure message from being swallowed with
        // the captured output.
        stdoutCapture.finish();
        ASSERT_NE(player.decoder.handle, nullptr);
        // Kept apart from dmaBase, which one test moves.
        decoderBase = player.decoder.dmaBase;
        // Drops the calls made while opening, so a test's trace starts with its own.
        ruaClearTrace();
    }

    // May run twice in one test: clearing the handle and checking it for null keeps a device from
    // being released a second time.
    void TearDown() override
    {
        unsetenv("ZENDRO_DECODER_FAULT");
        if (player.decoder.handle)
            RUA_ReleaseDevice(player.decoder.handle);
        player.decoder.handle = nullptr;
    }

    // Address of the decoder's slot, wherever the player's table is thought to begin.
    uint8_t* slotAddress(int slot) { return decoderBase + slot * player.decoder.m_RUAPacketSize; }

    // Needs a pool with no slot in use. Afterwards, whatever freeSlots returns was freed by the
    // test or by reclaimDmaSlots. A failing ASSERT leaves only this helper, not the calling test.
    static void takeAllSlots()
    {
        for (int i = 0; i < 14; ++i)
            ASSERT_NE(acquireDmaSlot(0), nullptr);
        for (int i = 0; i < 2; ++i)
            ASSERT_NE(acquireDmaSlot(1), nullptr);
    }

    // The decoder holds the slot's buffer and hands it back unfed: it is listed as released.
    void holdAndRelease(int slot)
    {
        // Only the decoder is told here. The player's dmaSlotInUse flag is left alone, and
        // clearing it is the job the tests expect of reclaimDmaSlots.
        ASSERT_EQ(RUA_DECODER_ACQUIRE_DMABUFFER(player.decoder.handle, slotAddress(slot)), 0) << "slot " << slot;
        ASSERT_EQ(RUA_DECODER_RELEASE_DMABUFFER(player.decoder.handle, slotAddress(slot)), 0) << "slot " << slot;
    }

    // Indices count from the player's table and come out ascending, so releasing 2, 15, 5 still
    // compares equal to {2, 5, 15}.
    static std::vector<int> freeSlots()
    {
        std::vector<int> slots;
        for (int slot = 0; slot < player.decoder.m_RUAPacketCount; ++slot)
            if (player.decoder.dmaSlotInUse[slot].load() == 0)
                slots.push_back(slot);
        return slots;
    }

    uint8_t* decoderBase = nullptr;
};

TEST_F(DecoderPoolTest, ListedSlotsOfBothRangesComeBackTogether)
{
    takeAllSlots();
    for (int slot : {2, 15, 5})
        holdAndRelease(slot);
    EXPECT_TRUE(reclaimDmaSlots(player.decoder.handle));
    EXPECT_EQ(freeSlots(), std::vector<int>({2, 5, 15}));
    EXPECT_EQ(acquireDmaSlot(1), slotAddress(15)) << "the audio feeder finds the slot freed by the video feeder";
    EXPECT_EQ(acquireDmaSlot(0), slotAddress(2));
    // trylock gives 0 only if it obtains the mutex, so this shows reclaimDmaSlots left it
    // unlocked; the next line gives it back.
    EXPECT_EQ(pthread_mutex_trylock(&player.decoder.dmaSlotMutex), 0);
    pthread_mutex_unlock(&player.decoder.dmaSlotMutex);
}

TEST_F(DecoderPoolTest, SlotListedButNotInUseIsReportedAndTheOthersStillFreed)
{
    takeAllSlots();
    // Makes the table disagree with the decoder, which is about to list slot 3 as released.
    player.decoder.dmaSlotInUse[3].store(0);
    for (int slot : {3, 4})
        holdAndRelease(slot);
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_TRUE(reclaimDmaSlots(player.decoder.handle));
    std::string err = stderrCapture.finish();
    EXPECT_NE(err.find("Inconsistent (should be in use)\n"), std::string::npos) << err;
    EXPECT_EQ(freeSlots(), std::vector<int>({3, 4}));
}

TEST_F(DecoderPoolTest, AddressesThatAreNoSlotOfTheTableAreSkipped)
{
    takeAllSlots();
    for (int slot : {0, 1, 2})
        holdAndRelease(slot);
    // Seen through a table that begins one slot later, the decoder's slot 0
    // lies before it; seen through one a byte off, no address starts a slot.
    player.decoder.dmaBase = decoderBase + player.decoder.m_RUAPacketSize;
    // One slot fewer, so the shifted table still ends where the pool ends. Decoder slot 1 is now
    // index 0 and slot 2 index 1, while slot 0 would be index -1.
    player.decoder.m_RUAPacketCount = 15;
    CapturedOutput stderrCapture(STDERR_FILENO);
    EXPECT_TRUE(reclaimDmaSlots(player.decoder.handle));
    std::string err = stderrCapture.finish();
    EXPECT_NE(err.find("is not a DMA slot; skipped."), std::string::npos) << err;
    EXPECT_EQ(freeSlots(), std::vector<int>({0, 1})) << "the decoder's slots 1 and 2";

    player.decoder.dmaBase = decoderBase + 1;
    // Slot 5 now lies 5 * m_RUAPacketSize - 1 bytes past the table's start, which is no multiple
    // of the slot size.
    holdAndRelease(5);
    stderrCapture.start();
    // True is expected although no slot gets freed: a skipped address still counts as something
    // listed.
    EXPECT_TRUE(reclaimDmaSlots(player.decoder.handle));
    err = stderrCapture.finish();
    EXPECT_NE(err.find("is not a DMA slot; skipped."), std::string::npos) << err;
    EXPECT_EQ(freeSlots(), std::vector<int>({0, 1}));
}

TEST_F(DecoderPoolTest, ReleaseDuringTheWaitEndsIt)
{
    takeAllSlots();
    std::atomic<bool> reclaimed{false};
    int64_t start = gettimeusec();
    std::thread feeder([&] { reclaimed = reclaimDmaSlots(player.decoder.handle); });
    // Gives the feeder 0.3 s to find the list empty and begin waiting. With an earlier release the
    // first query could succeed, and the trace would show no WAIT.
    usleep(300000);
    holdAndRelease(7);
    feeder.join();
    int64_t elapsed = gettimeusec() - start;
    EXPECT_TRUE(reclaimed);
    // Three seconds is below the five after which a call with nothing listed gives up, so passing
    // means the event woke it.
    EXPECT_LT(elapsed, 3000000) << "the release event ends the wait";
    EXPECT_EQ(freeSlots(), std::vector<int>({7}));

    std::vector<RuaCall> trace = ruaTrace();
    int waits = 0;
    for (const RuaCall& call : trace) {
        if (call.operation != "WAIT")
            continue;
        ++waits;
        EXPECT_EQ(call.set, 512u);
        EXPECT_EQ(call.id, 10000000u);
    }
    // Without this count the loop above would also pass on a trace with no waits.
    EXPECT_GE(waits, 1);
}

TEST_F(DecoderPoolTest, NothingListedForFiveSecondsIsALock)
{
    // The fixture has already opened a decoder without the fault, so it is closed and reopened.
    // The variable is set after TearDown, which unsets it, and before SetUp, which opens the new
    // decoder.
    TearDown();
    setenv("ZENDRO_DECODER_FAULT", "norelease", 1);
    SetUp();
    takeAllSlots();
    holdAndRelease(4);  // handed back, but this decoder never lists anything
    int64_t start = gettimeusec();
    EXPECT_FALSE(reclaimDmaSlots(player.decoder.handle));
    int64_t elapsed = gettimeusec() - start;
    EXPECT_GT(elapsed, 5000000);
    EXPECT_LT(elapsed, 20000000);
    EXPECT_EQ(pthread_mutex_trylock(&player.decoder.dmaSlotMutex), 0) << "the mutex is left unlocked";
    pthread_mutex_unlock(&player.decoder.dmaSlotMutex);

    // Query, wait, query, wait, ...: the list is asked for again after every wait.
    std::vector<std::string> calls;
    for (const RuaCall& call : ruaTrace()) {
        if (call.operation == "KERNEL_GET_PROPERTY")
            calls.push_back("KERNEL " + std::to_string(call.set) + " [" + std::to_string(call.size) + "]");
        else if (call.operation == "WAIT")
            calls.push_back("WAIT " + std::to_string(call.set) + " " + std::to_string(call.id));
    }
    ASSERT_GE(calls.size(), 10u);
    // Even entries are queries and odd ones waits, so an even total means the last entry is a
    // wait.
    for (size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], i % 2 ? "WAIT 512 10000000" : "KERNEL 13877 [84]") << "call " << i;
    EXPECT_EQ(calls.size() % 2, 0u) << "the call ends after a wait";
    // Slot 4 was released but not listed, so it stays marked in use.
    EXPECT_EQ(freeSlots(), std::vector<int>());
}

// Two feeders share the pool: a slot is never handed out twice, and every
// slot comes back through the released list. A feeder waiting in
// reclaimDmaSlots relies on the other one to keep releasing, so neither leaves
// while the other waits there.
TEST_F(DecoderPoolTest, TwoFeedersCycleTheirSlotsConcurrently)
{
    const int ROUNDS = 3000;
    std::atomic<int> rounds[2] = {{0}, {0}};
    std::atomic<bool> reclaiming[2] = {{false}, {false}};
    std::atomic<int> failures[2] = {{0}, {0}};
    // A feeder may go only when both have done their rounds and the other is not reclaiming.
    auto mayLeave = [&](int other) { return rounds[0] >= ROUNDS && rounds[1] >= ROUNDS && !reclaiming[other]; };
    // The argument is both the stream number and the index into the shared arrays: 0 uses slots 0
    // to 13, 1 uses 14 and 15.
    auto feeder = [&](int me) {
        int other = 1 - me, first = me == 0 ? 0 : 14, last = me == 0 ? 13 : 15;
        while (!mayLeave(other)) {
            uint8_t* slot = acquireDmaSlot(me);
            if (!slot) {
                // Raised before mayLeave is checked again. The other feeder either sees the flag
                // and keeps releasing, or has already decided to go, in which case the check below
                // skips a wait that nobody would end.
                reclaiming[me] = true;
                if (!mayLeave(other) && !reclaimDmaSlots(player.decoder.handle))
                    ++failures[me];
                reclaiming[me] = false;
                // The reclaimed slots may belong to the other feeder's range, so the acquire is
                // simply tried again.
                continue;
            }
            long index = (slot - player.decoder.dmaBase) / player.decoder.m_RUAPacketSize;
            if (index < first || index > last)
                ++failures[me];
            if (RUA_DECODER_ACQUIRE_DMABUFFER(player.decoder.handle, slot) != 0)
                ++failures[me];
            slot[0] = uint8_t(me);
            // The in-use flag stays set here; the slot becomes available again once either feeder
            // reclaims it.
            RUA_DECODER_RELEASE_DMABUFFER(player.decoder.handle, slot);
            ++rounds[me];
        }
    };
    std::thread video(feeder, 0);
    std::thread audio(feeder, 1);
    video.join();
    audio.join();
    EXPECT_EQ(failures[0].load(), 0);
    EXPECT_EQ(failures[1].load(), 0);
    // Slots released last may still be marked in use after the joins. If one were lost,
    // reclaimDmaSlots would return false after its wait, ending the loop and failing the count
    // below.
    while (freeSlots().size() < 16 && reclaimDmaSlots(player.decoder.handle)) {
    }
    EXPECT_EQ(freeSlots().size(), 16u);
}

}  // namespace
