// The datagrams of one pass through the stream, in sending order, as an
// encoder sends them: video in decoding order at each picture's decoding
// time, audio at each frame's presentation time.
#pragma once

#include <cstdint>
#include <vector>

#include "ElementaryStreams.h"

enum { MAX_PAYLOAD_BYTES = 1400, RTP_HEADER_BYTES = 12, MPEG_HEADER_BYTES = 4 };
enum { PAYLOAD_TYPE_AUDIO = 14, PAYLOAD_TYPE_VIDEO = 32, PAYLOAD_TYPE_TRANSPORT_STREAM = 33 };

struct ScheduledDatagram {
    int64_t sendTicks = 0;  // stream clock, 90 kHz
    int64_t pts = 0;        // RTP timestamp before any shift
    bool audio = false;
    bool marker = false;    // last datagram of a picture
    bool transport = false;  // transport-stream packets: payload type 33, no MPEG header
    uint8_t mpegHeader[MPEG_HEADER_BYTES] = {};
    const uint8_t* payload = nullptr;
    uint16_t length = 0;
};

struct Schedule {
    std::vector<ScheduledDatagram> datagrams;
    int64_t loopTicks = 0;  // how far the clocks move per pass
    int64_t firstPts = 0;   // smallest timestamp of the first datagrams
};

Schedule buildSchedule(const DemuxedStreams& streams, const std::vector<VideoAccessUnit>& units,
                       const std::vector<AudioFrame>& frames, double frameTicks);
