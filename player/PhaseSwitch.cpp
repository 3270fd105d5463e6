// The switches between the player's phases, in the order they need: the
// analysis asks for prebuffering when it is complete, prebuffering for
// playing when its targets are reached. Input thread.
#include "PhaseSwitch.h"

#include <syslog.h>

#include <cstdio>

#include "DecoderInit.h"
#include "ExitCode.h"
#include "HttpConnection.h"
#include "InputThread.h"
#include "JitterMeter.h"
#include "Lifecycle.h"
#include "OSD.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

// Bytes. A zero bit rate makes fillLimit's sum 0, so the ring gets its floor instead of a limit of
// nothing.
const int32_t VIDEO_FILL_FLOOR = 65536;
const int32_t AUDIO_FILL_FLOOR = 16384;

void setFillLimits()
{
    int32_t videoLimit = fillLimit(player.analysis.videoBitRate, player.latency.videoLatency, VIDEO_FILL_FLOOR);
    printf("Setting max %d bytes fill for video\n", videoLimit);
    player.shared.videoBuffer->setMaxFill(videoLimit);
    int32_t audioLimit = fillLimit(player.audio.bitRate, player.latency.audioLatency, AUDIO_FILL_FLOOR);
    printf("Setting max %d bytes fill for audio\n", audioLimit);
    player.shared.audioBuffer->setMaxFill(audioLimit);
}

}  // namespace

// At 4000000 bit/s and a latency of 10 frames the burst is 500000 * 200 / 1000 = 100000 bytes and
// the frames are 4000000 * 10 / 200 = 200000, so the limit is 300000 unless the floor is higher.
int32_t fillLimit(int64_t bitRate, int32_t latency, int32_t floor)
{
    uint64_t rate = uint64_t(bitRate);
    uint64_t burst = (rate >> 3) * FILL_BURST_MSEC / 1000;
    uint64_t frames = rate * uint64_t(int64_t(latency)) / FILL_FRAME_DIVISOR;
    // A sum with bit 31 set turns negative here and so ends at the floor.
    int32_t limit = int32_t(uint32_t(burst) + uint32_t(frames));
    return limit < floor ? floor : limit;
}

void startPrebuffering()
{
    player.shared.phase = PHASE_PREBUFFERING;
    reportJitterSource();
    if (player.config.verbose)
        printf("Measured ethernet jitter is %lldus\n", (long long)player.jitter.ethernetJitter);
}

void switchToPlaying(InputThreadLocals& locals)
{
    puts("barrier(BARRIER_SWITCHED)");
    barrier(BARRIER_SWITCHED);
    puts("barriers complete");
    player.decoder.handle = initDecoder(player.config.modePAL, player.config.outputTV, player.config.decoderVolume);
    // Without a decoder the gates stay shut and the phase stays as it was. The result is stored
    // before setRunning(0) announces the stop.
    if (!player.decoder.handle) {
        syslog(LOG_ERR, "Failed to initialize RUA");
        locals.threadResult = failedThread(EXIT_DECODER_UNUSABLE);
        setRunning(0);
        return;
    }
    requestGenlock();
    puts("Prebuffering done");
    puts("We are GO!");
    printf("%d/%d\n", player.shared.videoBuffer->getDataInBuffer(), player.shared.videoBuffer->getBufferSize());
    if (!player.audio.present) {
        status(player.config.statusId, "Audio", "no");
        status(player.config.statusId, "AudioFormat", "");
    }
    // The limits are in place before the gates open, so no feeder starts on a ring that still
    // lacks its own.
    setFillLimits();
    // Only for a connection that is still open. It carries video and audio together, hence the sum
    // of both rates.
    if (!player.config.multicastMode && player.http.socket >= 0)
        batchReceives(player.http.socket, player.analysis.videoBitRate + player.audio.bitRate);
    openGate(&player.shared.videoGoMutex, &player.shared.videoGoCond, &player.shared.videoGo);
    openGate(&player.shared.audioGoMutex, &player.shared.audioGoCond, &player.shared.audioGo);
    // Comes last: once the input thread sees PHASE_PLAYING, the decoder handle, the fill limits
    // and both gates are done.
    player.shared.phase = PHASE_PLAYING;
}
