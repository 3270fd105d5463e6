// Builds the pieces of MPEG streams for tests: MPEG-2 video start-code units,
// MPEG-1 Layer I/II audio frames, program-stream packs and PES packets, RTP
// datagrams. Every field that a test may want wrong can be chosen.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "PlayerState.h"

typedef std::vector<unsigned char> Bytes;

Bytes concat(std::initializer_list<Bytes> parts);
void append(Bytes& to, const Bytes& more);

// MPEG-2 video.
struct SequenceFields {
    int width = 720;
    int height = 576;
    int aspect = 2;           // 4:3
    int frameRateCode = 3;    // 25 fps
    int bitRateValue = 10000; // units of 400 bit/s
};
Bytes sequenceHeader(const SequenceFields& fields = SequenceFields());
Bytes sequenceExtension();
Bytes gopHeader();
Bytes pictureHeader(int temporalReference, int codingType);
// Picture coding extension, field-coded (bytes 7 and 8 without
// top_field_first, chroma_420_type and progressive_frame); picture_structure
// 3 is a frame picture, 1 and 2 the top and the bottom field.
Bytes pictureCodingExtension(int pictureStructure = 3);
Bytes userData(const std::string& text);
Bytes slice(int verticalPosition, const Bytes& content);
// Slice payload of the given length: never two zero bytes in a row (so no
// start code), with lone zero bytes scattered in, never ending in zero.
Bytes sliceContent(size_t length, uint32_t seed);
Bytes sequenceEnd();

// MPEG-1 audio. layerField is the header's two-bit layer field (3 = Layer I,
// 2 = Layer II, 1 = Layer III, 0 reserved).
struct AudioFields {
    int id = 1;
    int layerField = 2;
    int protectionBit = 1;
    int bitRateIndex = 10;      // 192 kbit/s in Layer II
    int samplingFrequency = 1;  // 48000 Hz
    int paddingBit = 0;
};
// Frame length by the standard's rule; 0 where the header gives none.
size_t audioFrameLength(const AudioFields& fields);
// A frame of `length` bytes (default: audioFrameLength), header first; the
// body never holds 0xFF, so it contains no syncword.
Bytes audioFrame(const AudioFields& fields = AudioFields(), size_t length = 0, unsigned char seed = 1);
// Splits MPEG-1 audio into frames by their headers; an unreadable header ends it.
std::vector<Bytes> audioFrames(const Bytes& stream);

// Program stream.
struct PesOptions {
    int64_t pts = -1;            // -1: no PTS
    int64_t dts = -1;            // written only with a PTS
    int stuffing = 0;            // extra header bytes
    int packetLength = -1;       // PES_packet_length to write instead of the true one
    int headerDataLength = -1;   // PES_header_data_length to write instead of the true one
};
Bytes pesPacket(unsigned char streamId, const Bytes& payload, const PesOptions& options = PesOptions());
Bytes pesPacket(unsigned char streamId, const Bytes& payload, int64_t pts);
Bytes packHeader(uint64_t scr = 0, int stuffing = 0);
Bytes systemHeader();
Bytes programEnd();

// Transport stream. A section (PAT or PMT) with its CRC; the packets of a
// section or a PES packet on one PID, continuity counted in *counter: the
// first packet with payload_unit_start, the PES packet's first one with an
// adaptation field holding the PCR when pcr >= 0 (and the discontinuity
// indicator when asked), the last filled up by adaptation-field stuffing.
struct TsProgramEntry {
    int number;
    int pmtPid;
};
struct TsStreamEntry {
    int type;
    int pid;
};
Bytes patSection(const std::vector<TsProgramEntry>& programs, int version = 0);
Bytes pmtSection(int programNumber, int pcrPid, const std::vector<TsStreamEntry>& streams, int version = 0);
Bytes tsSectionPackets(int pid, const Bytes& section, int* counter);
struct TsPesOptions {
    int64_t pcr = -1;
    bool discontinuity = false;
};
Bytes tsPesPackets(int pid, const Bytes& pes, int* counter, const TsPesOptions& options = TsPesOptions());
// Bytes of the 188-byte packets of a transport stream, numbered from 0.
Bytes tsPacketAt(const Bytes& stream, size_t index);
Bytes withoutTsPacket(const Bytes& stream, size_t index);
// Gives every section that starts in a packet of pid (one packet long) the
// version, with its CRC made anew.
void setTsSectionVersion(Bytes& stream, int pid, int version);

// Fills one received RTP datagram: 16 header bytes, then the payload.
void setRtpPacket(RtpPacket& packet, uint16_t sequenceNumber, uint32_t timestamp, const Bytes& payload);
