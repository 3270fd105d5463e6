// Demultiplexes the program stream (or takes RTP payloads, or the transport
// stream's PES packets from TsDemux) into the video scanner and the audio
// parser, and keeps both clocks. Input thread.
#include "Demux.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AudioGate.h"
#include "AudioParser.h"
#include "JitterMeter.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "TsDemux.h"
#include "VideoScanner.h"
#include "libcommon.h"

namespace {

const int64_t STEP_LIMIT = 1000000;
const int AUDIO_FRAGMENT_OFFSET_AT = 14;  // in the datagram: the MPEG audio header's last two bytes
const int VIDEO_PICTURE_TYPE_AT = 14;     // in the datagram: the MPEG video header's picture type, low 3 bits
const int MPEG_HEADER_AT = 12;            // in the datagram: the MPEG video or audio header (RFC 2250)

// The payload of a video or audio PES packet.
bool takePesPayload(bool video, const unsigned char* payload, uint16_t length, bool timed)
{
    if (video)
        return scanVideoStartCodes(payload, length);
    if (updateAudioGate())
        parseAudio(payload, length, timed);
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
    uint32_t shift = player.demux.shift;
    while (pos < length) {
        unsigned char b = data[pos++];
        bool prefixBefore = shiftInStartCodeByte(&shift, b);
        if (prefixBefore && b == PACK_START)
            notePackClock(data + pos, length - pos);
        if (prefixBefore && b >= PROGRAM_STREAM_MAP) {
            player.demux.pesBuffer[0] = 0;
            player.demux.pesBuffer[1] = 0;
            player.demux.pesBuffer[2] = 1;
            player.demux.pesBuffer[3] = b;
            player.demux.pesCount = 4;
            break;
        }
    }
    player.demux.shift = shift;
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
        if (player.demux.pesCount == 0) {
            uint32_t whole = wholePacketAt(data, pos, length);
            if (whole == 0) {
                pos = huntPacketStart(data, pos, length);
                continue;
            }
            // As after a hunt: the last bytes seen are the packet's start code.
            player.demux.shift = 0x00000100u | data[pos + 3];
            if (!dispatchPesPacket(data + pos, int(whole)))
                return false;
            pos += whole;
            continue;
        }
        if (player.demux.pesCount < PES_HEAD_BYTES) {
            player.demux.pesBuffer[player.demux.pesCount++] = data[pos++];
            if (player.demux.pesCount == PES_HEAD_BYTES)
                player.demux.pesRemaining = uint16_t((player.demux.pesBuffer[4] << 8) | player.demux.pesBuffer[5]);
            continue;
        }
        uint32_t take = length - pos;
        if (take > player.demux.pesRemaining)
            take = player.demux.pesRemaining;
        memcpy(player.demux.pesBuffer + player.demux.pesCount, data + pos, take);
        player.demux.pesCount += take;
        player.demux.pesRemaining = uint16_t(player.demux.pesRemaining - take);
        pos += take;
        if (player.demux.pesRemaining > 0)
            continue;
        if (!dispatchPesPacket(player.demux.pesBuffer, player.demux.pesCount))
            return false;
        player.demux.pesCount = 0;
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
    bool firstOfClock = video ? player.demux.firstVideoPTS : player.demux.firstAudioPTS;
    TimestampOutcome taken = takeTimestamp(video, packet->timestamp, RTP_RANGE);
    if (taken == TIMESTAMP_FAILED)
        return false;
    // A stray timestamp (ffmpeg gives every picture without a source
    // timestamp one value from before the stream's start) says nothing of
    // when its datagram was due.
    if (taken == TIMESTAMP_TAKEN)
        noteStreamClock(video ? STREAM_CLOCK_VIDEO : STREAM_CLOCK_AUDIO, packet->timestamp, RTP_RANGE, bPicture);
    uint16_t length = packet->payloadLength;
    if (length > RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES)
        length = RTP_DATAGRAM_BYTES - RTP_HEADER_BYTES;
    const unsigned char* payload = packet->datagram + RTP_HEADER_BYTES;
    const unsigned char* header = packet->datagram + MPEG_HEADER_AT;
    if (video)
        noteVideoDatagram(uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 | header[3],
                          packet->timestamp, player.demux.datagramsLost, payload, length);
    if (firstOfClock)
        return true;
    if (video)
        return scanVideoStartCodes(payload, length);
    if (!updateAudioGate())
        return true;
    bool timed = taken == TIMESTAMP_TAKEN && startsAudioFrame(packet);
    if (player.demux.datagramsLost > 0 || player.audio.awaitFrameStart)
        audioDatagramsLost(startsAudioFrame(packet), timed);
    if (!player.audio.awaitFrameStart)
        parseAudio(payload, length, timed);
    return true;
}

// The arrival of a timestamp is that of its first chunk: an RTP sender
// repeats a picture's timestamp on each of its datagrams.
void noteTimestampArrival(bool video)
{
    (video ? player.demux.videoTimestampArrival : player.demux.audioTimestampArrival) = player.demux.chunkArrival;
}

// The step from last to raw, unwrapped: a counter that passed its top (or a
// value from just before that arriving after one from just after it) steps by
// the difference less (or plus) the range.
int64_t unwrappedStep(int64_t last, int64_t raw, int64_t range, bool* wrapped)
{
    int64_t d = raw - last;
    int64_t wrapWindow = range - 1 - STEP_LIMIT;
    *wrapped = true;
    if (d < -STEP_LIMIT && last >= wrapWindow)
        return d + range;
    if (d > STEP_LIMIT && raw >= wrapWindow)
        return d - range;
    *wrapped = false;
    return d;
}

// A step is confirmed by this many distinct timestamps on its new line.
const int32_t STEP_CONFIRMATIONS = 3;

// A confirmed step of the clock: followed within the step limit or across a
// wrap, else the stream must stop.
TimestampOutcome takeStep(bool video, int64_t raw, int64_t step, bool wrapped)
{
    int64_t& last = video ? player.demux.lastRawVideoPTS : player.demux.lastRawAudioPTS;
    if (wrapped || llabs(step) > STEP_LIMIT)
        printf("%s wrap detected. Last PTS:%lld  New PTS:%lld\n", video ? "Video" : "Audio", (long long)last,
               (long long)raw);
    if (!wrapped && llabs(step) > STEP_LIMIT) {
        logTo(stdout, LOG_INFO, "Too early wrap detected, bailing out");
        return TIMESTAMP_FAILED;
    }
    (video ? player.demux.videoPTS : player.demux.audioPTS) += step;
    last = raw;
    if (video)
        forgetStampReference();
    noteTimestampArrival(video);
    if (video)
        noteVideoPacketTime(player.demux.videoPTS);
    return TIMESTAMP_TAKEN;
}

// A timestamp far from its neighbours: the first of a step that later ones
// confirm, or a stray. Either way it counts as none until confirmed.
TimestampOutcome holdStep(bool video, int64_t raw, int64_t range, int64_t step, bool wrapped)
{
    int64_t& held = video ? player.demux.videoStepRaw : player.demux.audioStepRaw;
    int32_t& seen = video ? player.demux.videoStepSeen : player.demux.audioStepSeen;
    bool heldWrapped;
    bool onHeldLine = seen > 0 && llabs(unwrappedStep(held, raw, range, &heldWrapped)) <= TIMESTAMP_STRAY_LIMIT;
    if (!onHeldLine) {
        seen = 1;
        held = raw;
        if (player.config.verbose)
            printf("%s timestamp %lld is %.1f s off its neighbours: taken as none\n", video ? "Video" : "Audio",
                   (long long)raw, double(step) / CLOCK_HZ);
        return TIMESTAMP_IGNORED;
    }
    if (raw != held) {
        seen++;
        held = raw;
    }
    if (seen < STEP_CONFIRMATIONS)
        return TIMESTAMP_IGNORED;
    seen = 0;
    return takeStep(video, raw, step, wrapped);
}

// The time between the arrival of the clock's last timestamp and this one,
// in ticks; false when either is not known.
bool arrivalElapsed(bool video, int64_t* elapsed)
{
    int64_t lastArrival = video ? player.demux.videoTimestampArrival : player.demux.audioTimestampArrival;
    if (lastArrival == 0 || player.demux.chunkArrival == 0)
        return false;
    *elapsed = (player.demux.chunkArrival - lastArrival) * CLOCK_HZ / 1000000;
    return true;
}

// A step beyond the stray limit that the time between the two arrivals
// explains is no stray: a sender that stamps only some pictures (several
// small ones to a packet) leaves a second between its timestamps.
bool strayStep(bool video, int64_t step)
{
    if (llabs(step) <= TIMESTAMP_STRAY_LIMIT)
        return false;
    int64_t elapsed = 0;
    return !arrivalElapsed(video, &elapsed) || llabs(step - elapsed) > TIMESTAMP_STRAY_LIMIT;
}

// The step from last to raw. A pause in the timestamps (a track that fell
// silent while the other went on) can end anywhere around the wrap, so the
// step is the one of the three ways round the counter that the time between
// the arrivals explains; with none explained, or no arrival known, the step
// limit and the wrap window decide.
int64_t timestampStep(bool video, int64_t last, int64_t raw, int64_t range, bool* wrapped)
{
    int64_t elapsed = 0;
    if (arrivalElapsed(video, &elapsed)) {
        int64_t d = raw - last;
        for (int64_t step : {d, d - range, d + range}) {
            if (llabs(step - elapsed) <= TIMESTAMP_STRAY_LIMIT) {
                *wrapped = step != d;
                return step;
            }
        }
    }
    return unwrappedStep(last, raw, range, wrapped);
}

}  // namespace

TimestampOutcome takeTimestamp(bool video, int64_t raw, int64_t range)
{
    bool& first = video ? player.demux.firstVideoPTS : player.demux.firstAudioPTS;
    int64_t& clock = video ? player.demux.videoPTS : player.demux.audioPTS;
    int64_t& last = video ? player.demux.lastRawVideoPTS : player.demux.lastRawAudioPTS;
    if (first) {
        clock = raw + startingLap(video, raw, range);
        last = raw;
        first = false;
        noteTimestampArrival(video);
        if (video)
            noteVideoPacketTime(clock);
        return TIMESTAMP_TAKEN;
    }
    bool wrapped = false;
    int64_t step = timestampStep(video, last, raw, range, &wrapped);
    bool& restart = video ? player.demux.videoRestart : player.demux.audioRestart;
    if (restart) {
        restart = false;
        (video ? player.demux.videoStepSeen : player.demux.audioStepSeen) = 0;
        return takeStep(video, raw, step, wrapped);
    }
    if (strayStep(video, step))
        return holdStep(video, raw, range, step, wrapped);
    (video ? player.demux.videoStepSeen : player.demux.audioStepSeen) = 0;
    if (wrapped)
        printf("%s wrap detected. Last PTS:%lld  New PTS:%lld\n", video ? "Video" : "Audio", (long long)last,
               (long long)raw);
    if (llabs(step) > STEP_LIMIT && player.config.verbose)
        printf("%s timestamps paused: the clock moves on %.1f s\n", video ? "Video" : "Audio", double(step) / CLOCK_HZ);
    // Every datagram of a picture repeats its timestamp: only a new value is one of its own.
    bool fresh = raw != last;
    clock += step;
    last = raw;
    if (!fresh)
        return TIMESTAMP_TAKEN;
    noteTimestampArrival(video);
    if (video)
        noteVideoPacketTime(clock);
    return TIMESTAMP_TAKEN;
}

PesHeaderOutcome takePesHeader(const unsigned char* packet, int count, bool video)
{
    if (count < PES_FIXED_HEADER)
        return PES_HEADER_DROPPED;
    int headerLength = packet[8];
    if (PES_FIXED_HEADER + headerLength > count)
        return PES_HEADER_DROPPED;
    bool hasPts = packet[7] & 0x80;
    if (!hasPts)
        return PES_HEADER_UNTIMED;
    if (headerLength < PES_TIMESTAMP_BYTES)
        return PES_HEADER_DROPPED;
    TimestampOutcome taken = takeTimestamp(video, readTimestamp(packet + PES_PTS_AT), PROGRAM_STREAM_RANGE);
    if (taken == TIMESTAMP_FAILED)
        return PES_HEADER_FAILED;
    return taken == TIMESTAMP_TAKEN ? PES_HEADER_TIMED : PES_HEADER_UNTIMED;
}

// Packets whose header does not fit inside them are dropped whole.
bool dispatchPesPacket(const unsigned char* packet, int count)
{
    unsigned char streamId = packet[3];
    bool video = isVideoStream(streamId);
    if (!video && !isAudioStream(streamId))
        return true;
    PesHeaderOutcome header = takePesHeader(packet, count, video);
    if (header == PES_HEADER_FAILED)
        return false;
    if (header == PES_HEADER_DROPPED)
        return true;
    int payloadStart = PES_FIXED_HEADER + packet[8];
    return takePesPayload(video, packet + payloadStart, uint16_t(count - payloadStart), header == PES_HEADER_TIMED);
}

void announceClockRestart()
{
    player.demux.videoRestart = true;
    player.demux.audioRestart = true;
}

bool demuxInput(const unsigned char* data, uint32_t length, int kind, RtpPacket* packet)
{
    if (kind == INPUT_RTP_VIDEO || kind == INPUT_RTP_AUDIO)
        return demuxRtp(kind == INPUT_RTP_VIDEO, packet);
    if (kind == INPUT_TRANSPORT_STREAM)
        return demuxTransportStream(data, length);
    if (kind == INPUT_TS_DATAGRAM)
        return demuxTransportStream(packet->datagram, packet->payloadLength);
    if (kind == INPUT_TS_IN_RTP)
        return demuxTransportStream(packet->datagram + RTP_HEADER_BYTES, packet->payloadLength);
    return demuxProgramStream(data, length);
}
