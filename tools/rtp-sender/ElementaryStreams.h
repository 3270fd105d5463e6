// Reading an MPEG program stream apart into its video and audio elementary
// streams, and cutting those into pictures and audio frames with their
// presentation times (90 kHz).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Whether a start-code prefix 00 00 01 stands at i with its value byte after it.
bool startCodeAt(const std::vector<uint8_t>& b, size_t i);

// Where a PES packet's payload begins in the elementary stream, and the
// timestamps its header carried.
struct EsMarker {
    size_t offset = 0;
    bool hasPts = false;
    bool hasDts = false;
    int64_t pts = 0;
    int64_t dts = 0;
};

struct ElementaryStream {
    int streamId = -1;
    std::vector<uint8_t> bytes;
    std::vector<EsMarker> markers;
};

struct DemuxedStreams {
    ElementaryStream video;
    ElementaryStream audio;
};

// One coded picture with the headers in front of it (sequence, GOP).
struct VideoAccessUnit {
    size_t offset = 0;
    size_t length = 0;
    int64_t pts = 0;
    bool hasPts = false;
    bool hasDts = false;
    int64_t dts = 0;
    bool sequenceHeader = false;
    bool startsGop = false;
    int temporalReference = 0;
    int pictureType = 0;
    // full_pel and f_code bits of the picture header, as RFC 2250 carries them.
    uint8_t motionBits = 0;
};

struct AudioFrame {
    size_t offset = 0;
    size_t length = 0;
    int64_t pts = 0;
};

// Takes the first video and the first audio stream. False with a reason when
// the file holds no video.
bool demuxProgramStream(const std::vector<uint8_t>& file, DemuxedStreams* out, std::string* error);

// Cuts the video into access units and gives every one a PTS (from its PES
// header, else from its temporal reference within the GOP). frameTicks is the
// picture period in 90 kHz ticks from the sequence header.
bool splitVideo(const ElementaryStream& video, std::vector<VideoAccessUnit>* units, double* frameTicks,
                std::string* error);

// Cuts MPEG-1 Layer I/II audio into frames, each with its PTS.
void splitAudio(const ElementaryStream& audio, std::vector<AudioFrame>* frames);
