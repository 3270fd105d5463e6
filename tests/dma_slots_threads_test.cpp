// DMA slot pool: the fixed ranges, and reclaiming slots from the stand-in
// decoder's released list.
#include <gtest/gtest.h>

#include <vector>

#include "DmaSlots.h"
#include "PlayerState.h"

namespace {

class SlotTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        area.assign(16 * 4096, 0);
        player.dmaBase = area.data();
        player.m_RUAPacketSize = 4096;
        player.m_RUAPacketCount = 16;
        player.dmaSlotInUse = new std::atomic<uint8_t>[16];
        for (int i = 0; i < 16; ++i)
            player.dmaSlotInUse[i].store(0);
    }

    uint8_t* slotAddress(int slot) { return area.data() + slot * 4096; }

    std::vector<uint8_t> area;
};

TEST_F(SlotTableTest, EachStreamTakesOnlyItsOwnRangeInAscendingOrder)
{
    for (int slot = 0; slot <= 13; ++slot)
        ASSERT_EQ(acquireDmaSlot(0), slotAddress(slot));
    EXPECT_EQ(acquireDmaSlot(0), nullptr) << "video never takes the audio slots";
    EXPECT_EQ(player.dmaSlotInUse[14].load(), 0);

    EXPECT_EQ(acquireDmaSlot(1), slotAddress(14));
    EXPECT_EQ(acquireDmaSlot(7), slotAddress(15)) << "any stream but 0 is audio";
    EXPECT_EQ(acquireDmaSlot(1), nullptr);

    player.dmaSlotInUse[9].store(0);
    player.dmaSlotInUse[3].store(0);
    EXPECT_EQ(acquireDmaSlot(0), slotAddress(3));
    EXPECT_EQ(acquireDmaSlot(0), slotAddress(9));
    for (int slot = 0; slot < 16; ++slot)
        EXPECT_EQ(player.dmaSlotInUse[slot].load(), 1) << "slot " << slot;
}

}  // namespace
