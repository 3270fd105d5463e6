// Whether the audio goes on to the decoder; input thread.
#pragma once

// Moves the gate by where the audio clock stands against the video's, and
// returns whether the audio goes on to the decoder. Audio whose clock is far
// from the video's (a track that ended, or one on another timestamp base) is
// left out and the video plays alone; the audio comes back once its clock
// lines up with the video's again. Each change is announced on one line, and
// audio held from before the gap is dropped.
bool updateAudioGate();

// Whether the audio clock lies within the limits the gate allows.
bool audioClockNearVideo();
