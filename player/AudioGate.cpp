// The audio gate, run by the input thread on every chunk and before every
// audio payload reaches the audio parser.
//
// With the audio on, the decoder's clock follows it: audio seconds ahead of
// the video would make every picture late, audio seconds behind would hold
// the start until that much video is buffered, and an audio track that ended
// would hold it for ever. Such audio is left out instead. Audio that waits
// for its place on the video's timeline (RTCP) is held back without a word.
#include "AudioGate.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Mpeg.h"
#include "PlayerState.h"
#include "Rtcp.h"
#include "VideoAnalyzer.h"

namespace {

// How far the audio clock may be from the video's, in 90 kHz ticks. Behind is
// the usual side: encoders send the video ahead of the audio by their video
// buffering delay, well under a second.
const int64_t AUDIO_BEHIND_LIMIT = CLOCK_HZ;
const int64_t AUDIO_AHEAD_LIMIT = CLOCK_HZ / 2;
// Audio comes back only within three quarters of the limits, so that a clock
// near an edge does not switch it on and off.
const int64_t RETURN_BEHIND_LIMIT = AUDIO_BEHIND_LIMIT * 3 / 4;
const int64_t RETURN_AHEAD_LIMIT = AUDIO_AHEAD_LIMIT * 3 / 4;

bool linedUp(int64_t offset, int64_t behind, int64_t ahead)
{
    return offset >= -behind && offset <= ahead;
}

void leaveAudioOut(int64_t offset)
{
    const char* side = offset < 0 ? "behind" : "ahead of";
    const char* why = offset < 0 ? "the audio ended or has another timestamp base" : "another timestamp base";
    double seconds = double(llabs(offset)) / CLOCK_HZ;
    logSplit(stdout, LOG_INFO,
             logText("Audio clock %.1f s %s the video's (%s): playing video alone\n", seconds, side, why),
             logText("Audio clock %.1f s %s the video's: playing video alone", seconds, side));
    player.audio.suspended = true;
    player.latency.adjustAudio = 0;
}

void takeAudioBack()
{
    logTo(stdout, LOG_INFO, "Audio clock lines up with the video's again: playing audio");
    player.audio.suspended = false;
    // Bytes held from before the gap would join the next frame.
    player.audio.fill = 0;
}

// The video's clock: its latest timestamp, or where its newest picture
// stands when the sender stamps only some pictures (several small ones to a
// packet), whichever is later.
int64_t videoClock()
{
    if (!player.analysis.videoPositionKnown || player.analysis.frameRate <= 0)
        return player.demux.videoPTS;
    return std::max(player.demux.videoPTS, streamTimeAt(player.shared.pictureCount));
}

}  // namespace

bool audioClockNearVideo()
{
    return linedUp(player.demux.audioPTS - videoClock(), AUDIO_BEHIND_LIMIT, AUDIO_AHEAD_LIMIT);
}

int64_t startingLap(bool video, int64_t raw, int64_t range)
{
    if (video ? player.demux.firstAudioPTS : player.demux.firstVideoPTS)
        return 0;
    int64_t other = video ? player.demux.audioPTS : videoClock();
    int64_t toOther = other - raw + range / 2;
    int64_t laps = toOther >= 0 ? toOther / range : -((range - 1 - toOther) / range);
    int64_t offset = video ? other - (raw + laps * range) : raw + laps * range - other;
    return laps != 0 && linedUp(offset, AUDIO_BEHIND_LIMIT, AUDIO_AHEAD_LIMIT) ? laps * range : 0;
}

bool updateAudioGate()
{
    if (audioTimelinePending())
        return false;
    if (!player.audio.present || player.demux.firstAudioPTS || player.demux.firstVideoPTS)
        return !player.audio.suspended;
    int64_t offset = player.demux.audioPTS - videoClock();
    if (!player.audio.suspended && !linedUp(offset, AUDIO_BEHIND_LIMIT, AUDIO_AHEAD_LIMIT))
        leaveAudioOut(offset);
    else if (player.audio.suspended && linedUp(offset, RETURN_BEHIND_LIMIT, RETURN_AHEAD_LIMIT))
        takeAudioBack();
    return !player.audio.suspended;
}
