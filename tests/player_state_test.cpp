// The player record's initial values.
#include <gtest/gtest.h>

#include "PlayerState.h"

TEST(PlayerStateTest, InitialValuesBeforeMain)
{
    EXPECT_TRUE(player.modePAL);
    EXPECT_TRUE(player.outputTV);
    EXPECT_EQ(player.serverPort, 80);
    EXPECT_EQ(player.reportInterval, 30000);
    EXPECT_EQ(player.decoderVolume, 50);
    EXPECT_EQ(player.internalJitter, 2);
    EXPECT_EQ(player.latencyUpdateInterval, 2000000);
    EXPECT_EQ(player.playerPhase, PHASE_ANALYSING);
    EXPECT_EQ(player.httpSocket, -1);
    EXPECT_EQ(player.videoSocket, -1);
    EXPECT_EQ(player.audioSocket, -1);
    EXPECT_EQ(player.lastPicturePTS, -1);
    EXPECT_EQ(player.videoBuffer->getBufferSize(), 2097152);
    EXPECT_EQ(player.audioBuffer->getBufferSize(), 524288);
}
