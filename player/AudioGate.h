// Whether the audio goes on to the decoder; input thread.
#pragma once

#include <cstdint>

// Moves the gate by where the audio clock stands against the video's, and
// returns whether the audio goes on to the decoder. Audio whose clock is far
// from the video's (a track that ended, or one on another timestamp base) is
// left out and the video plays alone; the audio comes back once its clock
// lines up with the video's again. Each change is announced on one line, and
// audio held from before the gap is dropped.
bool updateAudioGate();

// Whether the audio clock lies within the limits the gate allows.
bool audioClockNearVideo();

// What a clock that starts at raw (a counter of `range`) while the other one
// runs starts on beyond raw: the whole laps of the counter that bring the
// two clocks within the gate's limits, where the counter's wrap alone parts
// them (a join between the last audio timestamp before the wrap and the
// first video one after it, or the other way round); else 0.
int64_t startingLap(bool video, int64_t raw, int64_t range);
