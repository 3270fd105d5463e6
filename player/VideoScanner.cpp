// Cuts the video elementary stream into start-code units at any chunk
// boundary. Input thread.
#include "VideoScanner.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "LatencyController.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "VideoAnalyzer.h"

namespace {

const uint32_t PREFIX_BYTES = 3;
const uint32_t MIN_UNIT_BYTES = 4;
// RFC 2250 video-specific header: the temporal reference and the end-of-slice bit.
const int TEMPORAL_REFERENCE_SHIFT = 16;
const uint32_t TEMPORAL_REFERENCE_MASK = 0x3FF;
const uint32_t END_OF_SLICE_BIT = 1u << 11;

// Appends count bytes to the open unit (or drops them while none is open).
bool appendToUnit(const unsigned char* bytes, uint32_t count)
{
    if (player.scan.videoUnitLength == 0)
        return true;
    if (player.scan.videoUnitLength + count > VIDEO_UNIT_BYTES) {
        logTo(stdout, LOG_ERR, "Error. Too large gap between startcodes");
        return false;
    }
    memcpy(player.scan.videoUnit + player.scan.videoUnitLength, bytes, count);
    player.scan.videoUnitLength = uint16_t(player.scan.videoUnitLength + count);
    return true;
}

// The timestamp of the packet in which an access unit starting at byte
// `start` begins, if no earlier access unit took it. A start code cut by a
// packet boundary begins in the packet before.
void takePacketTime(uint64_t start)
{
    VideoPacketTime& before = player.scan.videoPacketTimes[0];
    VideoPacketTime& latest = player.scan.videoPacketTimes[1];
    VideoPacketTime* owner = start >= latest.firstByte ? &latest : start >= before.firstByte ? &before : nullptr;
    player.scan.pictureHasPTS = owner && owner->pending;
    if (!player.scan.pictureHasPTS)
        return;
    player.scan.picturePTS = owner->pts;
    player.scan.pictureTimeFirstByte = owner->firstByte;
    before.pending = false;
    owner->pending = false;
}

// Temporal references count modulo 1024: the signed distance from `from`.
int32_t temporalDistance(int32_t from, int32_t to)
{
    return ((to - from + TEMPORAL_REFERENCE_RANGE / 2) & (TEMPORAL_REFERENCE_RANGE - 1)) - TEMPORAL_REFERENCE_RANGE / 2;
}

int64_t frameTicks()
{
    return int64_t(latencyFramePeriod() * CLOCK_HZ / 1000000);
}

// An RTP sender that packs several small pictures into one datagram gives it
// one timestamp, and not always the first picture's (GStreamer's payloader
// gives the last stamped picture's). The temporal reference tells a
// picture's time from the last picture that kept one: a picture whose time
// it contradicts by half a frame or more gives the timestamp up to the next
// picture that starts in the same datagram, and the first picture buffered
// is given the time they tell if it came without one. `nextStart` is where
// the start code that completed the picture begins.
void checkDatagramTime(const unsigned char* unit, uint16_t length, uint64_t nextStart)
{
    bool rtp = player.config.multicastMode && !player.ts.datagrams;
    if (!rtp || unit[3] != PICTURE_START || length < PICTURE_HEADER_FIELDS_BYTES)
        return;
    int32_t temporalReference = pictureTemporalReference(unit, length);
    player.scan.gopPictures = std::max(player.scan.gopPictures, temporalReference + 1);
    int64_t period = frameTicks();
    int64_t expected =
        player.scan.stampReferencePTS + temporalDistance(player.scan.stampReferenceTR, temporalReference) * period;
    // The decoder starts its clock from the first picture it is given: that
    // one keeps the datagram's time, or is given the one its position tells.
    bool firstBuffered = player.shared.streamSynced && player.shared.pictureCount == 0;
    if (!player.scan.pictureHasPTS) {
        if (firstBuffered && player.scan.stampReferenceKnown) {
            player.scan.pictureHasPTS = true;
            player.scan.picturePTS = expected;
        }
        return;
    }
    if (!player.scan.stampReferenceKnown || firstBuffered || 2 * llabs(player.scan.picturePTS - expected) < period) {
        player.scan.stampReferenceKnown = true;
        player.scan.stampReferencePTS = player.scan.picturePTS;
        player.scan.stampReferenceTR = temporalReference;
        player.scan.pictureTimeRefused = false;
        return;
    }
    player.scan.pictureHasPTS = false;
    VideoPacketTime& latest = player.scan.videoPacketTimes[1];
    if (latest.firstByte == player.scan.pictureTimeFirstByte && nextStart >= latest.firstByte) {
        latest.pending = true;
        player.scan.pictureTimeRefused = true;
        return;
    }
    forgetStampReference();
}

// A timestamp belongs to the first access unit that begins in its packet; an
// access unit begins at a sequence header, a GOP header or a picture start
// code not preceded by either. Recorded at the start code, since the unit
// itself is handed on only when the next start code arrives.
void noteAccessUnit(unsigned char code, uint64_t valueByte)
{
    if (code != PICTURE_START && code != SEQUENCE_HEADER && code != GROUP_START)
        return;
    if (!player.scan.accessUnitStarted)
        takePacketTime(valueByte - PREFIX_BYTES);
    player.scan.accessUnitStarted = code != PICTURE_START;
}

// Hands on the open unit of `length` bytes, which ends where the start code
// at nextStart begins.
void closeUnit(uint16_t length, uint64_t nextStart)
{
    // A value byte 00 directly followed by 00 01 leaves a unit of the bare
    // prefix, without a start-code value of its own: it is dropped.
    if (length >= MIN_UNIT_BYTES) {
        checkDatagramTime(player.scan.videoUnit, length, nextStart);
        handleVideoUnit(player.scan.videoUnit, length);
    }
}

bool opensPictureData(unsigned char code)
{
    return code == PICTURE_START || code == GROUP_START || code == SEQUENCE_HEADER || code == SEQUENCE_END;
}

// The start code whose value byte (at stream position valueByte) was just
// examined ends the open unit and opens the next one.
void startUnit(unsigned char code, uint64_t valueByte)
{
    if (player.scan.videoUnitLength > 0)
        closeUnit(uint16_t(player.scan.videoUnitLength - PREFIX_BYTES), valueByte - PREFIX_BYTES);
    if (player.scan.awaitPicture && !opensPictureData(code)) {
        player.scan.videoUnitLength = 0;
        return;
    }
    player.scan.awaitPicture = false;
    // Temporal references start afresh after a GOP header, with the first
    // picture on display after the last of the GOP before.
    if (code == GROUP_START) {
        player.scan.stampReferencePTS += (player.scan.gopPictures - player.scan.stampReferenceTR) * frameTicks();
        player.scan.stampReferenceTR = 0;
        player.scan.gopPictures = 0;
    }
    noteAccessUnit(code, valueByte);
    player.scan.videoUnit[0] = 0;
    player.scan.videoUnit[1] = 0;
    player.scan.videoUnit[2] = 1;
    player.scan.videoUnitLength = uint16_t(PREFIX_BYTES);
}

bool examineByte(unsigned char b, uint32_t offset)
{
    bool prefixBefore = shiftInStartCodeByte(&player.scan.shift, b);
    player.scan.byteMode = true;
    if (prefixBefore) {
        if (b > PROGRAM_END) {
            logSplit(stdout, LOG_ERR, logText("Error at offset %d\n", int(offset)),
                     logText("Found system code in elementary stream. Error at offset %d\n", int(offset)));
            return false;
        }
        startUnit(b, player.scan.videoBytesScanned + offset);
    } else {
        player.scan.byteMode = b == 0 || endsWithStartCodePrefix(player.scan.shift);
    }
    return appendToUnit(&b, 1);
}

// First index in [from, last) holding a pair of zero bytes (the pair may end
// at last), or last. Sixteen bytes at a time where the machine has SSE2; the
// windows overlap by one byte so that no pair falls between two of them.
uint32_t findZeroPair(const unsigned char* data, uint32_t from, uint32_t last)
{
    uint32_t at = from;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; at + 16 <= last + 1; at += 15) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        unsigned zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
        unsigned pairs = zeros & (zeros >> 1);
        if (pairs)
            return at + uint32_t(__builtin_ctz(pairs));
    }
#endif
    for (; at < last; ++at) {
        if (data[at] == 0 && data[at + 1] == 0)
            return at;
    }
    return last;
}

// End of a run starting at pos (whose first two bytes are non-zero) that holds
// no pair of zero bytes: the first zero of such a pair, or the chunk's last byte.
uint32_t skipEnd(const unsigned char* data, uint32_t pos, uint32_t length)
{
    return findZeroPair(data, pos + 2, length - 1);
}

bool scanUnits(const unsigned char* data, uint16_t length)
{
    uint32_t pos = 0;
    while (pos < length) {
        if (!player.scan.byteMode) {
            player.scan.shift = 0xFFFFFFFF;
            if (pos + 1 < length && data[pos] != 0 && data[pos + 1] != 0) {
                uint32_t stop = skipEnd(data, pos, length);
                if (!appendToUnit(data + pos, stop - pos))
                    return false;
                pos = stop;
            }
        }
        if (!examineByte(data[pos], pos))
            return false;
        ++pos;
    }
    return true;
}

// Whether a payload opens with a picture, GOP or sequence header.
bool opensWithPictureData(const unsigned char* payload, uint16_t length)
{
    return length >= START_CODE_BYTES && isStartCodePrefix(payload) && opensPictureData(payload[3]);
}

}  // namespace

void forgetStampReference()
{
    player.scan.stampReferenceKnown = false;
    player.scan.pictureTimeRefused = false;
}

void noteVideoPacketTime(int64_t pts)
{
    if (player.scan.videoPacketTimes[1].pending && player.scan.pictureTimeRefused)
        forgetStampReference();
    player.scan.videoPacketTimes[0] = player.scan.videoPacketTimes[1];
    player.scan.videoPacketTimes[1] = {true, pts, player.scan.videoBytesScanned};
}

void shiftVideoPacketTimes(int64_t ticks)
{
    for (VideoPacketTime& time : player.scan.videoPacketTimes)
        time.pts += ticks;
    player.scan.stampReferencePTS += ticks;
}

void noteVideoDatagram(uint32_t header, uint32_t timestamp, int32_t lost, const unsigned char* payload,
                       uint16_t length)
{
    uint32_t before = player.scan.datagramHeader;
    bool pictureChanged = timestamp != player.scan.datagramTimestamp ||
                          ((before ^ header) >> TEMPORAL_REFERENCE_SHIFT & TEMPORAL_REFERENCE_MASK) != 0;
    player.scan.datagramHeader = header;
    player.scan.datagramTimestamp = timestamp;
    if (lost == 0)
        return;
    if ((before & END_OF_SLICE_BIT) && player.scan.videoUnitLength > 0)
        closeUnit(player.scan.videoUnitLength, player.scan.videoBytesScanned);
    player.scan.videoUnitLength = 0;
    player.scan.shift = 0xFFFFFFFF;
    player.scan.byteMode = false;
    player.scan.awaitPicture = player.scan.awaitPicture || pictureChanged;
    // The timestamp of a datagram that goes on in a picture whose header was
    // lost is that picture's: the next picture must not take it.
    VideoPacketTime& latest = player.scan.videoPacketTimes[1];
    if (player.scan.awaitPicture && !opensWithPictureData(payload, length) &&
        latest.firstByte == player.scan.videoBytesScanned)
        latest.pending = false;
}

bool scanVideoStartCodes(const unsigned char* data, uint16_t length)
{
    bool ok = scanUnits(data, length);
    player.scan.videoBytesScanned += length;
    return ok;
}

// The sequence end goes in twice: a ring hands out its bytes only while one
// more is held behind them, so the second one carries the first out.
void endVideoStream()
{
    static const unsigned char SEQUENCE_ENDS[] = {0, 0, 1, SEQUENCE_END, 0, 0, 1, SEQUENCE_END, 0, 0, 1, SEQUENCE_END};
    scanVideoStartCodes(SEQUENCE_ENDS, sizeof SEQUENCE_ENDS);
    player.scan.videoUnitLength = 0;
    player.shared.videoBuffer->handOver();
}
