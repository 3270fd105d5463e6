// The player record's initial values and the player's standard-error lines.
#include <gtest/gtest.h>
#include <syslog.h>

#include "CapturedOutput.h"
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

// Syslog copies its lines to standard error (LOG_PERROR): the source prefix
// goes before the standard-error text only, the syslog text follows as it
// stands.
TEST(PlayerStateTest, SplitErrorLinePrefixesTheStandardErrorTextOnly)
{
    openlog("zendro-test", LOG_PERROR, LOG_USER);
    CapturedOutput stderrCapture(STDERR_FILENO);
    logFromPlayerSplit(LOG_ERR, "freeListedSlots", 64, logText("Inconsistent (should be in use)\n"),
                       logText("DMA Slot inconsistancy. Slot %d should be in use but is not.", 3));
    std::string err = stderrCapture.finish();
    closelog();
    EXPECT_EQ(err,
              "main[freeListedSlots()]:64> Inconsistent (should be in use)\n"
              "zendro-test: DMA Slot inconsistancy. Slot 3 should be in use but is not.\n");
}
