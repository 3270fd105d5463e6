// Latency targets and the adjustments that steer toward them; input thread.
#pragma once

#include <cstdint>

enum { LATENCY_SAMPLES = 100 };

// The largest latency either target asks for.
const int64_t MAX_LATENCY_USEC = 2000000;
// What a decoder needs between a picture's arrival and its time, in frames:
// a refresh to decode it and half a refresh of the display's tolerance.
const double DECODING_MARGIN = 1.5;

// The latency targets, the held latency and the adjustments; input thread
// only. The analysis and the audio parser carry out adjustVideo and
// adjustAudio; prebuffering reads the targets.
struct LatencyState {
    int32_t internalJitter = 2;
    int32_t videoLatency = 0;
    int32_t audioLatency = 0;
    int32_t adjustAudio = 0;
    int32_t adjustVideo = 0;
    int32_t samples[LATENCY_SAMPLES] = {};
    int32_t ringIndex = 0;
    int64_t lastUpdate = 0;
    int64_t lastAdjustCheck = 0;
    int64_t updateInterval = 2000000;
    int64_t targetsJitter = 0;  // the jitter the targets were computed from
    int32_t framesDropped = 0;
    int32_t dropEvents = 0;
    int32_t dropsWhileRaising = 0;
    bool adjustedForLatency = false;
    // Summed over the evaluation window while the audio drives the clock:
    // the stream's own video lead (pictures that arrive ahead of the audio
    // of the same time) and how far the newest audio is ahead of the display.
    int64_t leadSum = 0;
    int64_t audioAheadSum = 0;
    int32_t audioSamples = 0;
    double videoLead = 0;
    bool videoLeadKnown = false;
    // The latest step of the audio lead: frames repeated (dropped when
    // negative), the lead it was measured at, and the evaluations left during
    // which the audio is not stepped again the same way (1 raising, -1
    // lowering) because the lead did not follow.
    int32_t audioStepFrames = 0;
    double audioStepAhead = 0;
    // After a step the windows start again once it has reached the display
    // (0: no restart due); until then they count for nothing.
    int64_t stepWindowsFrom = 0;
    int32_t audioHoldEvaluations = 0;
    int32_t audioHoldDirection = 0;
    int32_t loweringStepDrops = 0;
    bool settled = false;  // the steered value has reached its dead band
    // Settled evaluations in a row that found the audio lead short of the
    // narrow band below its target, and the lead the first settled window
    // (the first after a step) measured.
    int32_t shortWindows = 0;
    bool settledAheadKnown = false;
    double settledAhead = 0;
    // The lead since then, each window moving it by LEAD_SMOOTHING.
    double aheadTrend = 0;
    // What it was before the latest step: a step the lead did not follow
    // leaves it so.
    bool settledAheadKnownBeforeStep = false;
    double settledAheadBeforeStep = 0;
    // The least of (the decoding position of the pictures completed - the
    // pictures displayed) over the evaluation window; the least the newest
    // audio was ahead of the display in the window. From them, the audio
    // lead over the display that brings the latest picture and the latest
    // audio of the recent windows in time (frames; -1 until measured), the
    // largest since the targets were computed, the windows still to be left
    // out at the start and what the first of them measured.
    int32_t decodingSlackLeast = INT32_MAX;
    int32_t audioAheadLeast = INT32_MAX;
    // The last window found the newest audio at most AUDIO_MARGIN ahead of
    // the display at some time: about to run dry.
    bool audioRanLow = false;
    double lateCover = -1;
    double lateCoverSinceTargets = -1;
    int32_t lateWindowsToSkip = 1;
    double startCover = -1;
    double jitterFrames = 0;  // the network's jitter less a third of a frame, in frames
};

// Sets the latency targets, samples the held latency and requests
// adjustments. False: the player must stop.
bool updateLatency();

// Steps of updateLatency on values already read from the decoder.
// One sample, taken at now, with the pictures the decoder has shown or dropped so far.
void addLatencySample(int32_t displayed, int64_t now);
// One evaluation with the decoder's dropped-frames count; false: give up.
bool evaluateLatency(int64_t now, int32_t dropped);

// The frame period the latency is computed with: the stream's, or 40 ms
// when its sequence header names no frame rate.
double latencyFramePeriod();
// Where the video sample average heads: the video target, plus the stream's
// own video lead while the audio drives the decoder's clock.
double latencyHeading();
