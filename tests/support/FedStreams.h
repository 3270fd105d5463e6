// The video and audio the stand-in decoder was fed, against the source's
// elementary streams: the video equal from the sync point on, the audio made
// of whole source frames in order.
#pragma once

#include <cstddef>
#include <string>

// The fed video is the source from one point on, the source looping after its
// end. With keptLength > 0 the feed may instead open with the source's first
// keptLength bytes (its sequence header, written in front of a later GOP).
// At the end of a body the player closes the video with a sequence end code
// of its own.
void expectVideoFromTheSyncPoint(const std::string& source, const std::string& fedVideo, size_t keptLength = 0);

// What the decoder was fed (at least leastBytes) is the source's video
// elementary stream from one of its sequence headers on, byte for byte.
void expectVideoFromASequenceHeader(const std::string& fedVideo, const std::string& source, size_t leastBytes);

// Whole source frames in source order (looping); a skipped frame is one the
// parser dropped, a repeated one one it duplicated, as the player reports
// (several at once in one lowering step of the latency controller).
void expectAudioFrames(const std::string& source, const std::string& fed, const std::string& playerOutput);
