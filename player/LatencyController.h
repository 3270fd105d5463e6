#pragma once

#include <cstdint>

// Sets the latency targets, samples the held latency and requests
// adjustments. False: the player must stop.
bool updateLatency();

// Steps of updateLatency on values already read from the decoder.
// One sample from the bytes waiting in the decoder's video FIFO.
void addLatencySample(int32_t fifoFill);
// One evaluation with the decoder's dropped-frames count; false: give up.
bool evaluateLatency(int64_t now, int32_t dropped);
