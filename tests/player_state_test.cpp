// The player record's initial values.
#include <gtest/gtest.h>

#include "PlayerState.h"

TEST(PlayerStateTest, InitialValuesBeforeMain)
{
    EXPECT_TRUE(player.config.modePAL);
    EXPECT_TRUE(player.config.outputTV);
    EXPECT_EQ(player.config.serverPort, 80);
    EXPECT_EQ(player.config.reportInterval, 30000);
    EXPECT_EQ(player.config.decoderVolume, 50);
    EXPECT_EQ(player.latency.internalJitter, 2);
    EXPECT_EQ(player.latency.updateInterval, 2000000);
    EXPECT_EQ(player.shared.phase, PHASE_ANALYSING);
    EXPECT_EQ(player.http.socket, -1);
    EXPECT_EQ(player.rtp.videoSocket, -1);
    EXPECT_EQ(player.rtp.audioSocket, -1);
    EXPECT_EQ(player.analysis.lastPicturePTS, -1);
    EXPECT_EQ(player.shared.videoBuffer->getBufferSize(), 2097152);
    EXPECT_EQ(player.shared.audioBuffer->getBufferSize(), 524288);
}
