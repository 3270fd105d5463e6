// Demultiplexes the program stream (or takes RTP payloads) into the video
// scanner and the audio parser, and keeps both clocks. Input thread.
#include "Demux.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "AudioGate.h"
#include "AudioParser.h"
#include "JitterMeter.h"
#include "Mpeg.h"
#include "VideoScanner.h"
#include "libcommon.h"

namespace {

const int64_t STEP_LIMIT = 1000000;
const int AUDIO_FRAGMENT_OFFSET_AT = 14;  // in the datagram: the MPEG audio header's last two bytes
const int VIDEO_PICTURE_TYPE_AT = 14;     // in the datagram: the MPEG video header's picture type, low 3 bits

// Dispatches one complete packet of count bytes. Packets whose header does
// not fit inside them are dropped whole.
bool dispatchPacket(const unsigned char* packet, int count)
{
    unsigned char streamId = packet[3];
    bool video = isVideoStream(streamId);
    if (!video && !isAudioStream(streamId))
        return true;
    if (count < PES_FIXED_HEADER)
        return true;
    int headerLength = packet[8];
    int payloadStart = PES_FIXED_HEADER + headerLength;
    if (payloadStart > count)
        return true;
    bool hasPts = packet[7] & 0x80;
    if (hasPts && headerLength < PES_TIMESTAMP_BYTES)
        return true;

    if (hasPts && !takeTimestamp(video, readTimestamp(packet + PES_PTS_AT), PROGRAM_STREAM_RANGE))
        return false;
    const unsigned char* payload = packet + payloadStart;
    uint16_t payloadLength = uint16_t(count - payloadStart);
    if (video)
        return scanVideoStartCodes(payload, payloadLength);
    if (audioGateOpen())
        parseAudio(payload, payloadLength, hasPts);
    return true;
}

// The SCR of a pack whose clock lies whole in the chunk; one cut by the
// chunk's end is passed over, the next pack brings another.
void notePackClock(const unsigned char* clock, uint32_t available)
{
    int64_t scr = 0;
    if (available >= SCR_BYTES && readSystemClock(clock, &scr))
        noteStreamClock(STREAM_CLOCK_PACKS, scr, PROGRAM_STREAM_RANGE, false);
}

// Hunts for the next packet start from data[pos]; returns the position after
// the bytes consumed.
uint32_t huntPacketStart(const unsigned char* data, uint32_t pos, uint32_t length)
{
    uint32_t shift = player.demuxShift;
    while (pos < length) {
        unsigned char b = data[pos++];
        bool prefixBefore = (shift & 0x00FFFFFF) == 0x000001;
        shift = (shift << 8) | b;
        if (prefixBefore && b == PACK_START)
            notePackClock(data + pos, length - pos);
        if (prefixBefore && b >= PROGRAM_STREAM_MAP) {
            player.pesBuffer[0] = 0;
            player.pesBuffer[1] = 0;
            player.pesBuffer[2] = 1;
            player.pesBuffer[3] = b;
            player.pesCount = 4;
            break;
        }
    }
    player.demuxShift = shift;
    return pos;
}

// Length of the packet that starts at data[pos] and lies whole inside the
// chunk, or 0: such a packet is dispatched where it lies, without a copy.
uint32_t wholePacketAt(const unsigned char* data, uint32_t pos, uint32_t length)
{
    if (length - pos < PES_HEAD_BYTES || !isStartCodePrefix(data + pos) || data[pos + 3] < PROGRAM_STREAM_MAP)
        return 0;
    uint32_t packetLength = PES_HEAD_BYTES + ((uint32_t(data[pos + 4]) << 8) | data[pos + 5]);
    return packetLength <= length - pos ? packetLength : 0;
}

bool demuxProgramStream(const unsigned char* data, uint32_t length)
{
    uint32_t pos = 0;
    while (pos < length) {
        if (player.pesCount == 0) {
            uint32_t whole = wholePacketAt(data, pos, length);
            if (whole == 0) {
                pos = huntPacketStart(data, pos, length);
                continue;
            }
            // As after a hunt: the last bytes seen are the packet's start code.
            player.demuxShift = 0x00000100u | data[pos + 3];
            if (!dispatchPacket(data + pos, int(whole)))
                return false;
            pos += whole;
            continue;
        }
        if (player.pesCount < PES_HEAD_BYTES) {
            player.pesBuffer[player.pesCount++] = data[pos++];
            if (player.pesCount == PES_HEAD_BYTES)
                player.pesRemaining = uint16_t((player.pesBuffer[4] << 8) | player.pesBuffer[5]);
            continue;
        }
        uint32_t take = length - pos;
        if (take > player.pesRemaining)
            take = player.pesRemaining;
        memcpy(player.pesBuffer + player.pesCount, data + pos, take);
        player.pesCount += take;
        player.pesRemaining = uint16_t(player.pesRemaining - take);
        pos += take;
        if (player.pesRemaining > 0)
            continue;
        if (!dispatchPacket(player.pesBuffer, player.pesCount))
            return false;
        player.pesCount = 0;
    }
    return true;
}

// An audio datagram that continues a frame (a fragment offset in its MPEG
// audio header) carries the time of that frame, which its first datagram gave.
bool startsAudioFrame(const RtpPacket* packet)
{
    const unsigned char* fragmentOffset = packet->datagram + AUDIO_FRAGMENT_OFFSET_AT;
    return fragmentOffset[0] == 0 && fragmentOffset[1] == 0;
}

bool demuxRtp(bool video, RtpPacket* packet)
{
    bool bPicture = video && (packet->datagram[VIDEO_PICTURE_TYPE_AT] & 7) == B_PICTURE;
    noteStreamClock(video ? STREAM_CLOCK_VIDEO : STREAM_CLOCK_AUDIO, packet->timestamp, RTP_RANGE, bPicture);
    bool firstOfClock = video ? player.firstVideoPTS : player.firstAudioPTS;
    if (!takeTimestamp(video, packet->timestamp, RTP_RANGE))
        return false;
    if (firstOfClock)
        return true;
    uint16_t length = packet->payloadLength;
    if (length > RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES)
        length = RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES;
    const unsigned char* payload = packet->datagram + RTP_HEADER_BYTES;
    if (video)
        return scanVideoStartCodes(payload, length);
    if (audioGateOpen())
        parseAudio(payload, length, startsAudioFrame(packet));
    return true;
}

}  // namespace

// Moves the clock on to a packet's timestamp, across the wrap.
static bool stepClock(bool video, int64_t raw, int64_t range)
{
    bool& first = video ? player.firstVideoPTS : player.firstAudioPTS;
    int64_t& clock = video ? player.videoPTS : player.audioPTS;
    int64_t& last = video ? player.lastRawVideoPTS : player.lastRawAudioPTS;
    if (first) {
        clock = raw;
        last = raw;
        first = false;
        return true;
    }
    int64_t d = raw - last;
    if (d >= -STEP_LIMIT && d <= STEP_LIMIT) {
        clock += d;
        last = raw;
        return true;
    }
    printf("%s wrap detected. Last PTS:%lld  New PTS:%lld\n", video ? "Video" : "Audio", (long long)last,
           (long long)raw);
    int64_t wrapWindow = range - 1 - STEP_LIMIT;
    int64_t step = 0;
    if (d < -STEP_LIMIT && last >= wrapWindow)
        step = d + range;
    else if (d > STEP_LIMIT && raw >= wrapWindow)
        step = d - range;  // a value from just before the wrap arriving after one from just after it
    else {
        puts("Too early wrap detected, bailing out");
        syslog(LOG_INFO, "Too early wrap detected, bailing out");
        return false;
    }
    clock += step;
    last = raw;
    return true;
}

bool takeTimestamp(bool video, int64_t raw, int64_t range)
{
    // Every datagram of a picture repeats its timestamp: only a new value is one of its own.
    bool fresh = video && (player.firstVideoPTS || raw != player.lastRawVideoPTS);
    if (!stepClock(video, raw, range))
        return false;
    if (fresh)
        noteVideoPacketTime(player.videoPTS);
    return true;
}

bool demuxInput(const unsigned char* data, uint32_t length, int kind, RtpPacket* packet)
{
    if (kind == INPUT_RTP_VIDEO || kind == INPUT_RTP_AUDIO)
        return demuxRtp(kind == INPUT_RTP_VIDEO, packet);
    return demuxProgramStream(data, length);
}
