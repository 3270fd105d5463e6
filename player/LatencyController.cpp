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
#include "PhaseSwitch.h"
#include "PlayerState.h"

enum : int64_t { LATER_UPDATE_INTERVAL_USEC = 30000000 };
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
// Settled, an audio lead short of the narrow band in this many windows in a
// row is raised, once its trend has sunk this far below where it settled
// (frames). A window's mean varies by a few tenths of a frame with the
// arrivals, and the first settled window is one such mean; a clock slower
// than the box's by 300 ppm takes the lead down by a tenth of a frame in
// half a minute.
enum { SHORT_WINDOWS_BEFORE_RAISE = 2 };
static const double SUNK_BEFORE_RAISE = 0.5;
// Each evaluation window moves the estimate of the lead by this share.
static const double LEAD_SMOOTHING = 0.25;
// What the decoder's audio needs ahead of its clock, in frames: the next
// frame in before the one playing ends.
static const double AUDIO_MARGIN = 1;
// How far the audio lead may fall short of the measured cover before it is
// raised however settled: about the noise of a window's mean.
static const double COVER_TOLERANCE = 0.25;

double latencyFramePeriod()
{
    return player.analysis.framePeriod > 0 ? player.analysis.framePeriod : FALLBACK_FRAME_PERIOD_USEC;
}

// A target rises at once (the jitter grew: waiting would cost drops) and
// comes down at most one frame per computation.
template <typename Frames>
static Frames stepToward(Frames value, Frames target)
{
    return value < target ? target : std::max<Frames>(value - 1, target);
}

// Frames whose bytes at the peak bit rate fit the usable part of a ring of
// `bytes` next to the burst the fill limit adds, in the fill limit's measure.
static int32_t ringRoomFrames(int64_t bitRate, int bytes)
{
    if (bitRate <= 0)
        return INT32_MAX;
    double room = bytes * USABLE_RING_SHARE - double(bitRate) / 8 * (FILL_BURST_MSEC / 1000.0);
    return room > 0 ? int32_t(room * FILL_FRAME_DIVISOR / double(bitRate)) : 0;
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
    float maxEthernetDiff = float(double(player.jitter.ethernetJitter) / period);
    // A third of a frame of jitter the decoder's own slack absorbs.
    float etherDelay = float(maxEthernetDiff - 0.3);
    if (!(etherDelay >= 0))
        etherDelay = 0;
    if (etherDelay > float(maxFrames))
        etherDelay = float(maxFrames);
    if (player.config.verbose)
        printf("maxEthernetDiff:%f etherDelay:%f internalJitter:%d maxPTSDTSdiff:%d\n",
               double(player.jitter.ethernetJitter) * (1 / period), double(etherDelay), player.latency.internalJitter,
               player.analysis.maxPTSDTSdiff);

    int32_t videoLimit = std::min(maxFrames, ringRoomFrames(player.analysis.videoBitRate, VIDEO_BUFFER_BYTES));
    int32_t audioLimit = std::min(maxFrames, ringRoomFrames(player.audio.bitRate, AUDIO_BUFFER_BYTES));
    // Each target: the network's delay and the encoder's own jitter in frames,
    // rounded to the nearest frame (+0.5), and one frame more for the picture
    // being decoded; the video's also covers the reordering.
    int32_t videoTarget = capped(
        int32_t(etherDelay + player.latency.internalJitter + player.analysis.maxPTSDTSdiff + 0.5 + 1), videoLimit);
    int32_t audioTarget = capped(int32_t(etherDelay + player.latency.internalJitter + 0.5 + 1), audioLimit);
    if (player.latency.lastUpdate == 0) {
        player.latency.videoLatency = videoTarget;
        player.latency.audioLatency = audioTarget;
        for (int32_t& sample : player.latency.samples)
            sample = player.latency.videoLatency;
    } else if (now - player.latency.lastUpdate < player.latency.updateInterval) {
        // The jitter grew between two computations: the targets only rise,
        // and the cover keeps what its windows measured.
        player.latency.videoLatency = std::max(player.latency.videoLatency, videoTarget);
        player.latency.audioLatency = std::max(player.latency.audioLatency, audioTarget);
    } else {
        player.latency.videoLatency = stepToward(player.latency.videoLatency, videoTarget);
        player.latency.audioLatency = stepToward(player.latency.audioLatency, audioTarget);
        player.latency.lateCover = stepToward(player.latency.lateCover, player.latency.lateCoverSinceTargets);
        player.latency.lateCoverSinceTargets = -1;
        player.latency.updateInterval = LATER_UPDATE_INTERVAL_USEC;
    }
    if (player.config.verbose) {
        printf("\nMax VIDEO latency is: %d frame(s)\n", player.latency.videoLatency);
        printf("Max AUDIO latency is: %d frame(s)\n", player.latency.audioLatency);
    }
    player.latency.lastUpdate = now;
    player.latency.targetsJitter = player.jitter.ethernetJitter;
    player.latency.jitterFrames = etherDelay;
}

static bool audioDrivesClock()
{
    return player.audio.present && !player.audio.suspended;
}

static void clearAudioWindow()
{
    player.latency.leadSum = 0;
    player.latency.audioAheadSum = 0;
    player.latency.audioSamples = 0;
}

static void clearDecodingWindow()
{
    player.latency.decodingSlackLeast = INT32_MAX;
    player.latency.audioAheadLeast = INT32_MAX;
}

// Once a step has reached the display, the windows measure afresh: what
// they then see is the lead the step left.
static void restartWindowsAfterStep(int64_t now)
{
    if (player.latency.stepWindowsFrom == 0 || now < player.latency.stepWindowsFrom)
        return;
    clearAudioWindow();
    clearDecodingWindow();
    player.latency.stepWindowsFrom = 0;
}

void addLatencySample(int32_t displayed, int64_t now)
{
    player.latency.samples[player.latency.ringIndex] = player.shared.pictureCount - displayed;
    player.latency.ringIndex = (player.latency.ringIndex + 1) % LATENCY_SAMPLES;
    int32_t completed = player.analysis.completedDecodingLeast;
    player.analysis.completedDecodingLeast = INT32_MAX;
    restartWindowsAfterStep(now);
    if (!audioDrivesClock() || !player.shared.streamSynced)
        return;
    if (player.shared.phase == PHASE_PLAYING) {
        if (completed != INT32_MAX)
            player.latency.decodingSlackLeast = std::min(player.latency.decodingSlackLeast, completed - displayed);
        player.latency.audioAheadLeast =
            std::min(player.latency.audioAheadLeast, player.audio.framePosition - displayed);
    }
    player.latency.leadSum += player.shared.pictureCount - player.audio.framePosition;
    player.latency.audioAheadSum += player.audio.framePosition - displayed;
    player.latency.audioSamples += 1;
}

// Ends the window of audio samples: the lead estimate moves toward the
// window's mean (the lead is the stream's and changes slowly). False without
// samples; else `ahead` is the mean of how far the audio was ahead of the
// display, below 0 when the audio fell behind it.
static bool takeAudioWindow(double* ahead)
{
    bool sampled = player.latency.audioSamples > 0;
    if (sampled) {
        double lead = double(player.latency.leadSum) / player.latency.audioSamples;
        player.latency.videoLead = player.latency.videoLeadKnown
                                       ? player.latency.videoLead + (lead - player.latency.videoLead) * LEAD_SMOOTHING
                                       : lead;
        player.latency.videoLeadKnown = true;
        *ahead = double(player.latency.audioAheadSum) / player.latency.audioSamples;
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
    int32_t least = player.latency.decodingSlackLeast;
    int32_t audioLeast = player.latency.audioAheadLeast;
    player.latency.audioRanLow = sampled && audioLeast != INT32_MAX && audioLeast <= AUDIO_MARGIN;
    clearDecodingWindow();
    if (!sampled || least == INT32_MAX || player.latency.stepWindowsFrom != 0)
        return;
    double cover = ahead + std::max(DECODING_MARGIN - least, AUDIO_MARGIN - audioLeast);
    if (player.latency.lateWindowsToSkip > 0) {
        player.latency.lateWindowsToSkip--;
        player.latency.startCover = cover;
        return;
    }
    player.latency.lateCoverSinceTargets = std::max(player.latency.lateCoverSinceTargets, cover);
    if (player.config.verbose)
        printf("The latest picture came %d frame(s) before its time, the audio %d: the audio is to run %.1f "
               "frame(s) ahead\n",
               least, audioLeast, cover);
    player.latency.lateCover = std::max(player.latency.lateCover, cover);
}

// How far the audio is to run ahead of the display: its own target, and at
// least what the pictures need, with the network's jitter on top (before
// the pictures were measured, what the video target needs beyond the lead).
static double audioAheadTarget()
{
    if (player.latency.lateCover < 0)
        return std::max(double(player.latency.audioLatency), player.latency.videoLatency - player.latency.videoLead);
    return std::max(double(player.latency.audioLatency), player.latency.lateCover + player.latency.jitterFrames);
}

double latencyHeading()
{
    if (!audioDrivesClock() || !player.latency.videoLeadKnown)
        return player.latency.videoLatency;
    return player.latency.videoLead + audioAheadTarget();
}

static int64_t sampleSum()
{
    int64_t sum = 0;
    for (int32_t sample : player.latency.samples)
        sum += sample;
    return sum;
}

// The video clock moves half a frame per unit of adjustVideo (the analysis
// shifts it a half frame per picture), so a step of one frame is two units;
// one unit of adjustAudio is one audio frame dropped or repeated.
static void requestAdjustment(int direction)
{
    if (audioDrivesClock())
        player.latency.adjustAudio += direction;
    else
        player.latency.adjustVideo += 2 * direction;
}

// One audio frame in frames of the video.
static double audioFrameInFrames()
{
    double ticks = player.audio.frameTicks > 0 ? player.audio.frameTicks : 0.6 * CLOCK_HZ / 25;
    return ticks * 1000000 / CLOCK_HZ / latencyFramePeriod();
}

// Audio frames to drop or repeat to bring the lead from ahead to target.
static int32_t audioFramesToTarget(double ahead, double target)
{
    int32_t frames = int32_t(std::abs(ahead - target) / audioFrameInFrames());
    return std::max(1, std::min(frames, int32_t(MAX_AUDIO_FRAMES_PER_STEP)));
}

// Whether the audio is held from a step in `direction` (1 raising, -1
// lowering), after checking the last step and counting down the hold: a step
// the lead did not follow holds further steps that way for a while. The other
// way stays open: an audio that runs dry is raised even while a lowering is
// held.
static bool updateAudioStepHold(double ahead, int direction)
{
    if (player.latency.audioStepFrames != 0) {
        double expected = std::abs(player.latency.audioStepFrames) * audioFrameInFrames();
        double moved = player.latency.audioStepFrames < 0 ? player.latency.audioStepAhead - ahead
                                                          : ahead - player.latency.audioStepAhead;
        if (moved < expected * LEAD_FOLLOW_SHARE) {
            printf("The audio lead did not follow the last step (%.1f -> %.1f frame(s)): holding it\n",
                   player.latency.audioStepAhead, ahead);
            player.latency.audioHoldEvaluations = AUDIO_HOLD_EVALUATIONS;
            player.latency.audioHoldDirection = player.latency.audioStepFrames < 0 ? -1 : 1;
            player.latency.settledAheadKnown = player.latency.settledAheadKnownBeforeStep;
            player.latency.settledAhead = player.latency.settledAheadBeforeStep;
        }
        player.latency.audioStepFrames = 0;
    }
    if (player.latency.audioHoldEvaluations == 0)
        return false;
    player.latency.audioHoldEvaluations--;
    return player.latency.audioHoldDirection == direction;
}

static void printAdjustment(const char* why)
{
    if (player.config.verbose)
        printf(">>> Adjusting due to %s: adjustAudio=%d adjustVideo=%d\n", why, player.latency.adjustAudio,
               player.latency.adjustVideo);
}

struct Steering {
    double steered;
    double target;
    double margin;
    bool audio;
    double lowerTo;  // a lowering's target: the target, or more (lowestAudioAhead)
};

// Repeats (frames > 0) or drops audio frames, and notes the step for the
// next window to check. A step takes the lead to its target at once, so the
// lead is held as settled from then on: a second step after the first, for
// what a window's noise leaves of it, would cost one more picture.
static void stepAudio(int32_t frames, double ahead, int64_t now)
{
    player.latency.settled = true;
    player.latency.shortWindows = 0;
    player.latency.settledAheadKnownBeforeStep = player.latency.settledAheadKnown;
    player.latency.settledAheadBeforeStep = player.latency.settledAhead;
    player.latency.settledAheadKnown = false;
    player.latency.adjustAudio += frames;
    player.latency.audioStepFrames = frames;
    player.latency.audioStepAhead = ahead;
    player.latency.stepWindowsFrom = now + STEP_SETTLE_USEC;
}

// Before the pictures were measured a lowering takes the lead to the middle
// of the upper half of the dead band, to the nearest audio frame: their
// first measure may ask for more, and a lead taken below that is raised
// again, a picture for nothing.
static int32_t firstLoweringFrames(const Steering& s)
{
    double aim = s.lowerTo + s.margin / 2;
    int32_t frames = int32_t(std::lround((s.steered - aim) / audioFrameInFrames()));
    return std::max(1, std::min(frames, int32_t(MAX_AUDIO_FRAMES_PER_STEP)));
}

static void lowerLatency(const Steering& s, int64_t now)
{
    player.latency.loweringStepDrops = LOWERING_STEP_DROPS;
    if (!s.audio) {
        requestAdjustment(-1);
        return;
    }
    int32_t frames = player.latency.lateCover < 0 ? firstLoweringFrames(s) : audioFramesToTarget(s.steered, s.lowerTo);
    stepAudio(-frames, s.steered, now);
    // The pictures the clock moves past are the step's own drops.
    player.latency.loweringStepDrops += int32_t(frames * audioFrameInFrames());
}

// How far the audio may be lowered. Until the pictures have been measured,
// no further than the first window of playing says they need (that window
// may hold an encoder's first seconds, so it raises nothing), and not at
// all before it: the lead the audio started with may be what they need,
// and lowering it only to raise it again costs two pictures.
static double lowestAudioAhead()
{
    if (player.latency.lateCover >= 0)
        return 0;
    if (player.latency.startCover < 0)
        return HUGE_VAL;
    return player.latency.startCover + player.latency.jitterFrames;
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
    double target = player.latency.videoLatency;
    return {double(sampleSum) / LATENCY_SAMPLES, target, VIDEO_STEER_MARGIN, false, target};
}

bool evaluateLatency(int64_t now, int32_t dropped)
{
    int64_t sum = sampleSum();
    int32_t average = int32_t(sum / LATENCY_SAMPLES);
    if (player.config.verbose)
        printf("Average latency: %d    LastFramesDropped:%d    FramesDropped:%d\n", average,
               player.latency.framesDropped, dropped);
    int32_t newDropCount = dropped - player.latency.framesDropped;
    bool newDrops = newDropCount != 0;
    // A lowering step may cost the pictures it moves past: those drops are
    // the controller's own and do not count toward giving up.
    bool ownDrops = player.latency.adjustedForLatency && newDropCount <= player.latency.loweringStepDrops;
    if (newDrops && !player.latency.adjustedForLatency)
        player.latency.dropEvents += 1;

    Steering s = steering(sum);
    // Below its target the audio lead keeps the narrow band once settled
    // when it stays short for windows in a row and has sunk since it
    // settled: an encoder whose clock runs slower than the box's takes the
    // lead down steadily, and audio that comes a packet at a time runs dry
    // well before the wide band would end. A window's noise dips below it
    // once; a target that rose as the pictures were measured longer leaves
    // the lead where it was, and pictures dropped short of it raise it.
    bool wasSettled = player.latency.settled;
    if (player.latency.settled)
        s.margin = std::max(s.margin, SETTLED_MARGIN);
    else if (s.steered >= s.target - s.margin && s.steered <= s.target + s.margin)
        player.latency.settled = true;
    if (player.latency.settled && s.audio && !player.latency.settledAheadKnown) {
        player.latency.settledAhead = s.steered;
        player.latency.aheadTrend = s.steered;
        player.latency.settledAheadKnown = true;
    } else if (player.latency.settled && s.audio) {
        player.latency.aheadTrend += (s.steered - player.latency.aheadTrend) * LEAD_SMOOTHING;
    }
    bool sank = s.steered < player.latency.settledAhead - AUDIO_STEER_MARGIN / 2;
    bool trendSank = player.latency.aheadTrend < player.latency.settledAhead - SUNK_BEFORE_RAISE;
    bool shortOfTarget = wasSettled && s.audio && s.steered < s.target - AUDIO_STEER_MARGIN && trendSank;
    player.latency.shortWindows = shortOfTarget ? player.latency.shortWindows + 1 : 0;
    // Sunk, and the newest audio within a frame of the display: about to run
    // dry, which the second window short may come too late for.
    bool dryingUp = wasSettled && s.audio && sank && player.latency.audioRanLow && s.steered < s.target;
    bool drifting = player.latency.shortWindows >= SHORT_WINDOWS_BEFORE_RAISE || dryingUp;
    // The dead band holds a lead that is short of the target's jitter
    // allowance, not one that drops pictures short of what they were
    // measured to need: that one costs a late picture at every large one.
    bool belowCover = s.audio && player.latency.lateCover >= 0 &&
                      s.steered < player.latency.lateCover - COVER_TOLERANCE && newDrops && !ownDrops;
    // A raise is held after one the lead did not follow, unless the audio
    // is about to run dry: an encoder whose clock runs slow takes the lead
    // down for as long as the hold lasts.
    bool raising = s.steered <= s.target;
    bool audioHeld = s.audio && updateAudioStepHold(s.steered, raising ? 1 : -1) &&
                     !(raising && player.latency.audioRanLow);
    // A source running ahead of the stream's clock (a recording from a web
    // server) keeps a ring at its fill limit, the input waiting for room: a
    // backlog that no steering drains.
    bool videoWaited = player.shared.videoBuffer->takeWriterWaited();
    bool audioWaited = player.shared.audioBuffer->takeWriterWaited();
    bool backlog = videoWaited || audioWaited;
    if (backlog && player.config.verbose)
        printf("The input waited for room in the %s ring\n", videoWaited ? "video" : "audio");
    bool tooHigh = s.steered > s.lowerTo + s.margin;
    if (tooHigh && !audioHeld && !backlog) {
        lowerLatency(s, now);
        printAdjustment("too high latency");
        player.latency.adjustedForLatency = true;
        player.latency.dropEvents = 0;
        if (newDrops && !ownDrops)
            player.latency.dropsWhileRaising += 1;
    } else if (s.steered > s.target + s.margin) {
        player.latency.adjustedForLatency = false;
    } else {
        if ((s.steered < s.target - s.margin || drifting || belowCover) && s.audio && !audioHeld) {
            stepAudio(audioFramesToTarget(s.steered, s.target), s.steered, now);
            printAdjustment("too low latency");
        } else if (s.steered < s.target - s.margin && !s.audio) {
            requestAdjustment(1);
            printAdjustment("too low latency");
        } else if (newDrops && !player.latency.adjustedForLatency &&
                   player.latency.dropEvents > DROP_EVENTS_BEFORE_RAISE && s.steered < s.target) {
            requestAdjustment(1);
            printAdjustment("frame drop");
            player.latency.dropEvents = 0;
        }
        player.latency.adjustedForLatency = false;
        player.latency.dropsWhileRaising = 0;
    }
    if (player.config.verbose)
        printf("Steering %s %.1f toward %.1f frame(s); pictures held %.1f, latency heading for %.1f frame(s), the "
               "stream's video lead %.1f\n",
               audioDrivesClock() ? "the audio lead over the display" : "the pictures held", s.steered, s.target,
               double(sum) / LATENCY_SAMPLES, latencyHeading(), audioDrivesClock() ? player.latency.videoLead : 0.0);
    fflush(stdout);

    bool result = true;
    if (player.latency.dropsWhileRaising > MAX_RAISING_DROPS) {
        syslog(LOG_INFO, "Bailing out due to continues drop while trying to increase latency above minimum level");
        result = false;
    }
    player.latency.framesDropped = dropped;
    player.latency.lastAdjustCheck = now;
    return result;
}

bool updateLatency()
{
    int64_t now = gettimeusec();
    // The first analysis window is short: a larger jitter measured later
    // raises the targets as soon as it shows.
    bool jitterGrew = player.jitter.ethernetJitter > player.latency.targetsJitter;
    if (player.latency.lastUpdate == 0 || jitterGrew ||
        now - player.latency.lastUpdate >= player.latency.updateInterval)
        computeLatencyTargets(now);
    int32_t dropped = queryDecoderCounter(RUA_DISPLAY_PICTURES_DROPPED);
    addLatencySample(queryDecoderCounter(RUA_DISPLAY_PICTURES_SHOWN) + dropped, now);
    if (player.shared.phase != PHASE_PLAYING)
        return true;

    // The first call while playing starts the schedule: the ring and the
    // window still hold the samples of prebuffering.
    if (player.latency.lastAdjustCheck == 0) {
        player.latency.lastAdjustCheck = now;
        player.latency.framesDropped = dropped;
        clearAudioWindow();
        return true;
    }
    if (double(now - player.latency.lastAdjustCheck) < EVALUATION_FRAMES * latencyFramePeriod())
        return true;
    return evaluateLatency(now, dropped);
}
