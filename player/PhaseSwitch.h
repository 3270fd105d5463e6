// The switches between the player's phases; input thread.
#pragma once

#include <cstdint>

struct InputThreadLocals;

// A ring's fill limit while playing: the bytes of FILL_BURST_MSEC at the
// stream's bit rate (room for a burst) and the bytes of the latency target's
// frames, counted at FILL_FRAME_RATE frames per second whatever the stream's:
// a frame holds bitRate / FILL_FRAME_DIVISOR bytes.
enum { FILL_BURST_MSEC = 200, FILL_FRAME_RATE = 25, FILL_FRAME_DIVISOR = 8 * FILL_FRAME_RATE };

// The analysis is complete: prebuffering starts with the unit that follows.
void startPrebuffering();
// Prebuffering is complete: the decoder is set up, the rings get their fill
// limits and the feeders their go, and then the player plays. A decoder that
// cannot be set up sets locals.threadResult and stops the player.
void switchToPlaying(InputThreadLocals& locals);
// Bytes of FILL_BURST_MSEC at bitRate and of `latency` frames, kept to the low
// 32 bits and raised to the floor.
int32_t fillLimit(int64_t bitRate, int32_t latency, int32_t floor);
