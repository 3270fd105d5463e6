// Builds MPEG stream pieces byte by byte for tests, independently of the player.
#include "StreamBuilder.h"

#include <algorithm>
#include <cstring>

namespace {

// Writes fields most significant bit first.
class BitWriter {
public:
    // Bits of value above the given width are dropped without notice. A byte is added when its
    // first bit is written, so put(5, 3) on an empty writer leaves 0xA0 and the next field
    // continues at the fourth bit.
    void put(uint64_t value, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_used % 8 == 0)
                m_bytes.push_back(0);
            if ((value >> i) & 1)
                m_bytes.back() |= uint8_t(0x80 >> (m_used % 8));
            m_used++;
        }
    }
    // An unfinished last byte is already padded with zero bits.
    Bytes bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
    // Counts bits, not bytes; m_bytes always holds this count divided by 8, rounded up.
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
    // The low bits of such a generator repeat after short periods, so they are shifted out.
    return state >> 8;
}

// Spreads a 33-bit time over five bytes as 3, 15 and 15 bits, each followed by a marker bit that
// breaks up long runs of zeros. With prefix 2, the value 90000 splits into 0, 2 and 24464 and
// gives 21 00 05 BF 21.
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

// The CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, no reflection).
uint32_t mpegCrc(const Bytes& data)
{
    // Starts from all ones and ends without a final inversion, so running it over a section
    // including its CRC yields 0.
    uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            bool top = ((crc >> 31) ^ (byte >> bit)) & 1;
            crc <<= 1;
            if (top)
                crc ^= 0x04C11DB7;
        }
    }
    return crc;
}

// A long-form section: table id, length, id, version, section numbers 0, body, CRC.
Bytes section(int tableId, int id, int version, const Bytes& body)
{
    // Counts what follows the length field: five header bytes, the body and the CRC. A body of 4
    // bytes gives 13, and 16 bytes in total.
    size_t length = 5 + body.size() + 4;
    // The length's upper bits share a byte with 0xB0, so it must stay below 4096. 0xC1 sets the
    // reserved bits and marks the table as current; version 3 turns it into 0xC7.
    Bytes all = {(unsigned char)tableId, (unsigned char)(0xB0 | length >> 8), (unsigned char)length,
                 (unsigned char)(id >> 8), (unsigned char)id, (unsigned char)(0xC1 | (version & 31) << 1), 0, 0};
    append(all, body);
    // Must come after the body is appended, since it covers each byte before the CRC itself.
    uint32_t crc = mpegCrc(all);
    append(all, Bytes{(unsigned char)(crc >> 24), (unsigned char)(crc >> 16), (unsigned char)(crc >> 8),
                      (unsigned char)crc});
    return all;
}

Bytes pidBytes(int pid)
{
    // The 13-bit pid sits below three reserved bits set to 1, so 0x100 becomes E1 00.
    return {(unsigned char)(0xE0 | pid >> 8), (unsigned char)pid};
}

// One packet: header, an adaptation field of the given bytes (none when
// empty and fill is false), payload; stuffed to 188 bytes in the adaptation field.
Bytes tsPacket(int pid, bool unitStart, int counter, const Bytes& adaptation, const Bytes& payload)
{
    Bytes packet = {0x47, (unsigned char)((unitStart ? 0x40 : 0) | (pid >> 8 & 0x1F)), (unsigned char)pid};
    // The payload may hold at most 184 bytes, and one less than that minus the adaptation bytes
    // when there are any; otherwise this unsigned subtraction or the length byte below wraps.
    size_t room = 184 - payload.size();
    bool withField = !adaptation.empty() || room > 0;
    // 0x30 announces a field and a payload, 0x10 a payload alone. Callers may let the counter run
    // on, as it is cut to four bits here.
    packet.push_back((unsigned char)((withField ? 0x30 : 0x10) | (counter & 15)));
    if (withField) {
        // Stuffing needs a flags byte of 0 before it, or the first 0xFF would be read as flags. A
        // payload of 100 leaves 84 bytes: length 83, flags 0 and 82 of stuffing. With one spare
        // byte, the length byte 0 is the whole field.
        Bytes field = adaptation.empty() && room > 1 ? Bytes{0} : adaptation;
        packet.push_back((unsigned char)(room - 1));
        append(packet, field);
        packet.resize(5 + room - 1, 0xFF);
    }
    append(packet, payload);
    return packet;
}

}  // namespace

void append(Bytes& to, const Bytes& more)
{
    // The two must be different objects, since growing a vector from its own range is undefined.
    to.insert(to.end(), more.begin(), more.end());
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        append(all, part);
    return all;
}

// The fields add up to 64 bits, so they end on a byte boundary with no padding. A size of 720 by
// 576 begins 2D 02 40. Values too wide for their field lose their upper bits in put.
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
    // The zero fields from here include the upper bits of width, height and bit rate, so the
    // values in the sequence header stand unchanged. The lone 1 among them is a marker bit.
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
    // Twelve bits of seconds and pictures follow the marker, which puts it at bit 12.
    writer.put(1 << 12, 25); // time code 00:00:00:00 with its marker bit
    writer.put(1, 1);  // closed_gop
    writer.put(0, 1);  // broken_link
    writer.put(0, 5);
    return concat({startCode(0xB8), writer.bytes()});
}

// The length depends on the type: 30 bits for type 1, 34 for type 2 and 38 for type 3, each padded
// with zeros to a whole byte. Type 1 with reference 0 gives 00 0F FF F8 after the start code.
// References wrap at 1024.
Bytes pictureHeader(int temporalReference, int codingType)
{
    BitWriter writer;
    writer.put(temporalReference, 10);
    writer.put(codingType, 3);
    writer.put(0xFFFF, 16); // vbv_delay
    if (codingType == 2 || codingType == 3)
        writer.put(0x7, 4); // full_pel_forward_vector, forward_f_code
    if (codingType == 3)
        writer.put(0x7, 4);
    writer.put(0, 1);       // extra_bit_picture
    return concat({startCode(0x00), writer.bytes()});
}

// Fills exactly five bytes. The structure (1 top field, 2 bottom field, 3 frame) lands in the low
// two bits of the third, so a frame reads 8F FF F3 40 00 after the start code.
Bytes pictureCodingExtension(int pictureStructure)
{
    BitWriter writer;
    writer.put(8, 4);       // picture coding extension
    writer.put(0xFFFF, 16); // f_codes
    writer.put(0, 2);       // intra_dc_precision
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
    writer.put(0, 6);
    return concat({startCode(0xB5), writer.bytes()});
}

Bytes userData(const std::string& text)
{
    // The text is copied as it is, so it must not contain the bytes 00 00 01.
    return concat({startCode(0xB2), Bytes(text.begin(), text.end())});
}

Bytes slice(int verticalPosition, const Bytes& content)
{
    // The row number is itself the start code value, counted from 1; 0 would make a picture
    // header.
    return concat({startCode((unsigned char)verticalPosition), content});
}

Bytes sliceContent(size_t length, uint32_t seed)
{
    Bytes content(length);
    uint32_t state = seed;
    for (size_t i = 0; i < length; ++i) {
        unsigned char b = (unsigned char)nextRandom(state);
        // A zero is kept only between other bytes and never next to another zero. The content
        // therefore can't form a start code by itself, nor lend a zero to the one that follows.
        // The same seed and length always give the same bytes.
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

// Gives 0 where no length is computed: an id other than 1, the reserved sampling code 3, or a
// layer code other than 3 (Layer I) and 2 (Layer II). Bit rate indexes 0 and 15 stand for rate 0
// in the tables, which are in kbit/s.
size_t audioFrameLength(const AudioFields& fields)
{
    static const int layerOne[16] = {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0};
    static const int layerTwo[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int rates[4] = {44100, 48000, 32000, 0};
    int rate = rates[fields.samplingFrequency & 3];
    if (fields.id != 1 || rate == 0)
        return 0;
    if (fields.layerField == 3)
        return size_t(12000 * layerOne[fields.bitRateIndex & 15] / rate + fields.paddingBit) * 4;
    // Slots are single bytes here: 192 kbit/s at 44100 Hz gives 626, or 627 with padding.
    if (fields.layerField == 2)
        return size_t(144000 * layerTwo[fields.bitRateIndex & 15] / rate + fields.paddingBit);
    return 0;
}

Bytes audioFrame(const AudioFields& fields, size_t length, unsigned char seed)
{
    // 0 asks for the length the fields imply. If that is 0 too, the resize at the end leaves an
    // empty frame.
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
    // The remainder stays below 0xFE, so no 0xFF appears after the header to be mistaken for a
    // sync word.
    for (size_t i = frame.size(); i < length; ++i)
        frame.push_back((unsigned char)((seed + i) % 0xFE));
    frame.resize(length);
    return frame;
}

Bytes pesPacket(unsigned char streamId, const Bytes& payload, const PesOptions& options)
{
    BitWriter header;
    header.put(0x80, 8);  // '10', not scrambled, no priority or alignment
    // A decoding time is written only beside a presentation time, as the two flag bits have no
    // valid code for it alone.
    bool hasDts = options.pts >= 0 && options.dts >= 0;
    header.put(options.pts < 0 ? 0 : hasDts ? 3 : 2, 2);
    header.put(0, 6);
    int dataLength = (options.pts >= 0 ? 5 : 0) + (hasDts ? 5 : 0) + options.stuffing;
    // A non-negative option replaces the declared count but not the bytes written, so the header
    // can disagree with its contents.
    header.put(options.headerDataLength >= 0 ? options.headerDataLength : dataLength, 8);
    // The prefix repeats the flags: 2 for a lone presentation time, 3 when a decoding time
    // follows, which itself carries 1.
    if (options.pts >= 0)
        putTimestamp(header, hasDts ? 3 : 2, options.pts);
    if (hasDts)
        putTimestamp(header, 1, options.dts);
    for (int i = 0; i < options.stuffing; ++i)
        header.put(0xFF, 8);
    Bytes body = concat({header.bytes(), payload});
    // Counts the bytes after the length field: a payload of 100 with one timestamp gives 3 + 5 +
    // 100 = 108. An option of 0 is written as 0, not computed.
    size_t packetLength = options.packetLength >= 0 ? size_t(options.packetLength) : body.size();
    return concat({startCode(streamId), Bytes{(unsigned char)(packetLength >> 8), (unsigned char)packetLength}, body});
}

Bytes pesPacket(unsigned char streamId, const Bytes& payload, int64_t pts)
{
    PesOptions options;
    // A negative pts leaves the timestamp out.
    options.pts = pts;
    return pesPacket(streamId, payload, options);
}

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
    // Three bits hold the count while the loop writes all of it, so stuffing must lie between 0
    // and 7. The pack then takes 14 bytes plus the stuffing.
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
    // The scale bit before each bound picks its unit: 232 times 1024 bytes for video, 32 times 128
    // bytes for audio.
    writer.put(232, 13);
    writer.put(0xC0, 8);   // audio stream bounds
    writer.put(3, 2);
    writer.put(0, 1);
    writer.put(32, 13);
    Bytes body = writer.bytes();
    // The body is 12 bytes, six fixed and three for each of the two streams, so the upper length
    // byte can be 0.
    return concat({startCode(0xBB), Bytes{0, (unsigned char)body.size()}, body});
}

Bytes programEnd()
{
    return startCode(0xB9);
}

void setRtpPacket(RtpPacket& packet, uint16_t sequenceNumber, uint32_t timestamp, const Bytes& payload)
{
    // Clears the header bytes that are not set below, such as the source identifier.
    memset(packet.datagram, 0, RTP_HEADER_BYTES);
    packet.datagram[0] = 0x80;
    packet.datagram[1] = 32;  // MPEG video payload type
    packet.datagram[2] = (unsigned char)(sequenceNumber >> 8);
    packet.datagram[3] = (unsigned char)sequenceNumber;
    for (int i = 0; i < 4; ++i)
        packet.datagram[4 + i] = (unsigned char)(timestamp >> (24 - 8 * i));
    // A payload larger than the datagram's room is cut, and payloadLength records what was kept.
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
    // Reads four header bytes, so fewer left over end the walk. It also stops at the first
    // position without a sync word and does not search for the next one.
    while (at + 4 <= stream.size() && stream[at] == 0xFF && (stream[at + 1] & 0xE0) == 0xE0) {
        AudioFields fields;
        fields.id = (stream[at + 1] >> 3) & 1;
        fields.layerField = (stream[at + 1] >> 1) & 3;
        fields.protectionBit = stream[at + 1] & 1;
        fields.bitRateIndex = stream[at + 2] >> 4;
        fields.samplingFrequency = (stream[at + 2] >> 2) & 3;
        fields.paddingBit = (stream[at + 2] >> 1) & 1;
        size_t length = audioFrameLength(fields);
        // A length of 0 would never advance. A frame cut off by the end of the stream is left out.
        if (length == 0 || at + length > stream.size())
            break;
        frames.emplace_back(stream.begin() + at, stream.begin() + at + length);
        at += length;
    }
    return frames;
}

Bytes patSection(const std::vector<TsProgramEntry>& programs, int version)
{
    Bytes body;
    // Each program takes four bytes: number 1 with its map on pid 0x100 gives 00 01 E1 00.
    for (const TsProgramEntry& program : programs)
        append(body, concat({Bytes{(unsigned char)(program.number >> 8), (unsigned char)program.number},
                             pidBytes(program.pmtPid)}));
    return section(0x00, 1, version, body);
}

Bytes pmtSection(int programNumber, int pcrPid, const std::vector<TsStreamEntry>& streams, int version)
{
    // F0 00 is a descriptor length of 0 below four reserved bits, here for the program and again
    // for each stream. Two streams make a body of 14 bytes.
    Bytes body = concat({pidBytes(pcrPid), Bytes{0xF0, 0}});
    for (const TsStreamEntry& stream : streams)
        append(body, concat({Bytes{(unsigned char)stream.type}, pidBytes(stream.pid), Bytes{0xF0, 0}}));
    return section(0x02, programNumber, version, body);
}

Bytes tsSectionPackets(int pid, const Bytes& sectionBytes, int* counter)
{
    // The leading 0 is the pointer field: the section starts right behind it.
    Bytes data = concat({Bytes{0}, sectionBytes});
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 184) {
        Bytes payload(data.begin() + at, data.begin() + std::min(data.size(), at + 184));
        // Sections are padded with 0xFF after their end, not through an adaptation field, so
        // tsPacket always gets a full 184 bytes. A section of 200 bytes fills one packet and puts
        // 17 bytes in a second. The caller's counter runs on between calls to keep the pid
        // continuous.
        payload.resize(184, 0xFF);
        append(out, tsPacket(pid, at == 0, (*counter)++, {}, payload));
    }
    return out;
}

Bytes tsPesPackets(int pid, const Bytes& pes, int* counter, const TsPesOptions& options)
{
    Bytes out;
    size_t at = 0;
    bool first = true;
    // The test of first makes an empty input still produce one packet, which can carry a clock or
    // discontinuity flag.
    while (at < pes.size() || first) {
        Bytes adaptation;
        if (first && (options.pcr >= 0 || options.discontinuity)) {
            unsigned char flags = (options.discontinuity ? 0x80 : 0) | (options.pcr >= 0 ? 0x10 : 0);
            adaptation.push_back(flags);
            if (options.pcr >= 0) {
                // The 33-bit base fills four bytes and the top bit of the fifth, followed by six
                // reserved ones and an extension of 0. For 90000 the bytes are 00 00 AF C8 7E 00.
                uint64_t base = uint64_t(options.pcr);
                append(adaptation, Bytes{(unsigned char)(base >> 25), (unsigned char)(base >> 17),
                                         (unsigned char)(base >> 9), (unsigned char)(base >> 1),
                                         (unsigned char)((base & 1) << 7 | 0x7E), 0});
            }
        }
        // The extra 1 is the field's length byte. With a clock the first packet has room for 176
        // bytes; a short last piece is stuffed by tsPacket.
        size_t room = 184 - (adaptation.empty() ? 0 : 1 + adaptation.size());
        size_t take = std::min(room, pes.size() - at);
        append(out, tsPacket(pid, first, (*counter)++, adaptation, Bytes(pes.begin() + at, pes.begin() + at + take)));
        at += take;
        first = false;
    }
    return out;
}

Bytes tsPacketAt(const Bytes& stream, size_t index)
{
    // The index counts from 0 and must name a whole packet within the stream.
    return Bytes(stream.begin() + index * 188, stream.begin() + (index + 1) * 188);
}

Bytes withoutTsPacket(const Bytes& stream, size_t index)
{
    Bytes out(stream.begin(), stream.begin() + index * 188);
    // The other packets keep their counters, so the removed packet's pid shows a gap as after a
    // loss.
    out.insert(out.end(), stream.begin() + (index + 1) * 188, stream.end());
    return out;
}

void setTsSectionVersion(Bytes& stream, int pid, int version)
{
    for (size_t at = 0; at + 188 <= stream.size(); at += 188) {
        unsigned char* packet = &stream[at];
        // Only packets in which a section of this pid starts are changed.
        if (packet[0] != 0x47 || !(packet[1] & 0x40) || ((packet[1] & 0x1F) << 8 | packet[2]) != pid)
            continue;
        size_t payload = 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
        // Skips the pointer field and the bytes it counts. In a packet from tsSectionPackets the
        // section starts at offset 5 and its version byte is at 10.
        size_t start = payload + 1 + packet[payload];
        size_t length = 3 + ((packet[start + 1] & 0x0F) << 8 | packet[start + 2]);
        // A section that continues in the next packet is left unchanged, since its CRC lies
        // outside this one.
        if (start + length > 188)
            continue;
        packet[start + 5] = (unsigned char)((packet[start + 5] & 0xC1) | (version & 31) << 1);
        // The new version alters the checksum, so it is computed again over all but the last four
        // bytes; with the old one a receiver would reject the section.
        uint32_t crc = mpegCrc(Bytes(packet + start, packet + start + length - 4));
        for (int i = 0; i < 4; ++i)
            packet[start + length - 4 + i] = (unsigned char)(crc >> (24 - 8 * i));
    }
}
