// End of prebuffering, decided by the input thread after every chunk.
//
// Nothing drains the rings before the switch to playing, so a write that does
// not fit would block the input thread for good and its silence checks with
// it: prebuffering ends while a whole chunk still fits, and after a bounded
// time whatever the targets say. That time counts from the sync point: before
// it nothing is buffered, and a long GOP may keep the sync a GOP away.
#include "Prebuffering.h"

#include <syslog.h>

#include <cstdio>

#include "AudioGate.h"
#include "JitterMeter.h"
#include "LatencyController.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "Rtcp.h"
#include "libcommon.h"

namespace {

// Longest prebuffering: the largest latency target plus time for the audio.
const int64_t PREBUFFER_LIMIT_USEC = 5000000;
// The audio starts the decoder's clock: beyond its target it must last until
// the next audio packet arrives (a packet holds up to 100 ms of sound), or
// the first seconds underflow. Whatever is started beyond the target, the
// controller later drops as audio frames, each costing a picture.
const int32_t AUDIO_START_FRAMES = 2;
// Room kept free in each ring: one chunk with a block header per unit.
const int RING_HEADROOM_BYTES = 262144;

// Whether the stream's own clock (the SCR of the newest pack) has passed the
// first picture's time by what a decoder needs between a picture's arrival
// and its time, and the network's jitter. The display starts on that
// picture's time and then runs on the box's clock: started ahead of the
// stream's clock, it runs ahead of everything the encoder sends after, which
// its multiplexer schedules for that clock. The audio and video buffered do
// not show it: a multiplexer sends its first packets early (its preload) and
// the next ones late, at the start of a file or after an encoder restart. A
// stream without packs gives no such clock, and an SCR further behind than
// the largest latency the player holds is none the stream is sent by (a
// multiplexer that overran its rate).
bool streamClockPassedStart()
{
    int64_t scr = 0;
    if (!latestPackClock(&scr))
        return true;
    int64_t ahead = (scr - player.shared.syncPTS) & (PROGRAM_STREAM_RANGE - 1);
    if (ahead >= PROGRAM_STREAM_RANGE / 2)
        ahead -= PROGRAM_STREAM_RANGE;
    double aheadUsec = double(ahead) * 1000000 / CLOCK_HZ;
    double frames = DECODING_MARGIN + player.latency.jitterFrames;
    return aheadUsec < -double(MAX_LATENCY_USEC) || aheadUsec >= frames * latencyFramePeriod();
}

PrebufferOutcome startWith(const char* why)
{
    if (player.shared.pictureCount == 0) {
        logTo(stdout, LOG_INFO, "Prebuffering ended (%s) without a picture, bailing out", why);
        return PREBUFFER_FAILED;
    }
    logSplit(stdout, LOG_INFO,
             logText("Prebuffering ended (%s): starting with %d picture(s), video target %d\n", why,
                     player.shared.pictureCount, player.latency.videoLatency),
             logText("Prebuffering ended (%s) with %d picture(s)", why, player.shared.pictureCount));
    return PREBUFFER_DONE;
}

}  // namespace

bool ringNearlyFull(CircularBuffer* ring)
{
    return ring->getDataInBuffer() > ring->getBufferSize() - RING_HEADROOM_BYTES;
}

PrebufferOutcome prebufferOutcome()
{
    if (!player.shared.streamSynced)
        return PREBUFFER_WAIT;
    int64_t now = gettimeusec();
    if (player.prebuffer.start == 0)
        player.prebuffer.start = now;
    bool gateOpen = updateAudioGate();
    bool audioOn = gateOpen && player.audio.present;
    bool audioReady = !audioOn || player.audio.framePosition > player.latency.audioLatency + AUDIO_START_FRAMES;
    // Audio held back until its place on the timeline was known has had its
    // timestamps taken but no frame parsed yet: it is on its way.
    bool audioComing = gateOpen && !player.audio.present && !player.demux.firstAudioPTS;
    if (player.shared.pictureCount > player.latency.videoLatency && audioReady && !audioComing &&
        !audioTimelinePending() && streamClockPassedStart()) {
        if (!audioOn)
            puts(player.audio.present ? "Video ready, audio cannot start: playing video alone"
                                     : "No audio in the stream: playing video alone");
        return PREBUFFER_DONE;
    }
    if (ringNearlyFull(player.shared.videoBuffer) || ringNearlyFull(player.shared.audioBuffer))
        return startWith("buffers full");
    if (now - player.prebuffer.start > PREBUFFER_LIMIT_USEC)
        return startWith("time limit of 5 s");
    return PREBUFFER_WAIT;
}
