// MPEG names shared by the player, the stand-in decoder and the tools: start
// codes, stream ids, the 90 kHz clock and its wrap ranges, the PES timestamp
// field and MPEG-1 audio frames. Header only, no state: any thread.
#pragma once

#include <cstdint>

// The byte after a start code prefix 00 00 01.
enum : uint8_t {
    PICTURE_START = 0x00,
    USER_DATA_START = 0xB2,
    SEQUENCE_HEADER = 0xB3,
    EXTENSION_START = 0xB5,
    SEQUENCE_END = 0xB7,
    GROUP_START = 0xB8,
    PROGRAM_END = 0xB9,
    PACK_START = 0xBA,
    SYSTEM_HEADER = 0xBB,
    // Stream ids: every code from here on starts a PES packet.
    PROGRAM_STREAM_MAP = 0xBC,
    PADDING_STREAM = 0xBE,
    PRIVATE_STREAM_2 = 0xBF,
    ECM_STREAM = 0xF0,
    EMM_STREAM = 0xF1,
    DSMCC_STREAM = 0xF2,
    H222_TYPE_E_STREAM = 0xF8,
    PROGRAM_STREAM_DIRECTORY = 0xFF,
};
enum { START_CODE_BYTES = 4 };
// A picture's temporal_reference counts modulo this.
const int32_t TEMPORAL_REFERENCE_RANGE = 1024;
// A picture header opens with its temporal reference (10 bits) and coding
// type (3 bits) right after the start code.
enum { PICTURE_HEADER_FIELDS_BYTES = 6 };

inline bool isStartCodePrefix(const uint8_t* p)
{
    return p[0] == 0 && p[1] == 0 && p[2] == 1;
}

// The search for start codes a byte at a time, across chunk boundaries:
// shift holds the last four bytes seen (0xFFFFFFFF: none yet).
inline bool endsWithStartCodePrefix(uint32_t shift)
{
    return (shift & 0x00FFFFFF) == 0x000001;
}

// Shifts b in; true when the bytes before it were a prefix (b is a start
// code's value byte).
inline bool shiftInStartCodeByte(uint32_t* shift, uint8_t b)
{
    bool prefixBefore = endsWithStartCodePrefix(*shift);
    *shift = (*shift << 8) | b;
    return prefixBefore;
}

// Video streams 0xE0-0xEF, MPEG audio streams 0xC0-0xDF.
inline bool isVideoStream(uint8_t streamId)
{
    return (streamId & 0xF0) == 0xE0;
}

inline bool isAudioStream(uint8_t streamId)
{
    return (streamId & 0xE0) == 0xC0;
}

// False for the streams whose PES header has no flags, header length or timestamps.
inline bool hasPesHeader(uint8_t streamId)
{
    return streamId != PROGRAM_STREAM_MAP && streamId != PADDING_STREAM && streamId != PRIVATE_STREAM_2 &&
           streamId != ECM_STREAM && streamId != EMM_STREAM && streamId != DSMCC_STREAM &&
           streamId != H222_TYPE_E_STREAM && streamId != PROGRAM_STREAM_DIRECTORY;
}

// An MPEG-2 pack header is 14 bytes and its stuffing bytes.
enum { PACK_HEADER_BYTES = 14 };

inline uint32_t packHeaderLength(const uint8_t* p)
{
    return PACK_HEADER_BYTES + (p[13] & 7);
}

// The system clock: 90 kHz, 33 bits in a program stream, 32 bits in RTP.
const int32_t CLOCK_HZ = 90000;
const int64_t PROGRAM_STREAM_RANGE = int64_t(1) << 33;
const int64_t RTP_RANGE = int64_t(1) << 32;

// A PES header: start code, stream id, PES_packet_length; then in the MPEG-2
// form two flag bytes and PES_header_data_length, then the PTS and the DTS.
enum {
    PES_HEAD_BYTES = 6,
    PES_FIXED_HEADER = 9,
    PES_TIMESTAMP_BYTES = 5,
    PES_PTS_AT = PES_FIXED_HEADER,
    PES_DTS_AT = PES_FIXED_HEADER + PES_TIMESTAMP_BYTES,
};

// picture_coding_type of a picture header (and of the RTP video header).
enum PictureCodingType { I_PICTURE = 1, P_PICTURE = 2, B_PICTURE = 3 };

// The temporal reference and coding type of a picture header unit (start
// code included); zero when the unit is cut short of them.
inline int32_t pictureTemporalReference(const uint8_t* unit, uint16_t length)
{
    return length < PICTURE_HEADER_FIELDS_BYTES ? 0 : int32_t(unit[4]) << 2 | unit[5] >> 6;
}

inline unsigned pictureCodingType(const uint8_t* unit, uint16_t length)
{
    return length < PICTURE_HEADER_FIELDS_BYTES ? 0 : unsigned(unit[5] >> 3 & 7);
}

// The SCR base after a pack start code: MPEG-2 packs carry it in 6 bytes
// with an extension, MPEG-1 packs in 5 as a timestamp field.
enum { SCR_BYTES = 6 };

// The 33-bit PTS or DTS of a 5-byte timestamp field; marker bits are not checked.
inline int64_t readTimestamp(const uint8_t* p)
{
    return int64_t((p[0] >> 1) & 7) << 30 | int64_t(p[1]) << 22 | int64_t(p[2] >> 1) << 15 | int64_t(p[3]) << 7 |
           (p[4] >> 1);
}

// The 90 kHz SCR base of the SCR_BYTES after a pack start code; false when
// the marker bits say they are neither form.
inline bool readSystemClock(const uint8_t* p, int64_t* base)
{
    if ((p[0] & 0xF1) == 0x21) {
        *base = readTimestamp(p);
        return true;
    }
    if ((p[0] & 0xC4) != 0x44 || !(p[2] & 0x04) || !(p[4] & 0x04) || !(p[5] & 0x01))
        return false;
    *base = int64_t((p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
            int64_t(p[2] >> 3) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | (p[4] >> 3);
    return true;
}

// MPEG-1 audio, Layer I and II: bit rates in kbit/s by layer and
// bitrate_index (0 free format, 15 forbidden), sample rates by
// sampling_frequency (3 reserved).
const int AUDIO_KBITS[3][16] = {
    {},
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
};
const int AUDIO_SAMPLE_RATES[4] = {44100, 48000, 32000, 0};

// The 12-bit syncword of an audio frame header.
inline bool isAudioSync(const uint8_t* p)
{
    return p[0] == 0xFF && (p[1] & 0xF0) == 0xF0;
}

inline int audioFrameSamples(int layer)
{
    return layer == 1 ? 384 : 1152;
}

inline uint32_t audioFrameBytes(int layer, uint32_t kbits, uint32_t sampleRate, uint32_t padding)
{
    if (layer == 1)
        return (12000 * kbits / sampleRate + padding) * 4;
    return 144000 * kbits / sampleRate + padding;
}

// A frame's duration in 90 kHz ticks, with the fraction of a tick.
inline double audioFrameTicks(int layer, int sampleRate)
{
    return audioFrameSamples(layer) * double(CLOCK_HZ) / sampleRate;
}

// The fields of an audio frame header (its first three bytes) after the
// syncword, as they stand: layer 4 is the reserved layer code.
struct AudioHeaderFields {
    unsigned id;  // 1: MPEG-1
    int layer;
    unsigned bitRateIndex;
    unsigned samplingFrequency;
    unsigned padding;
};

inline AudioHeaderFields readAudioHeaderFields(uint8_t b1, uint8_t b2)
{
    return {unsigned(b1 >> 3 & 1), 4 - int(b1 >> 1 & 3), unsigned(b2 >> 4), unsigned(b2 >> 2 & 3),
            unsigned(b2 >> 1 & 1)};
}

// The fields of a Layer I or II frame header of MPEG-1 audio (ID bit 1).
struct AudioFrameHeader {
    int layer;
    int sampleRate;
    uint32_t bytes;
};

// False when the bytes are no such header, or one of free format or reserved values.
inline bool readAudioFrameHeader(uint8_t b0, uint8_t b1, uint8_t b2, AudioFrameHeader* header)
{
    const uint8_t sync[2] = {b0, b1};
    if (!isAudioSync(sync))
        return false;
    AudioHeaderFields fields = readAudioHeaderFields(b1, b2);
    if (fields.id != 1 || (fields.layer != 1 && fields.layer != 2) || fields.bitRateIndex == 0 ||
        fields.bitRateIndex == 15 || fields.samplingFrequency == 3)
        return false;
    header->layer = fields.layer;
    header->sampleRate = AUDIO_SAMPLE_RATES[fields.samplingFrequency];
    header->bytes = audioFrameBytes(fields.layer, uint32_t(AUDIO_KBITS[fields.layer][fields.bitRateIndex]),
                                    uint32_t(header->sampleRate), fields.padding);
    return true;
}

// frame_rate_code of a sequence header: frames per second as an exact ratio
// (codes 0 and 9-15 are forbidden or reserved: 0 frames), and as the box
// reports them. The reported rates are single precision, with 23.976 one step
// of it below 24000/1001; the player's frame period and latency targets
// follow them, while the stand-in decoder and the tools time pictures by the
// exact ratios.
struct FrameRate {
    int32_t frames;
    int32_t seconds;
    double reported;
};
const FrameRate FRAME_RATES[16] = {
    {0, 1, 0},  // 0: forbidden
    {24000, 1001, 23.976022720336914},
    {24, 1, 24},
    {25, 1, 25},
    {30000, 1001, 29.970029830932617},
    {30, 1, 30},
    {50, 1, 50},
    {60000, 1001, 59.940059661865234},
    {60, 1, 60},
    {0, 1, 0},  // 9-15: reserved
    {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0}, {0, 1, 0},
};

// Frames per second of a frame_rate_code; 0 for a forbidden or reserved one.
inline double frameRateOf(unsigned frameRateCode)
{
    const FrameRate& rate = FRAME_RATES[frameRateCode & 15];
    return double(rate.frames) / rate.seconds;
}

// A frame's duration in 90 kHz ticks; 0 for a forbidden or reserved code.
inline double framePeriodTicks(unsigned frameRateCode)
{
    const FrameRate& rate = FRAME_RATES[frameRateCode & 15];
    return rate.frames == 0 ? 0 : double(CLOCK_HZ) * rate.seconds / rate.frames;
}

// Transport stream: 188-byte packets behind a sync byte, a 13-bit PID each.
enum : uint8_t { TS_SYNC_BYTE = 0x47 };
enum {
    TS_PACKET_BYTES = 188,
    TS_HEADER_BYTES = 4,
    TS_PAT_PID = 0x0000,
    TS_NULL_PID = 0x1FFF,
    // Program-specific sections: table ids and the largest section (a 12-bit
    // section_length of at most 1021 after its 3-byte head).
    TS_PAT_TABLE = 0x00,
    TS_PMT_TABLE = 0x02,
    TS_SECTION_MAX_BYTES = 1024,
    TS_SECTION_HEAD_BYTES = 3,
    TS_CRC_BYTES = 4,
    // The 42-bit PCR (33-bit base at 90 kHz, 9-bit extension) of an
    // adaptation field, after its length and flag bytes.
    TS_PCR_BYTES = 6,
};

// stream_type of a program map entry.
enum : uint8_t {
    STREAM_TYPE_MPEG1_VIDEO = 0x01,
    STREAM_TYPE_MPEG2_VIDEO = 0x02,
    STREAM_TYPE_MPEG1_AUDIO = 0x03,
    STREAM_TYPE_MPEG2_AUDIO = 0x04,
    STREAM_TYPE_AAC = 0x0F,
    STREAM_TYPE_MPEG4_VIDEO = 0x10,
    STREAM_TYPE_LATM_AAC = 0x11,
    STREAM_TYPE_H264 = 0x1B,
    STREAM_TYPE_HEVC = 0x24,
    STREAM_TYPE_AC3 = 0x81,
};

inline bool isMpegVideoStreamType(uint8_t type)
{
    return type == STREAM_TYPE_MPEG1_VIDEO || type == STREAM_TYPE_MPEG2_VIDEO;
}

inline bool isMpegAudioStreamType(uint8_t type)
{
    return type == STREAM_TYPE_MPEG1_AUDIO || type == STREAM_TYPE_MPEG2_AUDIO;
}

// Stream types of video the player does not decode, by name; null for others.
inline const char* otherVideoStreamTypeName(uint8_t type)
{
    switch (type) {
    case STREAM_TYPE_MPEG4_VIDEO: return "MPEG-4 Part 2 video";
    case STREAM_TYPE_H264: return "H.264";
    case STREAM_TYPE_HEVC: return "HEVC";
    default: return nullptr;
    }
}

// The PCR base (90 kHz, 33 bits) of the TS_PCR_BYTES of an adaptation field.
inline int64_t readProgramClockBase(const uint8_t* p)
{
    return int64_t(p[0]) << 25 | int64_t(p[1]) << 17 | int64_t(p[2]) << 9 | int64_t(p[3]) << 1 | (p[4] >> 7);
}
