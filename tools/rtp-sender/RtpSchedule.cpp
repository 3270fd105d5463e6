// The datagrams of one pass in sending order; rtp-sender's main thread.
#include "RtpSchedule.h"

#include <algorithm>
#include <cmath>

// RFC 2250 video-specific header.
static void videoHeader(const VideoAccessUnit& unit, bool sequence, bool begin, bool end, uint8_t* out)
{
    // The fields are ORed into one word and written high byte first. The masks keep
    // temporalReference and pictureType in their fields, but motionBits goes in unmasked and must
    // fit the low 8 bits. Reference 5, type 1, all three flags set and no motion bits give
    // 0x00053900, so the bytes 00 05 39 00.
    uint32_t h = static_cast<uint32_t>(unit.temporalReference & 0x3FF) << 16;
    h |= (sequence ? 1u : 0u) << 13 | (begin ? 1u : 0u) << 12 | (end ? 1u : 0u) << 11;
    h |= static_cast<uint32_t>(unit.pictureType & 7) << 8 | unit.motionBits;
    out[0] = static_cast<uint8_t>(h >> 24);
    out[1] = static_cast<uint8_t>(h >> 16);
    out[2] = static_cast<uint8_t>(h >> 8);
    out[3] = static_cast<uint8_t>(h);
}

// End of the next fragment from pos: the last start code that keeps it within
// the payload limit, else the limit itself.
static size_t fragmentEnd(const std::vector<uint8_t>& b, size_t pos, size_t end)
{
    size_t limit = std::min(end, pos + MAX_PAYLOAD_BYTES);
    if (limit == end)
        return end;
    // Searching back from the limit finds the longest fragment that stops just before a start
    // code. k stays above pos, so a fragment is never empty and the caller's loop moves on.
    for (size_t k = limit; k > pos; --k) {
        if (startCodeAt(b, k))
            return k;
    }
    return limit;
}

static void scheduleVideo(const ElementaryStream& video, const std::vector<VideoAccessUnit>& units,
                          double frameTicks, std::vector<ScheduledDatagram>* out)
{
    // Time of picture 0, worked back from the first picture that carries a timestamp: if picture 2
    // has dts 10800 and frameTicks is 3600, the base is 3600. It stays 0 when no picture has one.
    int64_t decodeBase = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].hasPts) {
            decodeBase = (units[i].hasDts ? units[i].dts : units[i].pts) - std::llround(i * frameTicks);
            break;
        }
    }
    for (size_t i = 0; i < units.size(); ++i) {
        const VideoAccessUnit& unit = units[i];
        size_t end = unit.offset + unit.length;
        for (size_t pos = unit.offset; pos < end;) {
            size_t next = fragmentEnd(video.bytes, pos, end);
            ScheduledDatagram d;
            // Computed from the index, not summed up, so rounding errors do not build up. All
            // fragments of a picture share this time.
            d.sendTicks = decodeBase + std::llround(i * frameTicks);
            d.pts = unit.pts;
            d.marker = next == end;
            // Points into the stream's own buffer, which must stay alive and unmoved as long as
            // the schedule is used.
            d.payload = &video.bytes[pos];
            d.length = static_cast<uint16_t>(next - pos);
            // A single slice of 3000 bytes goes out as 1400, 1400 and 200 bytes: begin is set on
            // the first piece only, unitEnd on the last only.
            bool begin = startCodeAt(video.bytes, pos);
            bool unitEnd = next == end || startCodeAt(video.bytes, next);
            videoHeader(unit, unit.sequenceHeader && pos == unit.offset, begin, unitEnd, d.mpegHeader);
            out->push_back(d);
            pos = next;
        }
    }
}

// Whole frames packed up to the payload limit; a larger frame goes out in
// pieces, each with its offset in the frame (RFC 2250 audio-specific header).
static void scheduleAudio(const ElementaryStream& audio, const std::vector<AudioFrame>& frames,
                          std::vector<ScheduledDatagram>* out)
{
    for (size_t i = 0; i < frames.size();) {
        const AudioFrame& first = frames[i];
        ScheduledDatagram d;
        d.audio = true;
        d.sendTicks = d.pts = first.pts;
        // A frame of 1728 bytes becomes pieces of 1400 and 328 bytes with offsets 0 and 0x0578,
        // all under the frame's one timestamp.
        if (first.length > MAX_PAYLOAD_BYTES) {
            for (size_t done = 0; done < first.length; done += MAX_PAYLOAD_BYTES) {
                d.payload = &audio.bytes[first.offset + done];
                d.length = static_cast<uint16_t>(std::min<size_t>(MAX_PAYLOAD_BYTES, first.length - done));
                d.mpegHeader[2] = static_cast<uint8_t>(done >> 8);
                d.mpegHeader[3] = static_cast<uint8_t>(done);
                out->push_back(d);
            }
            ++i;
            continue;
        }
        size_t length = 0;
        size_t k = i;
        // One pointer and length describe the payload, so packing stops where the frames are not
        // adjacent in the buffer. Of three 576-byte frames two are packed (1152 bytes). The first
        // frame always fits here, so i advances.
        while (k < frames.size() && frames[k].offset == first.offset + length &&
               length + frames[k].length <= MAX_PAYLOAD_BYTES)
            length += frames[k++].length;
        d.payload = &audio.bytes[first.offset];
        d.length = static_cast<uint16_t>(length);
        out->push_back(d);
        i = k;
    }
}

Schedule buildSchedule(const DemuxedStreams& streams, const std::vector<VideoAccessUnit>& units,
                       const std::vector<AudioFrame>& frames, double frameTicks)
{
    Schedule schedule;
    scheduleVideo(streams.video, units, frameTicks, &schedule.datagrams);
    scheduleAudio(streams.audio, frames, &schedule.datagrams);
    // Stability matters: fragments of a picture have equal times and must keep their order. On a
    // tie video goes before audio.
    std::stable_sort(schedule.datagrams.begin(), schedule.datagrams.end(),
                     [](const ScheduledDatagram& a, const ScheduledDatagram& b) { return a.sendTicks < b.sendTicks; });
    // Both streams move by the video's length per pass: 250 pictures of 3600 ticks make 900000
    // ticks, 10 s.
    schedule.loopTicks = std::llround(units.size() * frameTicks);
    // Needs at least one picture; audio may be empty.
    schedule.firstPts = units.front().pts;
    if (!frames.empty())
        schedule.firstPts = std::min(schedule.firstPts, frames.front().pts);
    return schedule;
}
