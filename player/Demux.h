// Stream analysis entry and the timestamp clocks; input thread.
#pragma once

#include <cstdint>

enum { PES_BUFFER_BYTES = 131072 };

// The demultiplexer and the two timestamp clocks; input thread only. The
// clocks (videoPTS, audioPTS, the first flags) are read by the analysis, the
// audio parser and gate, Rtcp and the statistics, on the same thread.
struct DemuxState {
    uint32_t shift = 0xFFFFFFFF;
    int32_t pesCount = 0;
    uint16_t pesRemaining = 0;
    unsigned char pesBuffer[PES_BUFFER_BYTES];
    bool firstVideoPTS = true;
    bool firstAudioPTS = true;
    int64_t videoPTS = 0;
    int64_t audioPTS = 0;
    int64_t lastRawVideoPTS = 0;
    int64_t lastRawAudioPTS = 0;
    // µs: arrival of the chunk being demultiplexed, and of the first chunks
    // that brought the last timestamp values taken (0: not known).
    int64_t chunkArrival = 0;
    int64_t videoTimestampArrival = 0;
    int64_t audioTimestampArrival = 0;
    // A step beyond the stray limit waits for later timestamps to confirm it;
    // until then its timestamps count as none.
    int64_t videoStepRaw = 0;
    int64_t audioStepRaw = 0;
    int32_t videoStepSeen = 0;  // distinct values on the new line; 0 = no step waiting
    int32_t audioStepSeen = 0;
    // The stream announced that its clock restarts (a transport stream's
    // discontinuity indicator): the next timestamp is taken as a confirmed step.
    bool videoRestart = false;
    bool audioRestart = false;
    // RTP: the datagrams the stream lost just before the one being
    // demultiplexed (set by the input thread from the reorder stage).
    int32_t datagramsLost = 0;
};

struct RtpPacket;

// Entry of stream analysis: a chunk of a program stream or of a transport
// stream (data, length), or a datagram (packet). False: the stream must stop.
bool demuxInput(const unsigned char* data, uint32_t length, int kind, RtpPacket* packet);
// The largest step between successive timestamps of a stream taken at once
// (0.5 s): a larger one waits until later timestamps confirm it.
const int64_t TIMESTAMP_STRAY_LIMIT = 45000;

enum TimestampOutcome {
    TIMESTAMP_FAILED = 0,   // a confirmed jump that is no wrap: the stream must stop
    TIMESTAMP_TAKEN = 1,
    TIMESTAMP_IGNORED = 2,  // contradicts the stream (for now): counts as no timestamp
};

// Takes a raw timestamp into a clock.
TimestampOutcome takeTimestamp(bool video, int64_t raw, int64_t range);

// How the header of a video or audio PES packet was taken.
enum PesHeaderOutcome {
    PES_HEADER_DROPPED = 0,  // the header does not fit the packet: the packet is dropped
    PES_HEADER_FAILED = 1,   // its timestamp is a jump the clock cannot follow: the stream must stop
    PES_HEADER_UNTIMED = 2,  // no timestamp, or one that counts as none
    PES_HEADER_TIMED = 3,
};

// The header of a video or audio PES packet of which count bytes are held:
// its timestamp goes into the clock of its kind.
PesHeaderOutcome takePesHeader(const unsigned char* packet, int count, bool video);
// A complete PES packet of count bytes, by its stream_id: its timestamp into
// the clock, its payload to the video scanner or the audio parser; other
// streams are dropped. False: the stream must stop.
bool dispatchPesPacket(const unsigned char* packet, int count);
// The stream's clock restarts: the next timestamp of each clock is taken as a
// confirmed step, without waiting for later ones to confirm it.
void announceClockRestart();
