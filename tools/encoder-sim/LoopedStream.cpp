// Loads and indexes the program stream the simulator sends, and moves its
// clocks on per pass. Loaded on the main thread, copied by connection threads.
#include "LoopedStream.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Mpeg.h"

namespace {

const int64_t CLOCK_MASK = PROGRAM_STREAM_RANGE - 1;

// Joins the 33 bits of the SCR base, which are spread over five bytes in groups of 3, 2, 8, 5, 2,
// 8 and 5 bits with marker bits between them. The extension behind it is not read.
int64_t readScr(const unsigned char* p)
{
    return int64_t((p[0] >> 3) & 7) << 30 | int64_t(p[0] & 3) << 28 | int64_t(p[1]) << 20 |
           int64_t((p[2] >> 3) & 0x1F) << 15 | int64_t(p[2] & 3) << 13 | int64_t(p[3]) << 5 | ((p[4] >> 3) & 0x1F);
}

// The reverse of readScr. The masks keep the prefix, the marker bits and the start of the
// extension as they were, so only the 33-bit base changes.
void writeScr(unsigned char* p, int64_t v)
{
    p[0] = uint8_t((p[0] & 0xC4) | ((v >> 30) & 7) << 3 | ((v >> 28) & 3));
    p[1] = uint8_t(v >> 20);
    p[2] = uint8_t((p[2] & 0x04) | ((v >> 15) & 0x1F) << 3 | ((v >> 13) & 3));
    p[3] = uint8_t(v >> 5);
    p[4] = uint8_t((p[4] & 0x07) | (v & 0x1F) << 3);
}

// PTS and DTS are laid out unlike the SCR, with groups of 3, 15 and 15 bits. The four prefix bits
// and the markers are kept.
void writeTimestamp(unsigned char* p, int64_t v)
{
    p[0] = uint8_t((p[0] & 0xF1) | ((v >> 30) & 7) << 1);
    p[1] = uint8_t(v >> 22);
    p[2] = uint8_t(((v >> 15) & 0x7F) << 1 | (p[2] & 1));
    p[3] = uint8_t(v >> 7);
    p[4] = uint8_t((v & 0x7F) << 1 | (p[4] & 1));
}

// The step from one 33-bit clock reading to the next, taken as the shorter way round.
int64_t clockStep(int64_t from, int64_t to)
{
    // From 2^33 - 100 to 50 the step is 150, not a jump back over the whole range; the other way
    // round it is -150.
    int64_t delta = (to - from) & CLOCK_MASK;
    return delta >= PROGRAM_STREAM_RANGE / 2 ? delta - PROGRAM_STREAM_RANGE : delta;
}

// Walks the file once and fills the stream's units and fields. Fields are collected while a unit
// is open, and closeUnit then hands them to that unit, so it must run before the first field of
// the next one is added.
struct Indexer {
    explicit Indexer(ProgramStream& stream) : s(stream) {}

    ProgramStream& s;
    bool hasPacks = false;
    size_t unitStart = 0;
    size_t unitFirstField = 0;
    // -1 means that no clock was found yet; the unit then takes the time of the one before it.
    int64_t unitRaw = -1;  // clock reading of the unit being gathered
    bool clockSeen = false;
    int64_t lastRaw = 0;
    int64_t lastTime = 0;
    std::vector<int64_t> videoTimes;
    int64_t lastVideoRaw = -1;
    // The last four video bytes. All ones at the start, so that no start code can appear out of
    // bytes never read.
    uint32_t videoShift = 0xFFFFFFFF;
    int64_t pictures = 0;

    void closeUnit(size_t end)
    {
        if (end > unitStart) {
            if (unitRaw >= 0) {
                // The first clock seen becomes time 0, and later ones are added up as steps, so a
                // wrap inside the file does not show in the unit times.
                int64_t time = clockSeen ? lastTime + clockStep(lastRaw, unitRaw) : 0;
                if (!clockSeen)
                    s.firstRawClock = unitRaw;
                clockSeen = true;
                lastRaw = unitRaw;
                // A clock that steps back must not lower the time, as units are sent in file order
                // and streamBody searches the start position by time.
                lastTime = std::max(lastTime, time);
            }
            StreamUnit unit = {unitStart, end - unitStart, lastTime, unitFirstField, s.fields.size() - unitFirstField};
            s.units.push_back(unit);
            s.largestUnit = std::max(s.largestUnit, unit.length);
        }
        unitStart = end;
        unitFirstField = s.fields.size();
        unitRaw = -1;
    }

    void addField(size_t at, TimeFieldKind kind) { s.fields.push_back({at - unitStart, kind}); }

    void noteVideoPts(int64_t raw)
    {
        // PTS come in coding order and may step back where pictures are reordered, so these times
        // are neither sorted nor limited here; setLoopPeriod sorts its own copy.
        int64_t time = videoTimes.empty() ? 0 : videoTimes.back() + clockStep(lastVideoRaw, raw);
        videoTimes.push_back(time);
        lastVideoRaw = raw;
    }

    // Picture start codes in the video payload, also when one is split
    // over two packets.
    void countPictures(size_t from, size_t to)
    {
        for (size_t i = from; i < to; ++i) {
            // The shift register lives on between packets: one ending in 00 00 01 and the next
            // beginning with 00 still count as one picture.
            videoShift = videoShift << 8 | s.data[i];
            pictures += videoShift == 0x00000100;
        }
    }

    bool pack(size_t pos, std::string* error)
    {
        const std::vector<unsigned char>& d = s.data;
        closeUnit(pos);
        // A header cut off by the end of the file still opens a unit, but without a clock.
        if (pos + PACK_HEADER_BYTES > d.size())
            return true;
        // Tests the leading bits 01 and the first marker bit. An MPEG-1 pack begins with 0010, as
        // in 0x21, and is refused.
        if ((d[pos + 4] & 0xC4) != 0x44) {
            *error = "not an MPEG-2 program stream (pack header at byte " + std::to_string(pos) + ")";
            return false;
        }
        addField(pos + 4, FIELD_SCR);
        unitRaw = readScr(&d[pos + 4]);
        return true;
    }

    void pes(size_t pos)
    {
        const std::vector<unsigned char>& d = s.data;
        uint8_t id = d[pos + 3];
        if (!hasPacks)
            closeUnit(pos);
        // Packets without the optional header, cut short or lacking the MPEG-2 marker 10 have no
        // time stamps to index; their bytes are still sent with the unit.
        if (!hasPesHeader(id) || pos + PES_FIXED_HEADER > d.size() || (d[pos + 6] & 0xC0) != 0x80)
            return;
        unsigned flags = d[pos + 7] >> 6;
        unsigned headerLength = d[pos + 8];
        bool video = isVideoStream(id);
        if (video)
            countPictures(std::min(d.size(), pos + PES_FIXED_HEADER + headerLength),
                          std::min(d.size(), pos + PES_HEAD_BYTES + (size_t(d[pos + 4]) << 8 | d[pos + 5])));
        if ((flags & 2) == 0 || headerLength < PES_TIMESTAMP_BYTES || pos + PES_PTS_AT + PES_TIMESTAMP_BYTES > d.size())
            return;
        addField(pos + PES_PTS_AT, FIELD_TIMESTAMP);
        int64_t pts = readTimestamp(&d[pos + PES_PTS_AT]);
        // Without packs the DTS paces the packet where there is one, since it follows the sending
        // order while the PTS may run ahead of it.
        int64_t clock = pts;
        if (flags == 3 && headerLength >= 2 * PES_TIMESTAMP_BYTES &&
            pos + PES_DTS_AT + PES_TIMESTAMP_BYTES <= d.size()) {
            addField(pos + PES_DTS_AT, FIELD_TIMESTAMP);
            clock = readTimestamp(&d[pos + PES_DTS_AT]);
        }
        if (!hasPacks && unitRaw < 0)
            unitRaw = clock;
        if (video)
            noteVideoPts(pts);
    }

    bool run(std::string* error)
    {
        const std::vector<unsigned char>& d = s.data;
        // Whether the file has packs must be known before the first packet, because it decides
        // where units are cut.
        for (size_t i = 0; i + 4 <= d.size() && !hasPacks; ++i)
            hasPacks = isStartCodePrefix(&d[i]) && d[i + 3] == PACK_START;
        size_t pos = 0;
        while (pos + 4 <= d.size()) {
            if (!isStartCodePrefix(&d[pos])) {
                ++pos;
                continue;
            }
            uint8_t code = d[pos + 3];
            if (code == PACK_START) {
                if (!pack(pos, error))
                    return false;
                pos += pos + PACK_HEADER_BYTES <= d.size() ? packHeaderLength(&d[pos]) : uint32_t(START_CODE_BYTES);
            } else if (code == PROGRAM_END) {
                // A live encoder never ends its stream; the end code is left out.
                closeUnit(pos);
                pos += START_CODE_BYTES;
                unitStart = pos;
            } else if (code >= SYSTEM_HEADER && pos + PES_HEAD_BYTES <= d.size()) {
                pes(pos);
                // Jumps over the payload, so that start codes inside the video are not taken for
                // packets.
                pos += PES_HEAD_BYTES + (size_t(d[pos + 4]) << 8 | d[pos + 5]);
            } else {
                ++pos;
            }
        }
        closeUnit(d.size());
        return true;
    }

    // One pass of the file lasts as long as its pictures (their number times
    // the shortest step between two picture times), so that the first
    // picture of the next pass follows the last one of this pass.
    void setLoopPeriod()
    {
        std::vector<int64_t> times = videoTimes;
        std::sort(times.begin(), times.end());
        times.erase(std::unique(times.begin(), times.end()), times.end());
        if (times.size() >= 2 && pictures > 0) {
            // The shortest step is used because a picture may lack a PTS: steps of 3600 and 7200
            // mean 3600 per picture, and 250 pictures make 900000 ticks, or 10 s.
            int64_t step = times[1] - times[0];
            for (size_t i = 2; i < times.size(); ++i)
                step = std::min(step, times[i] - times[i - 1]);
            s.loopPeriod = pictures * step;
            return;
        }
        int64_t span = s.units.empty() ? 0 : s.units.back().time;
        // Without usable picture times, the span is extended by the average step between units:
        // units at 0, 100, 200 and 300 give 400. The period must end up above zero, as streamBody
        // divides by it.
        s.loopPeriod = s.units.size() > 1 ? span + span / int64_t(s.units.size() - 1) : 0;
        if (s.loopPeriod <= 0)
            s.loopPeriod = CLOCK_HZ;
    }
};

}  // namespace

bool loadProgramStream(const std::string& path, ProgramStream* stream, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    stream->data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (stream->data.empty()) {
        *error = path + " is empty";
        return false;
    }
    Indexer indexer(*stream);
    if (!indexer.run(error))
        return false;
    // Happens when the file holds nothing but program end codes, as these are left out of the
    // units.
    if (stream->units.empty()) {
        *error = path + " holds no stream data";
        return false;
    }
    indexer.setLoopPeriod();
    return true;
}

// Changes only the caller's copy, so connections can share one stream while each keeps its own
// offset.
void copyUnit(const ProgramStream& stream, const StreamUnit& unit, int64_t offset, int64_t scrHold, unsigned char* out)
{
    memcpy(out, &stream.data[unit.offset], unit.length);
    for (size_t i = 0; i < unit.fieldCount; ++i) {
        const TimeField& field = stream.fields[unit.firstField + i];
        unsigned char* p = out + field.offset;
        if (field.kind == FIELD_SCR)
            writeScr(p, (readScr(p) + offset + scrHold) & CLOCK_MASK);
        else
            writeTimestamp(p, (readTimestamp(p) + offset) & CLOCK_MASK);
    }
}
