// ffmpeg and ffprobe as independent references for the test streams.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Full path of a program found on PATH; empty when there is none.
std::string findProgram(const std::string& name);

// The video ("v") or audio ("a", or one of them: "a:0") elementary stream of
// a media file, copied out by ffmpeg without re-encoding. Empty on failure.
std::string extractElementaryStream(const std::string& mediaFile, const std::string& stream);

// What the helpers below give for a value that ffprobe prints as "N/A" or as
// anything else that is not a number.
const int64_t NO_PROBED_VALUE = -1;

// Presentation timestamps of the packets of one stream ("v" or "a") in file
// order, as ffprobe reads them (NO_PROBED_VALUE where it has none).
std::vector<int64_t> packetTimestamps(const std::string& mediaFile, const std::string& stream);
// The video pictures' presentation timestamps in decoding order as the file
// carries them (ffprobe filling in nothing), NO_PROBED_VALUE for a picture without one.
std::vector<int64_t> sourcePictureTimestamps(const std::string& mediaFile);
// The timestamps of the decoded frames of one stream, in the order ffprobe
// gives them (display order for video), NO_PROBED_VALUE where it has none.
std::vector<int64_t> frameTimestamps(const std::string& mediaFile, const std::string& stream);
// The video's frames in display order, each with a time: a frame without a
// timestamp of its own takes one from its neighbours and the frame period.
std::vector<int64_t> pictureDisplayTimes(const std::string& mediaFile);

// Offsets of every MPEG video sequence header (00 00 01 B3) in bytes.
std::vector<size_t> sequenceHeaderOffsets(const std::string& bytes);
