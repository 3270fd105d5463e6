// Latency controller, run by the input thread while prebuffering and playing:
// sets the targets, samples the latency held and asks the parsers to steer
// it.
//
// A sample is the number of pictures between arrival and display: written to
// the video ring but neither shown nor dropped by the decoder yet.
//
// With audio playing, the audio drives the decoder's clock. The pictures held
// are then the stream's own video lead (how many pictures arrive ahead of the
// audio of the same time: the encoder's video buffering delay, which no
// adjustment changes) plus how far the newest audio is ahead of the picture
// on display (which dropping or repeating audio frames changes). The
// controller steers the latter, so that the audio covers its target and the
// video its own; without audio it moves the video clock.
#include "LatencyController.h"

#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>

#include "DecoderInit.h"
#include "Mpeg.h"
#include "PlayerState.h"

enum : int64_t { LATER_UPDATE_INTERVAL_USEC = 30000000, MAX_LATENCY_USEC = 2000000 };
enum { EVALUATION_FRAMES = 100, MAX_RAISING_DROPS = 10, DROP_EVENTS_BEFORE_RAISE = 2, LOWERING_STEP_DROPS = 2 };
// A step of the audio lead drops or repeats as many audio frames as bring it
// to its target at once (a stream whose audio came late at the start leaves
// far more than the target behind, and one frame per evaluation would take
// minutes), at most this many.
enum { MAX_AUDIO_FRAMES_PER_STEP = 25 };
// A step whose effect the next window does not show at least half of is not
// repeated for this many evaluations: the decoder's clock does not follow the
// audio frames dropped or repeated, and more would only starve it or cost
// pictures for nothing.
enum { AUDIO_HOLD_EVALUATIONS = 8 };
// The windows start again this long after a step of the audio: the frames it
// drops or repeats reach the decoder's clock only after the audio lead, and
// the pictures the clock then moves past are the step's own.
enum : int64_t { STEP_SETTLE_USEC = 1000000 };
static const double LEAD_FOLLOW_SHARE = 0.5;
// A stream whose sequence header names no frame rate is timed as 25 frames per second.
static const double FALLBACK_FRAME_PERIOD_USEC = 40000;
// Share of a ring that prebuffered data may fill; the rest takes bursts.
static const double USABLE_RING_SHARE = 0.75;
// Half the dead band around the target, in frames. One video step moves the
// pictures held by a whole frame; one audio frame moves the audio by 0.6 of a
// PAL frame, and its mean over a window varies by about half a frame.
static const double VIDEO_STEER_MARGIN = 0.5;
static const double AUDIO_STEER_MARGIN = 0.75;
// Once the steered value has been inside its dead band, it is held there: a
// step costs a repeated or dropped picture, so only a departure of this many
// frames is steered back.
static const double SETTLED_MARGIN = 1.5;
// Each evaluation window moves the estimate of the lead by this share.
static const double LEAD_SMOOTHING = 0.25;
// What a decoder needs between a picture's arrival and its time, in frames:
// a refresh to decode it and half a refresh of the display's tolerance.
static const double DECODING_MARGIN = 1.5;
// What the decoder's audio needs ahead of its clock, in frames: the next
// frame in before the one playing ends.
static const double AUDIO_MARGIN = 1;
// How far the audio lead may fall short of the measured cover before it is
// raised however settled: about the noise of a window's mean.
static const double COVER_TOLERANCE = 0.25;

double latencyFramePeriod()
{
    return player.framePeriod > 0 ? player.framePeriod : FALLBACK_FRAME_PERIOD_USEC;
}

// A target rises at once (the jitter grew: waiting would cost drops) and
// comes down at most one frame per computation.
template <typename Frames>
static Frames stepToward(Frames value, Frames target)
{
    return value < target ? target : std::max<Frames>(value - 1, target);
}

// Frames whose bytes at the peak bit rate fit the usable part of a ring of
// `bytes` next to the 200 ms the fill limit adds (the fill limit's measure:
// bitRate x frames / 200 bytes).
static int32_t ringRoomFrames(int64_t bitRate, int bytes)
{
    if (bitRate <= 0)
        return INT32_MAX;
    double room = bytes * USABLE_RING_SHARE - double(bitRate) / 8 * 0.2;
    return room > 0 ? int32_t(room * 200 / double(bitRate)) : 0;
}

static int32_t capped(int32_t target, int32_t limit)
{
    if (target <= limit)
        return target;
    printf("Latency target of %d frame(s) capped to %d frame(s)\n", target, limit);
    return limit;
}

static void computeLatencyTargets(int64_t now)
{
    double period = latencyFramePeriod();
    int32_t maxFrames = int32_t(MAX_LATENCY_USEC / period);
    float maxEthernetDiff = float(double(player.ethernetJitter) / period);
    float etherDelay = float(maxEthernetDiff - 0.3);
    if (!(etherDelay >= 0))
        etherDelay = 0;
    if (etherDelay > float(maxFrames))
        etherDelay = float(maxFrames);
    if (player.verbose)
        printf("maxEthernetDiff:%f etherDelay:%f internalJitter:%d maxPTSDTSdiff:%d\n",
               double(player.ethernetJitter) * (1 / period), double(etherDelay), player.internalJitter,
               player.maxPTSDTSdiff);

    int32_t videoLimit = std::min(maxFrames, ringRoomFrames(player.videoBitRate, VIDEO_BUFFER_BYTES));
    int32_t audioLimit = std::min(maxFrames, ringRoomFrames(player.audioBitRate, AUDIO_BUFFER_BYTES));
    int32_t videoTarget =
        capped(int32_t(etherDelay + player.internalJitter + player.maxPTSDTSdiff + 0.5 + 1), videoLimit);
    int32_t audioTarget = capped(int32_t(etherDelay + player.internalJitter + 0.5 + 1), audioLimit);
    if (player.lastLatencyUpdate == 0) {
        player.videoLatency = videoTarget;
        player.audioLatency = audioTarget;
        for (int32_t& sample : player.latencySamples)
            sample = player.videoLatency;
    } else if (now - player.lastLatencyUpdate < player.latencyUpdateInterval) {
        // The jitter grew between two computations: the targets only rise,
        // and the cover keeps what its windows measured.
        player.videoLatency = std::max(player.videoLatency, videoTarget);
        player.audioLatency = std::max(player.audioLatency, audioTarget);
    } else {
        player.videoLatency = stepToward(player.videoLatency, videoTarget);
        player.audioLatency = stepToward(player.audioLatency, audioTarget);
        player.lateCover = stepToward(player.lateCover, player.lateCoverSinceTargets);
        player.lateCoverSinceTargets = -1;
        player.latencyUpdateInterval = LATER_UPDATE_INTERVAL_USEC;
    }
    if (player.verbose) {
        printf("\nMax VIDEO latency is: %d frame(s)\n", player.videoLatency);
        printf("Max AUDIO latency is: %d frame(s)\n", player.audioLatency);
    }
    player.lastLatencyUpdate = now;
    player.targetsJitter = player.ethernetJitter;
    player.jitterFrames = etherDelay;
}

static bool audioDrivesClock()
{
    return player.audioPresent && !player.audioSuspended;
}

static void clearAudioWindow()
{
    player.leadSum = 0;
    player.audioAheadSum = 0;
    player.audioSamples = 0;
}

static void clearDecodingWindow()
{
    player.decodingSlackLeast = INT32_MAX;
    player.audioAheadLeast = INT32_MAX;
}

// Once a step has reached the display, the windows measure afresh: what
// they then see is the lead the step left.
static void restartWindowsAfterStep(int64_t now)
{
    if (player.stepWindowsFrom == 0 || now < player.stepWindowsFrom)
        return;
    clearAudioWindow();
    clearDecodingWindow();
    player.stepWindowsFrom = 0;
}

void addLatencySample(int32_t displayed, int64_t now)
{
    player.latencySamples[player.latencyRingIndex] = player.pictureCount - displayed;
    player.latencyRingIndex = (player.latencyRingIndex + 1) % LATENCY_SAMPLES;
    int32_t completed = player.completedDecodingLeast;
    player.completedDecodingLeast = INT32_MAX;
    restartWindowsAfterStep(now);
    if (!audioDrivesClock() || !player.streamSynced)
        return;
    if (player.playerPhase == PHASE_PLAYING) {
        if (completed != INT32_MAX)
            player.decodingSlackLeast = std::min(player.decodingSlackLeast, completed - displayed);
        player.audioAheadLeast = std::min(player.audioAheadLeast, player.audioFramePosition - displayed);
    }
    player.leadSum += player.pictureCount - player.audioFramePosition;
    player.audioAheadSum += player.audioFramePosition - displayed;
    player.audioSamples += 1;
}

// Ends the window of audio samples: the lead estimate moves toward the
// window's mean (the lead is the stream's and changes slowly). False without
// samples; else `ahead` is the mean of how far the audio was ahead of the
// display, below 0 when the audio fell behind it.
static bool takeAudioWindow(double* ahead)
{
    bool sampled = player.audioSamples > 0;
    if (sampled) {
        double lead = double(player.leadSum) / player.audioSamples;
        player.videoLead = player.videoLeadKnown ? player.videoLead + (lead - player.videoLead) * LEAD_SMOOTHING : lead;
        player.videoLeadKnown = true;
        *ahead = double(player.audioAheadSum) / player.audioSamples;
    }
    clearAudioWindow();
    return sampled;
}

// Ends the window of decoding slacks, given how far the audio ran ahead of the
// display over it (when the audio window had samples). The audio has to run
// ahead by what brings the window's latest picture and latest audio in time: a
// multiplexer that sends a large picture after its decoding time, and the
// audio behind it (at a low bit rate, or with little delay), costs that much,
// one that sends them well ahead nothing. The cover rises at once and comes
// down a frame per computation of the targets. A window that follows a step of
// the audio counts only once it has started again after the step (the lead
// moved within it), and the first of playing not at all: an encoder's rate
// control overshoots in its first seconds, with pictures up to a second late.
static void takeDecodingWindow(bool sampled, double ahead)
{
    int32_t least = player.decodingSlackLeast;
    int32_t audioLeast = player.audioAheadLeast;
    clearDecodingWindow();
    if (!sampled || least == INT32_MAX || player.stepWindowsFrom != 0)
        return;
    double cover = ahead + std::max(DECODING_MARGIN - least, AUDIO_MARGIN - audioLeast);
    if (player.lateWindowsToSkip > 0) {
        player.lateWindowsToSkip--;
        player.startCover = cover;
        return;
    }
    player.lateCoverSinceTargets = std::max(player.lateCoverSinceTargets, cover);
    if (player.verbose)
        printf("The latest picture came %d frame(s) before its time, the audio %d: the audio is to run %.1f "
               "frame(s) ahead\n",
               least, audioLeast, cover);
    player.lateCover = std::max(player.lateCover, cover);
}

// How far the audio is to run ahead of the display: its own target, and at
// least what the pictures need, with the network's jitter on top (before
// the pictures were measured, what the video target needs beyond the lead).
static double audioAheadTarget()
{
    if (player.lateCover < 0)
        return std::max(double(player.audioLatency), player.videoLatency - player.videoLead);
    return std::max(double(player.audioLatency), player.lateCover + player.jitterFrames);
}

double latencyHeading()
{
    if (!audioDrivesClock() || !player.videoLeadKnown)
        return player.videoLatency;
    return player.videoLead + audioAheadTarget();
}

static int64_t sampleSum()
{
    int64_t sum = 0;
    for (int32_t sample : player.latencySamples)
        sum += sample;
    return sum;
}

static void requestAdjustment(int direction)
{
    if (audioDrivesClock())
        player.adjustAudio += direction;
    else
        player.adjustVideo += 2 * direction;
}

// One audio frame in frames of the video.
static double audioFrameInFrames()
{
    double ticks = player.audioFrameTicks > 0 ? player.audioFrameTicks : 0.6 * CLOCK_HZ / 25;
    return ticks * 1000000 / CLOCK_HZ / latencyFramePeriod();
}

// Audio frames to drop or repeat to bring the lead from ahead to target.
static int32_t audioFramesToTarget(double ahead, double target)
{
    int32_t frames = int32_t(std::abs(ahead - target) / audioFrameInFrames());
    return std::max(1, std::min(frames, int32_t(MAX_AUDIO_FRAMES_PER_STEP)));
}

// Whether the audio is held from a step in `direction` (1 raising, -1
// lowering): a step the lead did not follow holds further steps that way for
// a while. The other way stays open: an audio that runs dry is raised even
// while a lowering is held.
static bool audioStepHolds(double ahead, int direction)
{
    if (player.audioStepFrames != 0) {
        double expected = std::abs(player.audioStepFrames) * audioFrameInFrames();
        double moved = player.audioStepFrames < 0 ? player.audioStepAhead - ahead : ahead - player.audioStepAhead;
        if (moved < expected * LEAD_FOLLOW_SHARE) {
            printf("The audio lead did not follow the last step (%.1f -> %.1f frame(s)): holding it\n",
                   player.audioStepAhead, ahead);
            player.audioHoldEvaluations = AUDIO_HOLD_EVALUATIONS;
            player.audioHoldDirection = player.audioStepFrames < 0 ? -1 : 1;
        }
        player.audioStepFrames = 0;
    }
    if (player.audioHoldEvaluations == 0)
        return false;
    player.audioHoldEvaluations--;
    return player.audioHoldDirection == direction;
}

static void printAdjustment(const char* why)
{
    if (player.verbose)
        printf(">>> Adjusting due to %s: adjustAudio=%d adjustVideo=%d\n", why, player.adjustAudio,
               player.adjustVideo);
}

struct Steering {
    double steered;
    double target;
    double margin;
    bool audio;
    double lowerTo;  // a lowering's target: the target, or more (lowestAudioAhead)
};

// Repeats (frames > 0) or drops audio frames, and notes the step for the
// next window to check.
static void stepAudio(int32_t frames, double ahead, int64_t now)
{
    player.adjustAudio += frames;
    player.audioStepFrames = frames;
    player.audioStepAhead = ahead;
    player.stepWindowsFrom = now + STEP_SETTLE_USEC;
}

static void lowerLatency(const Steering& s, int64_t now)
{
    player.loweringStepDrops = LOWERING_STEP_DROPS;
    if (!s.audio) {
        requestAdjustment(-1);
        return;
    }
    int32_t frames = audioFramesToTarget(s.steered, s.lowerTo);
    stepAudio(-frames, s.steered, now);
    // The pictures the clock moves past are the step's own drops.
    player.loweringStepDrops += int32_t(frames * audioFrameInFrames());
}

// How far the audio may be lowered. Until the pictures have been measured,
// no further than the first window of playing says they need (that window
// may hold an encoder's first seconds, so it raises nothing), and not at
// all before it: the lead the audio started with may be what they need,
// and lowering it only to raise it again costs two pictures.
static double lowestAudioAhead()
{
    if (player.lateCover >= 0)
        return 0;
    if (player.startCover < 0)
        return HUGE_VAL;
    return player.startCover + player.jitterFrames;
}

// What the controller steers and its target, in frames: how far the audio
// runs ahead of the display, or without audio the pictures held.
static Steering steering(int64_t sampleSum)
{
    double ahead = 0;
    bool sampled = takeAudioWindow(&ahead);
    takeDecodingWindow(sampled, ahead);
    if (audioDrivesClock() && sampled) {
        double target = audioAheadTarget();
        return {ahead, target, AUDIO_STEER_MARGIN, true, std::max(target, lowestAudioAhead())};
    }
    double target = player.videoLatency;
    return {double(sampleSum) / LATENCY_SAMPLES, target, VIDEO_STEER_MARGIN, false, target};
}

bool evaluateLatency(int64_t now, int32_t dropped)
{
    int64_t sum = sampleSum();
    int32_t average = int32_t(sum / LATENCY_SAMPLES);
    if (player.verbose)
        printf("Average latency: %d    LastFramesDropped:%d    FramesDropped:%d\n", average, player.framesDropped,
               dropped);
    int32_t newDropCount = dropped - player.framesDropped;
    bool newDrops = newDropCount != 0;
    // A lowering step may cost the pictures it moves past: those drops are
    // the controller's own and do not count toward giving up.
    bool ownDrops = player.adjustedForLatency && newDropCount <= player.loweringStepDrops;
    if (newDrops && !player.adjustedForLatency)
        player.dropEvents += 1;

    Steering s = steering(sum);
    if (player.latencySettled)
        s.margin = std::max(s.margin, SETTLED_MARGIN);
    else if (s.steered >= s.target - s.margin && s.steered <= s.target + s.margin)
        player.latencySettled = true;
    // The dead band holds a lead that is short of the target's jitter
    // allowance, not one that drops pictures short of what they were
    // measured to need: that one costs a late picture at every large one.
    bool belowCover = s.audio && player.lateCover >= 0 && s.steered < player.lateCover - COVER_TOLERANCE &&
                      newDrops && !ownDrops;
    bool audioHeld = s.audio && audioStepHolds(s.steered, s.steered > s.target ? -1 : 1);
    // A source running ahead of the stream's clock (a recording from a web
    // server) keeps a ring at its fill limit, the input waiting for room: a
    // backlog that no steering drains.
    bool videoWaited = player.videoBuffer->takeWriterWaited();
    bool audioWaited = player.audioBuffer->takeWriterWaited();
    bool backlog = videoWaited || audioWaited;
    if (backlog && player.verbose)
        printf("The input waited for room in the %s ring\n", videoWaited ? "video" : "audio");
    bool tooHigh = s.steered > s.lowerTo + s.margin;
    if (tooHigh && !audioHeld && !backlog) {
        lowerLatency(s, now);
        printAdjustment("too high latency");
        player.adjustedForLatency = true;
        player.dropEvents = 0;
        if (newDrops && !ownDrops)
            player.dropsWhileRaising += 1;
    } else if (s.steered > s.target + s.margin) {
        player.adjustedForLatency = false;
    } else {
        if ((s.steered < s.target - s.margin || belowCover) && s.audio && !audioHeld) {
            stepAudio(audioFramesToTarget(s.steered, s.target), s.steered, now);
            printAdjustment("too low latency");
        } else if (s.steered < s.target - s.margin && !s.audio) {
            requestAdjustment(1);
            printAdjustment("too low latency");
        } else if (newDrops && !player.adjustedForLatency && player.dropEvents > DROP_EVENTS_BEFORE_RAISE &&
                   s.steered < s.target) {
            requestAdjustment(1);
            printAdjustment("frame drop");
            player.dropEvents = 0;
        }
        player.adjustedForLatency = false;
        player.dropsWhileRaising = 0;
    }
    if (player.verbose)
        printf("Steering %s %.1f toward %.1f frame(s); pictures held %.1f, latency heading for %.1f frame(s), the "
               "stream's video lead %.1f\n",
               audioDrivesClock() ? "the audio lead over the display" : "the pictures held", s.steered, s.target,
               double(sum) / LATENCY_SAMPLES, latencyHeading(), audioDrivesClock() ? player.videoLead : 0.0);
    fflush(stdout);

    bool result = true;
    if (player.dropsWhileRaising > MAX_RAISING_DROPS) {
        syslog(LOG_INFO, "Bailing out due to continues drop while trying to increase latency above minimum level");
        result = false;
    }
    player.framesDropped = dropped;
    player.lastAdjustCheck = now;
    return result;
}

bool updateLatency()
{
    int64_t now = gettimeusec();
    // The first analysis window is short: a larger jitter measured later
    // raises the targets as soon as it shows.
    bool jitterGrew = player.ethernetJitter > player.targetsJitter;
    if (player.lastLatencyUpdate == 0 || jitterGrew || now - player.lastLatencyUpdate >= player.latencyUpdateInterval)
        computeLatencyTargets(now);
    int32_t dropped = queryDecoderCounter(RUA_DISPLAY_PICTURES_DROPPED);
    addLatencySample(queryDecoderCounter(RUA_DISPLAY_PICTURES_SHOWN) + dropped, now);
    if (player.playerPhase != PHASE_PLAYING)
        return true;

    // The first call while playing starts the schedule: the ring and the
    // window still hold the samples of prebuffering.
    if (player.lastAdjustCheck == 0) {
        player.lastAdjustCheck = now;
        player.framesDropped = dropped;
        clearAudioWindow();
        return true;
    }
    if (double(now - player.lastAdjustCheck) < EVALUATION_FRAMES * latencyFramePeriod())
        return true;
    return evaluateLatency(now, dropped);
}
