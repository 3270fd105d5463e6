// When prebuffering ends; input thread.
#pragma once

#include <cstdint>

#include "CircularBuffer.h"

// Prebuffering; input thread only.
struct PrebufferState {
    int64_t start = 0;
};

enum PrebufferOutcome {
    PREBUFFER_WAIT,    // keep buffering
    PREBUFFER_DONE,    // switch to playing
    PREBUFFER_FAILED,  // no picture came: the player stops
};

// Whether prebuffering is over: the targets are reached (or the audio cannot
// start and the video plays alone), the rings are as full as prebuffering may
// make them, or it has lasted its longest. Every way but the first announces
// itself on one line.
PrebufferOutcome prebufferOutcome();

// Whether a ring that nothing drains yet has no room left for a whole chunk.
bool ringNearlyFull(CircularBuffer* ring);
