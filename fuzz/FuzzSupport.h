// What the fuzz targets share, all run on libFuzzer's thread: the set-up made
// once (a private folder for status values, removed at exit), a fresh player
// record before each input, and the input thread's chunk step followed by a
// check of what it wrote to the two block rings, which no feeder empties here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "InputThread.h"

// Ends the run as a crash, naming the broken expectation.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : fuzzFailed(#cond, __FILE__, __LINE__))
[[noreturn]] void fuzzFailed(const char* what, const char* file, int line);

// Once, from LLVMFuzzerInitialize. The folder is made under $TMPDIR (or /tmp).
void fuzzSetUp();
// Fresh player record, statistics and arrival clock; the player is running.
void freshPlayer();

// The phase an input starts in: from the start, as the stream analysis leaves
// the player, or as the switch to playing leaves it.
enum StartPhase { START_ANALYSING = 0, START_PREBUFFERING = 1, START_PLAYING = 2 };
// Flags of the first head byte of the stream targets: start phase in bits 0-1
// (3 counts as 0), -v in bit 2, -d in bit 3.
void startFromHead(uint8_t head, InputThreadLocals& locals);

// The feeders drain the rings while the input writes; here they are only
// emptied between chunks, and a chunk that completes frames held from
// earlier ones may write more than the fill limit: the writer would wait for
// ever. So the limits are lifted to the rings' size before the input writes.
void liftFillLimits();
// Checks that the block rings hold whole blocks only, and empties them.
void checkAndEmptyRings();

// One received chunk (in inputBuffer, or in rtpPacket for RTP kinds) through
// processChunk, gapUsec after the previous one on the arrival clock; then the
// block rings are checked and emptied. False once the input thread would stop.
bool feedChunk(InputThreadLocals& locals, uint32_t length, int kind, int64_t gapUsec);
// The multicast variant's processing after a receive step (processDatagrams),
// gapUsec after the previous one; the rings checked and emptied as above.
bool feedDatagrams(InputThreadLocals& locals, int64_t gapUsec);
// Moves the arrival clock on by gapUsec.
void advanceArrivalClock(int64_t gapUsec);
// The largest chunk whose output is sure to fit the block rings' fill limits
// (lowered by the switch to playing) when they are emptied after each chunk.
uint32_t chunkLimit();

// The stream targets' chunk lengths and gaps come from a xorshift generator
// seeded by the input: its next value.
uint32_t nextFuzzRandom(uint32_t& state);
// A chunk of 1 to `largest` bytes (at most chunkLimit()), no longer than what
// is `left` of the stream.
uint32_t fuzzChunkLength(uint32_t& state, uint32_t largest, size_t left);
