// An MPEG-2 program stream held in memory, cut into units (packs, or PES
// packets when the stream has no pack headers) with the place of every
// SCR, PTS and DTS, so that it can be sent paced and looped with its clocks
// moved on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Mpeg.h"

enum TimeFieldKind { FIELD_SCR, FIELD_TIMESTAMP };

struct TimeField {
    size_t offset;  // from the start of the unit
    TimeFieldKind kind;
};

struct StreamUnit {
    size_t offset;
    size_t length;
    int64_t time;  // 90 kHz, unwrapped, never decreasing; the send time
    size_t firstField;
    size_t fieldCount;
};

struct ProgramStream {
    std::vector<unsigned char> data;
    std::vector<StreamUnit> units;
    std::vector<TimeField> fields;
    int64_t firstRawClock = 0;  // first SCR (or PTS) as found in the file
    int64_t loopPeriod = 0;     // 90 kHz ticks one pass of the file stands for
    size_t largestUnit = 0;
};

// Loads and indexes the file; on failure returns false with a reason.
bool loadProgramStream(const std::string& path, ProgramStream* stream, std::string* error);

// Copies one unit into out (room for largestUnit bytes) with every clock
// field moved on by offset ticks, and its SCRs by scrHold more, modulo 2^33.
void copyUnit(const ProgramStream& stream, const StreamUnit& unit, int64_t offset, int64_t scrHold,
              unsigned char* out);

// Calls visit(start, end) for each PES packet of a unit (pack headers passed
// over), end bounded by the unit; stops at the first byte that starts none.
template <typename Visit>
void forEachPesPacket(unsigned char* unit, size_t length, Visit visit)
{
    size_t pos = 0;
    while (pos + PES_HEAD_BYTES <= length && isStartCodePrefix(unit + pos)) {
        if (unit[pos + 3] == PACK_START) {
            if (pos + PACK_HEADER_BYTES > length)
                return;
            pos += packHeaderLength(unit + pos);
            continue;
        }
        size_t end = std::min(length, pos + PES_HEAD_BYTES + (size_t(unit[pos + 4]) << 8 | unit[pos + 5]));
        visit(pos, end);
        pos = end;
    }
}
