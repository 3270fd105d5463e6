// MPEG audio frames out of the packets' payloads; input thread.
#pragma once

#include <cstdint>

enum { AUDIO_ACCUMULATOR_BYTES = 131072, AUDIO_PACKET_TIMES = 64, AUDIO_FRAME_MAX_BYTES = 2048 };

// The timestamp of an audio packet whose bytes may still be held. Positions
// count every audio byte ever taken into the accumulator.
struct AudioPacketTime {
    uint64_t firstByte;
    uint64_t endByte;
    int64_t pts;
};

// The audio frames on their way to the ring, and the audio gate's verdict;
// input thread only. The latency controller, prebuffering, the decoder
// set-up and the statistics read the format and the frame position.
struct AudioState {
    unsigned char accumulator[AUDIO_ACCUMULATOR_BYTES];
    uint32_t fill = 0;
    bool present = false;
    int32_t sampleRate = 0;
    int64_t bitRate = 0;
    int64_t lastFramePTS = 0;
    int32_t framePosition = 0;
    // Packet timestamps waiting for the first frame that starts in their
    // packet, oldest first; frames after it follow by their duration.
    AudioPacketTime packetTimes[AUDIO_PACKET_TIMES] = {};
    uint32_t packetTimeFirst = 0;
    uint32_t packetTimeCount = 0;
    uint64_t bytesTaken = 0;
    bool frameTimed = false;
    double nextFrameTime = 0;  // 90 kHz, with the fraction of a tick
    double frameTicks = 0;     // the duration of the latest frame
    bool suspended = false;    // audio left out by the gate: the video plays alone
    // Over RTP, after lost datagrams: the header of the latest frame handled
    // (the format of the silence that fills the time lost), a silent frame
    // built from it, and whether the datagrams that continue a cut frame are
    // still to be passed over.
    unsigned char lastHeader[4] = {};
    unsigned char silentFrame[AUDIO_FRAME_MAX_BYTES] = {};
    bool awaitFrameStart = false;
};

// One audio packet's payload; timed when the packet carries a timestamp (in
// audioPTS), which belongs to the first frame that starts in the packet.
void parseAudio(const unsigned char* data, uint16_t length, bool timed);
void writeAudioFrame(const unsigned char* frame, uint16_t length, int64_t pts);
// Datagrams were lost before the one whose payload comes next (or that one
// continues a frame whose start was lost): the frame held complete goes on,
// a cut one is dropped, payloads are passed over until one starts a frame,
// and the time from the last frame to that one's timestamp (timed) is filled
// with silent frames of the stream's format, so that the decoder neither
// runs dry nor moves its clock.
void audioDatagramsLost(bool startsFrame, bool timed);
