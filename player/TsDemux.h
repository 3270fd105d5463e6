// Transport-stream demultiplexer; input thread.
#pragma once

#include <cstdint>

#include "Mpeg.h"

enum {
    TS_PROGRAMS_MAX = 16,           // programs of the PAT looked at
    TS_PES_HEADER_MAX_BYTES = 264,  // PES_FIXED_HEADER + the largest PES_header_data_length
    TS_AUDIO_PES_BYTES = 65542,     // the largest PES packet with a length of its own
};

// One PID the demultiplexer follows: its continuity counter and, for the
// video and the audio, the PES packet being gathered.
struct TsStreamTrack {
    int32_t pid = -1;
    int32_t lastContinuity = -1;  // -1: none yet
    bool inPes = false;           // a PES packet has started and is being taken
    bool cutToStartCode = false;  // after a loss: video bytes dropped up to the next start code
    uint32_t cutShift = 0xFFFFFFFF;
    uint32_t headerFill = 0;      // video: PES header bytes gathered
    bool headerTaken = false;     // video: the header is whole and its timestamp taken
    uint32_t pesRemaining = 0;    // video: payload bytes still to come; 0 with an open length
    bool pesBounded = false;
};

// A program of the PAT and whether its PMT has been read.
struct TsProgram {
    uint16_t number;
    uint16_t pmtPid;
    bool seen;
};

// The transport-stream demultiplexer; input thread only. Chosen for the
// stream by the HTTP connection (zendro) or by the first datagram of the
// video group (quillet: MulticastReceive sets datagrams and inRtp, and the
// video scanner reads datagrams: pictures are timed as in a program
// stream); the input thread reads noMpegVideo when the demultiplexer stops
// the run. Its PES packets go into the program stream's handling (Demux.h).
struct TsState {
    bool datagrams = false;   // quillet: the video group carries the transport stream
    bool inRtp = false;       // in RTP (payload type 33), through the sender check and the reorder stage
    bool synced = false;      // packets start every 188 bytes
    uint32_t packetFill = 0;  // bytes of a packet cut by the end of a chunk
    unsigned char packet[TS_PACKET_BYTES];
    uint64_t bytesPassedOver = 0;  // while hunting for the sync byte
    // Hunting: a sync byte and what follows it, held until the next chunk
    // shows whether a packet starts 188 bytes on.
    uint32_t huntFill = 0;
    unsigned char hunt[TS_PACKET_BYTES];
    // The PAT, and the program chosen from it.
    int32_t patVersion = -1;
    TsProgram programs[TS_PROGRAMS_MAX] = {};
    int32_t programCount = 0;
    int32_t programIndex = -1;  // the program played; -1: none chosen yet
    int32_t pmtVersion = -1;
    int32_t pcrPid = -1;
    bool noMpegVideo = false;  // every program read holds no MPEG video: the run ends
    // The section being gathered, and on which PID.
    int32_t sectionPid = -1;
    uint32_t sectionFill = 0;
    unsigned char section[TS_SECTION_MAX_BYTES];
    int32_t patContinuity = -1;
    TsStreamTrack video;
    TsStreamTrack audio;
    unsigned char videoHeader[TS_PES_HEADER_MAX_BYTES];
    uint32_t audioFill = 0;
    unsigned char audioPes[TS_AUDIO_PES_BYTES];
};

// Demultiplexes a chunk of a transport stream (cut anywhere) into the program
// stream's PES handling. False: the stream must stop (noMpegVideo tells why
// when it is set).
bool demuxTransportStream(const unsigned char* data, uint32_t length);

// Whether a body starts as a transport stream: the sync byte at its start
// and at every 188 bytes of the length given.
bool startsTransportStream(const unsigned char* data, uint32_t length);

// Whether a datagram is a transport stream without an RTP header: the sync
// byte first and a length of whole packets.
bool isTransportStreamDatagram(const unsigned char* datagram, uint32_t length);
