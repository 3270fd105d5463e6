// Builds MPEG stream pieces byte by byte for tests, independently of the player.
#include "StreamBuilder.h"

#include <algorithm>
#include <cstring>

namespace {

// Writes fields most significant bit first.
class BitWriter {
public:
    // Takes the low `bits` bits of value and drops higher ones, so an oversized field cannot shift
    // its neighbours. Putting 1 in 2 bits and then 5 in 3 bits gives 01101, stored as 0x68.
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            // A new byte starts at zero, so a unit that ends inside a byte is padded with zero
            // bits.
            if (m_used % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() |= uint8_t(0x80 >> (m_used % 8));
            m_used++;
        }
    }
    Bytes bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    size_t m_used = 0;
};

Bytes startCode(unsigned char value)
{
    return {0, 0, 1, value};
}

// Small deterministic generator, so that streams are the same on every run.
uint32_t nextRandom(uint32_t& state)
{
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short cycles, so they are shifted out.
    return state >> 8;
}

// Splits a 33-bit time into 3, 15 and 15 bits, each followed by a marker bit; with the prefix that
// makes 40 bits, the 5 bytes pesPacket counts. The value 90000 is written as 0, 2 and 24464.
void putTimestamp(BitWriter& writer, int prefix, int64_t value)
{
    writer.put(prefix, 4);
    writer.put(uint64_t(value) >> 30 & 7, 3);
    writer.put(1, 1);
    writer.put(uint64_t(value) >> 15 & 0x7FFF, 15);
    writer.put(1, 1);
    writer.put(uint64_t(value) & 0x7FFF, 15);
    writer.put(1, 1);
}

}  // namespace

void append(Bytes& to, const Bytes& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        append(all, part);
    return all;
}

// The fields add up to 64 bits, so no padding arises. Values are cut to their field: a width of
// 4096 would be written as 0. The default bit rate of 10000 means 4 Mbit/s.
Bytes sequenceHeader(const SequenceFields& fields)
{
    BitWriter writer;
    writer.put(fields.width, 12);
    writer.put(fields.height, 12);
    writer.put(fields.aspect, 4);
    writer.put(fields.frameRateCode, 4);
    writer.put(fields.bitRateValue, 18);
    writer.put(1, 1);    // marker
    writer.put(112, 10); // vbv_buffer_size_value
    writer.put(0, 1);    // constrained_parameters_flag
    writer.put(0, 1);    // load_intra_quantiser_matrix
    writer.put(0, 1);    // load_non_intra_quantiser_matrix
    return concat({startCode(0xB3), writer.bytes()});
}

Bytes sequenceExtension()
{
    BitWriter writer;
    writer.put(1, 4);    // sequence extension
    writer.put(0x48, 8); // main profile at main level
    writer.put(0, 1);    // progressive_sequence
    writer.put(1, 2);    // 4:2:0
    // These two are the upper bits of width and height; at zero, the sizes in sequenceHeader stand
    // unchanged. The zeros further down likewise extend bit rate, buffer size and frame rate by
    // nothing.
    writer.put(0, 2);
    writer.put(0, 2);
    writer.put(0, 12);
    writer.put(1, 1);
    writer.put(0, 8);
    writer.put(0, 1);
    writer.put(0, 2);
    writer.put(0, 5);
    return concat({startCode(0xB5), writer.bytes()});
}

Bytes gopHeader()
{
    BitWriter writer;
    writer.put(1 << 12, 25); // time code 00:00:00:00 with its marker bit
    writer.put(1, 1);  // closed_gop
    writer.put(0, 1);  // broken_link
    // Fills the 27 bits so far up to four whole bytes.
    writer.put(0, 5);
    return concat({startCode(0xB8), writer.bytes()});
}

Bytes pictureHeader(int temporalReference, int codingType)
{
    BitWriter writer;
    writer.put(temporalReference, 10);
    writer.put(codingType, 3);
    writer.put(0xFFFF, 16); // vbv_delay
    if (codingType == 2 || codingType == 3)
        writer.put(0x7, 4); // full_pel_forward_vector, forward_f_code
    // The backward vector pair, which only B pictures carry. As in the forward pair, the flag is 0
    // and the code 7, the fixed values in MPEG-2, where the real codes sit in the picture coding
    // extension.
    if (codingType == 3)
        writer.put(0x7, 4);
    writer.put(0, 1);       // extra_bit_picture
    return concat({startCode(0x00), writer.bytes()});
}

Bytes pictureCodingExtension(int pictureStructure)
{
    BitWriter writer;
    writer.put(8, 4);       // picture coding extension
    writer.put(0xFFFF, 16); // f_codes
    writer.put(0, 2);       // intra_dc_precision
    // Shares its byte with the last f_code and the DC precision, so a frame picture gives 0xF3
    // there.
    writer.put(pictureStructure, 2);
    writer.put(0, 1);       // top_field_first
    writer.put(1, 1);       // frame_pred_frame_dct
    writer.put(0, 1);       // concealment_motion_vectors
    writer.put(0, 1);       // q_scale_type
    writer.put(0, 1);       // intra_vlc_format
    writer.put(0, 1);       // alternate_scan
    writer.put(0, 1);       // repeat_first_field
    writer.put(0, 1);       // chroma_420_type
    writer.put(0, 1);       // progressive_frame
    writer.put(0, 1);       // composite_display_flag
    // Pads to 40 bits; with composite_display_flag at 0, no further fields follow.
    writer.put(0, 6);
    return concat({startCode(0xB5), writer.bytes()});
}

Bytes userData(const std::string& text)
{
    return concat({startCode(0xB2), Bytes(text.begin(), text.end())});
}

// The row number itself is the start code value, so it must stay within 1 to 0xAF to be read as a
// slice. A picture 576 lines high has rows 1 to 36.
Bytes slice(int verticalPosition, const Bytes& content)
{
    return concat({startCode((unsigned char)verticalPosition), content});
}

Bytes sliceContent(size_t length, uint32_t seed)
{
    Bytes content(length);
    uint32_t state = seed;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = (unsigned char)nextRandom(state);
        // A zero is let through only after a non-zero byte and not at either end, so it cannot
        // join the zeros of the next start code. Generated bytes 17, 0, 0, 9 become 17, 0, 0x5A,
        // 9.
        bool zeroAllowed = i > 0 && content[i - 1] != 0 && i + 1 < length;
        if (b == 0 && !zeroAllowed)
            b = 0x5A;
        content[i] = b;
    }
    return content;
}

Bytes sequenceEnd()
{
    return startCode(0xB7);
}

size_t audioFrameLength(const AudioFields& fields)
{
    static const int layerOne[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
    static const int layerTwo[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    int rate = rates[fields.samplingFrequency & 3];
    // Leaving here for the reserved rate also keeps the divisions below from dividing by zero.
    if (fields.id != 1 || rate == 0)
        return 0;
    if (fields.layerField == 3)
        return size_t(12000 * layerOne[fields.bitRateIndex & 15] / rate + fields.paddingBit) * 4;
    if (fields.layerField == 2)
        return size_t(144000 * layerTwo[fields.bitRateIndex & 15] / rate + fields.paddingBit);
    return 0;
}

// The header fills exactly 4 bytes, FF FD A4 04 with the default fields. If no length is given and
// audioFrameLength finds none, as for Layer III, the result is empty.
Bytes audioFrame(const AudioFields& fields, size_t length, unsigned char seed)
{
    if (length == 0)
        length = audioFrameLength(fields);
    BitWriter writer;
    writer.put(0xFFF, 12);
    writer.put(fields.id, 1);
    writer.put(fields.layerField, 2);
    writer.put(fields.protectionBit, 1);
    writer.put(fields.bitRateIndex, 4);
    writer.put(fields.samplingFrequency, 2);
    writer.put(fields.paddingBit, 1);
    writer.put(0, 1);  // private_bit
    writer.put(0, 2);  // stereo
    writer.put(0, 2);  // mode_extension
    writer.put(0, 1);  // copyright
    writer.put(1, 1);  // original
    writer.put(0, 2);  // emphasis
    Bytes frame = writer.bytes();
    for (size_t i = frame.size(); i < length; ++i)
        frame.push_back((unsigned char)((seed + i) % 0xFE));
    // Cuts the header too when a test asks for fewer than 4 bytes.
    frame.resize(length);
    return frame;
}

Bytes pesPacket(unsigned char streamId, const Bytes& payload, const PesOptions& options)
{
    BitWriter header;
    header.put(0x80, 8);  // '10', not scrambled, no priority or alignment
    bool hasDts = options.pts >= 0 && options.dts >= 0;
    // The flags are 0 for no time, 2 for a PTS alone and 3 for both; a DTS without a PTS is
    // ignored.
    header.put(options.pts < 0 ? 0 : hasDts ? 3 : 2, 2);
    header.put(0, 6);
    // A PTS, a DTS and 3 stuffing bytes give 5 + 5 + 3 = 13. An override changes only the number
    // written, not the bytes that follow.
    int dataLength = (options.pts >= 0 ? 5 : 0) + (hasDts ? 5 : 0) + options.stuffing;
    header.put(options.headerDataLength >= 0 ? options.headerDataLength : dataLength, 8);
    if (options.pts >= 0)
        putTimestamp(header, hasDts ? 3 : 2, options.pts);
    if (hasDts)
        putTimestamp(header, 1, options.dts);
    for (int i = 0; i < options.stuffing; ++i)
        header.put(0xFF, 8);
    Bytes body = concat({header.bytes(), payload});
    // The length counts everything after its own field: a payload of 100 bytes with a PTS gives 3
    // + 5 + 100 = 108. Only the low 16 bits are written.
    size_t packetLength = options.packetLength >= 0 ? size_t(options.packetLength) : body.size();
    return concat({startCode(streamId), Bytes{(unsigned char)(packetLength >> 8), (unsigned char)packetLength}, body});
}

Bytes pesPacket(unsigned char streamId, const Bytes& payload, int64_t pts)
{
    PesOptions options;
    options.pts = pts;
    return pesPacket(streamId, payload, options);
}

// The clock value is split like a timestamp, and the fixed part takes 10 bytes after the start
// code. The stuffing count has 3 bits, so it must be 0 to 7 to match the bytes appended.
Bytes packHeader(uint64_t scr, int stuffing)
{
    BitWriter writer;
    writer.put(1, 2);  // '01': MPEG-2 pack
    writer.put(scr >> 30 & 7, 3);
    writer.put(1, 1);
    writer.put(scr >> 15 & 0x7FFF, 15);
    writer.put(1, 1);
    writer.put(scr & 0x7FFF, 15);
    writer.put(1, 1);
    writer.put(0, 9);  // SCR extension
    writer.put(1, 1);
    writer.put(25200, 22); // program_mux_rate
    writer.put(3, 2);
    writer.put(0x1F, 5);
    writer.put(stuffing, 3);
    for (int i = 0; i < stuffing; ++i)
        writer.put(0xFF, 8);
    return concat({startCode(0xBA), writer.bytes()});
}

Bytes systemHeader()
{
    BitWriter writer;
    writer.put(1, 1);
    writer.put(25200, 22); // rate_bound
    writer.put(1, 1);
    writer.put(1, 6);      // audio_bound
    writer.put(0, 1);
    writer.put(0, 1);
    writer.put(1, 1);
    writer.put(1, 1);
    writer.put(1, 1);
    writer.put(1, 5);      // video_bound
    writer.put(1, 1);
    writer.put(0x7F, 7);
    writer.put(0xE0, 8);   // video stream bounds
    writer.put(3, 2);
    writer.put(1, 1);
    // With the scale bit at 1 the bound counts 1024-byte units, here 237568 bytes; the audio bound
    // below uses 128-byte units, 4096 bytes.
    writer.put(232, 13);
    writer.put(0xC0, 8);   // audio stream bounds
    writer.put(3, 2);
    writer.put(0, 1);
    writer.put(32, 13);
    Bytes body = writer.bytes();
    // The body is 12 bytes, so the high byte of the length is 0.
    return concat({startCode(0xBB), Bytes{0, (unsigned char)body.size()}, body});
}

Bytes programEnd()
{
    return startCode(0xB9);
}

void setRtpPacket(RtpPacket& packet, uint16_t sequenceNumber, uint32_t timestamp, const Bytes& payload)
{
    // Clears what an earlier use of the packet left; header bytes not set below stay zero.
    memset(packet.datagram, 0, RTP_HEADER_BYTES);
    packet.datagram[0] = 0x80;
    packet.datagram[1] = 32;  // MPEG video payload type
    packet.datagram[2] = (unsigned char)(sequenceNumber >> 8);
    packet.datagram[3] = (unsigned char)sequenceNumber;
    for (int i = 0; i < 4; ++i)
        packet.datagram[4 + i] = (unsigned char)(timestamp >> (24 - 8 * i));
    // A payload that does not fit is cut, and payloadLength records the bytes really copied.
    size_t length = payload.size() < RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES ? payload.size()
                                                                           : RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES;
    std::copy(payload.begin(), payload.begin() + length, packet.datagram + RTP_HEADER_BYTES);
    packet.sequenceNumber = sequenceNumber;
    packet.timestamp = timestamp;
    packet.payloadLength = uint16_t(length);
}

std::vector<Bytes> audioFrames(const Bytes& stream)
{
    std::vector<Bytes> frames;
    size_t at = 0;
    // Needs four readable bytes and the 11 sync bits, so the walk ends at the first position that
    // is no frame header.
    while (at + 4 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xE0) == 0xE0) {
        AudioFields fields;
        fields.id = (stream[at + 1] >> 3) & 1;
        fields.layerField = (stream[at + 1] >> 1) & 3;
        fields.protectionBit = stream[at + 1] & 1;
        fields.bitRateIndex = stream[at + 2] >> 4;
        fields.samplingFrequency = (stream[at + 2] >> 2) & 3;
        fields.paddingBit = (stream[at + 2] >> 1) & 1;
        size_t length = audioFrameLength(fields);
        // A length of 0 would never advance, and a frame cut off by the end is left out: 1200
        // bytes of default frames give two of 576.
        if (length == 0 || at + length > stream.size())
            break;
        frames.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
    return frames;
}
