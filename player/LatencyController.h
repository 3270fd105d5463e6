// Latency targets and the adjustments that steer toward them; input thread.
#pragma once

#include <cstdint>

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
