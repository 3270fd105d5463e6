// The datagrams of a transport stream in sending order, timed by its PCR;
// rtp-sender's main thread.
#include "TransportSchedule.h"

#include <algorithm>

#include "Mpeg.h"

// Turns a transport stream held in memory into the list of datagrams that run sends. A first pass
// over the packets collects time marks from the PCRs; a second groups the packets and times each
// group by interpolating between marks. The datagrams point into the file's bytes, so that vector
// must stay alive and unchanged while the schedule is in use.
enum { PROBED_PACKETS = 3 };

bool isTransportStreamFile(const std::vector<uint8_t>& file)
{
    if (file.size() < PROBED_PACKETS * TS_PACKET_BYTES)
        return false;
    for (size_t at = 0; at < PROBED_PACKETS * TS_PACKET_BYTES; at += TS_PACKET_BYTES) {
        if (file[at] != TS_SYNC_BYTE)
            return false;
    }
    return true;
}

// The PCR base (90 kHz) of a packet whose adaptation field carries one.
static bool packetPcr(const uint8_t* p, int64_t* base)
{
    // The length in p[4] must cover the flags byte and the PCR before p[5] is looked at. The base
    // is 33 bits: four bytes and the top bit of p[10].
    bool adaptation = (p[3] >> 4) & 2;
    if (!adaptation || p[4] < 1 + TS_PCR_BYTES || !(p[5] & 0x10))
        return false;
    *base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 | p[10] >> 7;
    return true;
}

struct PcrMark {
    size_t packet;
    int64_t ticks;  // unwrapped
};

// The PCRs of the first PID that carries them, unwrapped over the 33 bits.
static std::vector<PcrMark> pcrMarks(const std::vector<uint8_t>& file, size_t packets)
{
    std::vector<PcrMark> marks;
    int pcrPid = -1;
    for (size_t i = 0; i < packets; ++i) {
        const uint8_t* p = file.data() + i * TS_PACKET_BYTES;
        int pid = (p[1] & 0x1F) << 8 | p[2];
        int64_t base = 0;
        if (p[0] != TS_SYNC_BYTE || (pcrPid >= 0 && pid != pcrPid) || !packetPcr(p, &base))
            continue;
        pcrPid = pid;
        if (!marks.empty()) {
            int64_t last = marks.back().ticks;
            // Lifts the base into the range last lies in, and one range further when it falls over
            // half a range behind. With last 100 ticks before a range's end and a new base of 50,
            // the mark lands 150 ticks after last.
            base += (last - last % PROGRAM_STREAM_RANGE);
            if (base < last - PROGRAM_STREAM_RANGE / 2)
                base += PROGRAM_STREAM_RANGE;
        }
        marks.push_back({i, base});
    }
    return marks;
}

// A packet's time between the PCRs around it; before the first and after
// the last, those PCRs'.
static int64_t packetTicks(const std::vector<PcrMark>& marks, size_t* next, size_t packet)
{
    // The cursor only moves forward, so calls must come with rising packet numbers.
    while (*next < marks.size() && marks[*next].packet <= packet)
        ++*next;
    if (*next == 0)
        return marks.front().ticks;
    const PcrMark& before = marks[*next - 1];
    if (*next == marks.size())
        return before.ticks;
    const PcrMark& after = marks[*next];
    // Marks at packets 10 and 20 with ticks 1000 and 1900 put packet 17 at 1000 + 900 * 7 / 10 =
    // 1630.
    return before.ticks + (after.ticks - before.ticks) * int64_t(packet - before.packet) /
                              int64_t(after.packet - before.packet);
}

bool buildTransportSchedule(const std::vector<uint8_t>& file, Schedule* schedule, std::string* error)
{
    size_t packets = file.size() / TS_PACKET_BYTES;
    std::vector<PcrMark> marks = pcrMarks(file, packets);
    if (marks.empty()) {
        *error = "no PCR in the transport stream";
        return false;
    }
    size_t next = 0;
    for (size_t i = 0; i < packets; i += TS_PACKETS_PER_DATAGRAM) {
        ScheduledDatagram d;
        d.transport = true;
        d.sendTicks = d.pts = packetTicks(marks, &next, i);
        d.payload = file.data() + i * TS_PACKET_BYTES;
        // The last datagram takes what is left: 16 packets go as 7, 7 and 2.
        size_t count = std::min<size_t>(packets - i, TS_PACKETS_PER_DATAGRAM);
        d.length = uint16_t(count * TS_PACKET_BYTES);
        schedule->datagrams.push_back(d);
    }
    schedule->firstPts = schedule->datagrams.front().pts;
    // With a single mark the difference is 0; the + 1 then keeps run from taking a remainder by
    // zero.
    schedule->loopTicks = marks.back().ticks - marks.front().ticks + 1;
    return true;
}
