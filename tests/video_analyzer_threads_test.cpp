// The picture-size history is shifted by the analyzer on the input thread
// while the video feeder adds to its newest entry: no addition may be lost.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BlockCollector.h"
#include "PlayerState.h"
#include "StreamBuilder.h"
#include "VideoAnalyzer.h"
#include "libcommon.h"

TEST(VideoAnalyzerThreadsTest, ShiftAndFeederAdditionAreSerialised)
{
    resetPlayerState();
    setRunning(1);
    player.playerPhase = PHASE_PREBUFFERING;
    player.streamSynced = true;
    BlockCollector collector(player.videoBuffer);

    const int additions = 20000;
    std::atomic<bool> go{false};
    std::thread feeder([&] {
        while (!go) {
        }
        for (int i = 0; i < additions; ++i) {
            pthread_mutex_lock(&player.pictureSizesMutex);
            player.pictureSizes[0] += 1;
            pthread_mutex_unlock(&player.pictureSizesMutex);
        }
    });
    Bytes picture = pictureHeader(0, 1);
    go = true;
    // Fewer shifts than entries, so that nothing falls off the end.
    for (int i = 0; i < PICTURE_SIZE_HISTORY - 1; ++i) {
        player.videoPTS += 3600;
        Bytes unit = picture;
        handleVideoUnit(unit.data(), uint16_t(unit.size()));
    }
    feeder.join();
    collector.finish();

    int total = 0;
    for (int size : player.pictureSizes)
        total += size;
    EXPECT_EQ(total, additions);
    EXPECT_EQ(player.pictureCount, PICTURE_SIZE_HISTORY - 1);
}
