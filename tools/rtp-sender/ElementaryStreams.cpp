// Splits a program stream into its video pictures and audio frames with their
// times; rtp-sender's main thread.
#include "ElementaryStreams.h"

#include <cmath>

#include "Mpeg.h"

// Demands the fourth byte too, so callers may read the code at i + 3 without a check of their own.
bool startCodeAt(const std::vector<uint8_t>& b, size_t i)
{
    return i + 3 < b.size() && isStartCodePrefix(&b[i]);
}

// Payload start of the PES packet at p (length bytes in all) and its
// timestamps; 0 when the header does not fit.
static size_t parsePesHeader(const uint8_t* p, size_t length, EsMarker* marker)
{
    if (length < PES_FIXED_HEADER)
        return 0;
    // Top bits 10 mark the MPEG-2 form, where p[8] counts the optional header bytes. With p[8] =
    // 5, room for one timestamp, the payload starts 5 bytes after the fixed header.
    if ((p[6] & 0xC0) == 0x80) {
        size_t payload = PES_FIXED_HEADER + p[8];
        if (payload > length)
            return 0;
        if ((p[7] & 0x80) && p[8] >= PES_TIMESTAMP_BYTES) {
            marker->hasPts = true;
            marker->pts = readTimestamp(p + PES_PTS_AT);
        }
        // A DTS comes only together with a PTS and lies behind it, so both flags and room for two
        // timestamps are needed.
        if ((p[7] & 0xC0) == 0xC0 && p[8] >= 2 * PES_TIMESTAMP_BYTES) {
            marker->hasDts = true;
            marker->dts = readTimestamp(p + PES_DTS_AT);
        }
        return payload;
    }
    // MPEG-1 systems header: stuffing, buffer size, timestamps.
    size_t i = PES_HEAD_BYTES;
    while (i < length && p[i] == 0xFF)
        ++i;
    // Top bits 01 announce the two-byte buffer size field, which stands before any timestamp.
    if (i < length && (p[i] & 0xC0) == 0x40)
        i += 2;
    if (i >= length)
        return 0;
    if ((p[i] & 0xF0) == 0x20 && i + PES_TIMESTAMP_BYTES <= length) {
        marker->hasPts = true;
        marker->pts = readTimestamp(p + i);
        return i + PES_TIMESTAMP_BYTES;
    }
    if ((p[i] & 0xF0) == 0x30 && i + 2 * PES_TIMESTAMP_BYTES <= length) {
        marker->hasPts = marker->hasDts = true;
        marker->pts = readTimestamp(p + i);
        marker->dts = readTimestamp(p + i + PES_TIMESTAMP_BYTES);
        return i + 2 * PES_TIMESTAMP_BYTES;
    }
    // With no timestamp a single byte closes the header, and the payload follows it.
    return i + 1;
}

static void takePes(const uint8_t* p, size_t length, ElementaryStream* stream)
{
    // The first packet seen fixes the stream; packets with another id of the same kind are dropped
    // from then on.
    if (stream->streamId == -1)
        stream->streamId = p[3];
    if (stream->streamId != p[3])
        return;
    EsMarker marker;
    size_t payload = parsePesHeader(p, length, &marker);
    // Packets without payload leave no marker. Each marker thus comes with bytes, and a stream
    // with bytes has at least one marker, which the indexing of markers in assignPesTimestamps and
    // splitAudio relies on.
    if (payload == 0 || payload >= length)
        return;
    // Taken before the payload is appended, so it is where that payload begins. A marker is stored
    // even without a PTS; otherwise a picture starting in this packet would be matched to the
    // packet before it.
    marker.offset = stream->bytes.size();
    stream->markers.push_back(marker);
    stream->bytes.insert(stream->bytes.end(), p + payload, p + length);
}

// Bytes of the pack header at i; MPEG-2 and MPEG-1 forms.
static size_t packBytes(const std::vector<uint8_t>& b, size_t i)
{
    const size_t MPEG1_PACK_HEADER_BYTES = 12;
    // Top bits 01 after the start code mark MPEG-2, whose header length varies with its stuffing.
    // Everything else counts as the fixed MPEG-1 size.
    if (i + PACK_HEADER_BYTES <= b.size() && (b[i + 4] & 0xC0) == 0x40)
        return packHeaderLength(&b[i]);
    return MPEG1_PACK_HEADER_BYTES;
}

bool demuxProgramStream(const std::vector<uint8_t>& file, DemuxedStreams* out, std::string* error)
{
    size_t i = 0;
    while (i + PES_HEAD_BYTES <= file.size()) {
        // Bytes outside a packet are stepped over one at a time until the next start code, so
        // damage costs data but does not end the parse.
        if (!startCodeAt(file, i)) {
            ++i;
            continue;
        }
        int code = file[i + 3];
        if (code == PACK_START) {
            i += packBytes(file, i);
            continue;
        }
        // These codes carry no length field, so only the start code itself is skipped.
        if (code == PROGRAM_END || code < SYSTEM_HEADER) {
            i += START_CODE_BYTES;
            continue;
        }
        size_t length = PES_HEAD_BYTES + (file[i + 4] << 8 | file[i + 5]);
        // A last packet cut off by the end of the file is kept with the bytes it has.
        if (i + length > file.size())
            length = file.size() - i;
        if (isVideoStream(uint8_t(code)))
            takePes(&file[i], length, &out->video);
        else if (isAudioStream(uint8_t(code)))
            takePes(&file[i], length, &out->audio);
        i += length;
    }
    if (out->video.bytes.empty()) {
        *error = "no video stream found";
        return false;
    }
    return true;
}

// A reserved or forbidden code is taken for 25 frames per second.
static double ticksPerFrame(int frameRateCode)
{
    double rate = frameRateOf(unsigned(frameRateCode));
    // At 25 frames per second this gives 90000 / 25 = 3600 ticks.
    return rate > 0 ? CLOCK_HZ / rate : CLOCK_HZ / 25.0;
}

// Temporal reference, type and motion bits from the picture header at p.
static void parsePictureHeader(const std::vector<uint8_t>& b, size_t p, VideoAccessUnit* unit)
{
    // Four start code bytes and the five header bytes read below. A picture cut shorter keeps its
    // zero defaults.
    if (p + 9 > b.size())
        return;
    uint64_t bits = 0;
    for (int k = 0; k < 5; ++k)
        bits = bits << 8 | b[p + 4 + k];
    // 40 bits: temporal_reference 10, type 3, vbv_delay 16, then the
    // forward and backward full_pel/f_code nibbles.
    unit->temporalReference = static_cast<int>(bits >> 30 & 0x3FF);
    unit->pictureType = static_cast<int>(bits >> 27 & 7);
    // 10 + 3 + 16 bits are gone from the top, leaving bits 10 to 0: the forward nibble is bits 10
    // to 7, the backward one bits 6 to 3.
    uint8_t forward = static_cast<uint8_t>(bits >> 7 & 0xF);
    uint8_t backward = static_cast<uint8_t>(bits >> 3 & 0xF);
    // P pictures (type 2) have forward motion only, B pictures (3) both: backward 2 and forward 3
    // give 0x23. Other types keep 0.
    if (unit->pictureType == 2)
        unit->motionBits = forward;
    else if (unit->pictureType == 3)
        unit->motionBits = static_cast<uint8_t>(backward << 4 | forward);
}

static void cutAccessUnits(const std::vector<uint8_t>& b, std::vector<VideoAccessUnit>* units, int* frameRateCode)
{
    VideoAccessUnit current;
    bool open = false;
    bool havePicture = false;
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (!startCodeAt(b, i))
            continue;
        int code = b[i + 3];
        bool header = code == SEQUENCE_HEADER || code == GROUP_START || code == PICTURE_START;
        // Headers gather in the open unit until it has a picture; the next header then closes it.
        // Sequence, GOP, picture, picture gives two units, the first holding three start codes.
        // Slices and extensions are not in this test and stay with their picture.
        if (header && havePicture) {
            current.length = i - current.offset;
            units->push_back(current);
            open = havePicture = false;
        }
        if (!open) {
            current = VideoAccessUnit();
            current.offset = i;
            open = true;
        }
        if (code == SEQUENCE_HEADER) {
            current.sequenceHeader = current.startsGop = true;
            // The low nibble of the fourth byte after the start code is the frame rate code. The
            // first nonzero one holds for the whole stream.
            if (*frameRateCode == 0 && i + 8 <= b.size())
                *frameRateCode = b[i + 7] & 0xF;
        } else if (code == GROUP_START) {
            current.startsGop = true;
        } else if (code == PICTURE_START) {
            havePicture = true;
            parsePictureHeader(b, i, &current);
        }
        // Together with the loop's own step this passes the four start code bytes.
        i += 3;
    }
    // Headers at the end with no picture behind them are dropped.
    if (open && havePicture) {
        current.length = b.size() - current.offset;
        units->push_back(current);
    }
}

// A PES timestamp belongs to the first picture whose start code begins in
// that packet's payload.
static void assignPesTimestamps(const ElementaryStream& video, std::vector<VideoAccessUnit>* units)
{
    // Units and markers are both in stream order, so m only moves forward.
    size_t m = 0;
    size_t lastUsedMarker = SIZE_MAX;
    for (VideoAccessUnit& unit : *units) {
        size_t pictureOffset = unit.offset;
        // The unit may open with sequence or GOP headers that lie in an earlier packet, so the
        // picture's own start code has to be found.
        for (size_t k = unit.offset; k + 3 < unit.offset + unit.length; ++k) {
            if (startCodeAt(video.bytes, k) && video.bytes[k + 3] == PICTURE_START) {
                pictureOffset = k;
                break;
            }
        }
        while (m + 1 < video.markers.size() && video.markers[m + 1].offset <= pictureOffset)
            ++m;
        const EsMarker& marker = video.markers[m];
        // A marker serves one picture only. When two pictures start in one packet, the second is
        // left for fillMissingTimestamps.
        if (m == lastUsedMarker || marker.offset > pictureOffset || !marker.hasPts)
            continue;
        lastUsedMarker = m;
        unit.hasPts = true;
        unit.pts = marker.pts;
        unit.hasDts = marker.hasDts;
        // Without a DTS the decoding time equals the presentation time; hasDts still tells that
        // none was carried.
        unit.dts = marker.hasDts ? marker.dts : marker.pts;
    }
}

// Pictures without their own PTS: from an anchor of the same GOP by the
// temporal reference, else one picture period after the previous one.
static void fillMissingTimestamps(std::vector<VideoAccessUnit>* units, double frameTicks)
{
    size_t gopStart = 0;
    // Runs one past the last unit so that the final GOP is filled as well.
    for (size_t i = 0; i <= units->size(); ++i) {
        if (i < units->size() && (i == 0 || !(*units)[i].startsGop))
            continue;
        const VideoAccessUnit* anchor = nullptr;
        for (size_t k = gopStart; k < i && !anchor; ++k)
            anchor = (*units)[k].hasPts ? &(*units)[k] : nullptr;
        // Filled units keep hasPts false, so the flag goes on meaning that the PES header gave the
        // time. With no anchor the previous unit's time counts on, and the very first unit stays
        // at 0.
        for (size_t k = gopStart; k < i; ++k) {
            VideoAccessUnit& unit = (*units)[k];
            if (unit.hasPts)
                continue;
            // Works backward too: anchor PTS 90000 with reference 2, this picture with reference 0
            // and 3600 ticks give 82800.
            if (anchor)
                unit.pts = anchor->pts +
                           std::llround((unit.temporalReference - anchor->temporalReference) * frameTicks);
            else if (k > 0)
                unit.pts = (*units)[k - 1].pts + std::llround(frameTicks);
        }
        gopStart = i;
    }
}

bool splitVideo(const ElementaryStream& video, std::vector<VideoAccessUnit>* units, double* frameTicks,
                std::string* error)
{
    int frameRateCode = 0;
    cutAccessUnits(video.bytes, units, &frameRateCode);
    if (units->empty() || frameRateCode == 0) {
        *error = "no MPEG video pictures with a sequence header found";
        return false;
    }
    *frameTicks = ticksPerFrame(frameRateCode);
    // Has to run before the filling, which takes its anchors from the PTS set here.
    assignPesTimestamps(video, units);
    fillMissingTimestamps(units, *frameTicks);
    return true;
}

// Length of the MPEG-1 Layer I/II frame whose header is at p, or 0; the
// duration of the frame in ticks goes to *ticks.
static size_t audioFrameLength(const uint8_t* p, double* ticks)
{
    AudioFrameHeader header;
    if (!readAudioFrameHeader(p[0], p[1], p[2], &header))
        return 0;
    *ticks = audioFrameTicks(header.layer, header.sampleRate);
    return header.bytes;
}

void splitAudio(const ElementaryStream& audio, std::vector<AudioFrame>* frames)
{
    const std::vector<uint8_t>& b = audio.bytes;
    size_t m = 0;
    size_t lastUsedMarker = SIZE_MAX;
    double nextPts = 0;
    bool havePts = false;
    size_t leading = 0;  // frames before the first PTS
    for (size_t i = 0; i + 4 <= b.size();) {
        double ticks = 0;
        size_t length = audioFrameLength(&b[i], &ticks);
        // A false sync or a frame cut off by the end moves on by one byte; adding a length of 0
        // would never end the loop.
        if (length == 0 || i + length > b.size()) {
            ++i;
            continue;
        }
        while (m + 1 < audio.markers.size() && audio.markers[m + 1].offset <= i)
            ++m;
        AudioFrame frame;
        frame.offset = i;
        frame.length = length;
        const EsMarker& marker = audio.markers[m];
        // Only the first frame that starts in a packet takes its PTS; later ones count on from it.
        if (m != lastUsedMarker && marker.offset <= i && marker.hasPts) {
            lastUsedMarker = m;
            nextPts = static_cast<double>(marker.pts);
            if (!havePts) {
                // Frames before the first PTS are dated back from it. With two of them, 2160 ticks
                // each and a PTS of 10000, they get 5680 and 7840.
                for (size_t k = 0; k < leading; ++k)
                    (*frames)[k].pts = marker.pts - std::llround((leading - k) * ticks);
            }
            havePts = true;
        }
        if (!havePts)
            ++leading;
        frame.pts = std::llround(nextPts);
        // Kept as a double and rounded only on output: a 44.1 kHz Layer II frame lasts about
        // 2351.02 ticks, and rounding every step would add up to a drift.
        nextPts += ticks;
        frames->push_back(frame);
        i += length;
    }
}
