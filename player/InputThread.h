// The input thread and its chunk step.
#pragma once

#include <cstdint>

// Body of the input thread; its result is the thread's exit value.
void* inputThreadRunnable(void* unused);

// Values local to one run of the input thread.
struct InputThreadLocals {
    int32_t threadResult = 0;
    int32_t packetsSinceCheck = 0;
    int64_t lastAudioArrival = 0;
    int64_t lastVideoArrival = 0;
    int64_t lastBatchTime = 0;  // multicast, playing: when the latest batch was read
    bool batchFilled = false;   // it filled the batch: more may be waiting
    int64_t wallOffset = 0;     // wall clock to monotonic at the latest batch; 0 before the first
};

// Result of one receive step.
enum ReceiveOutcome {
    RECEIVE_CHUNK,   // a chunk is ready for processing
    RECEIVE_AGAIN,   // interrupted: back to the loop head
    RECEIVE_FAILED,  // threadResult set; the player stops
};

// Processes one chunk of length n by phase, which arrived at `arrival` on the
// monotonic clock (microseconds). False: the thread stops with
// EXIT_STREAM_ERROR.
// A failed switch to playing sets locals.threadResult and stops the player.
bool processChunk(InputThreadLocals& locals, uint32_t length, int kind, int64_t arrival);
// The multicast variant's processing after a receive step: every datagram
// the reorder stages release, in sequence, as processChunk takes a chunk;
// the feeders wake at most once for them all. False as for processChunk.
bool processDatagrams(InputThreadLocals& locals);
