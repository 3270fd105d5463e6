// Demultiplexes an MPEG-2 transport stream (ISO/IEC 13818-1): finds the
// program from the PAT and the PMTs, follows the continuity counter of the
// PIDs it takes, reads the PCR and the discontinuity indicator, and hands the
// PES packets of the program's video and audio to the program stream's
// handling (Demux.h). Input thread.
#include "TsDemux.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "Demux.h"
#include "JitterMeter.h"
#include "PlayerState.h"
#include "VideoScanner.h"
#include "libcommon.h"

namespace {

const uint32_t CRC_POLYNOMIAL = 0x04C11DB7;
const int CONTINUITY_RANGE = 16;
// Section fields: the PAT's programs and the PMT's streams start here.
enum { PAT_PROGRAMS_AT = 8, PMT_PROGRAM_INFO_AT = 10, PMT_STREAMS_AT = 12, PMT_STREAM_HEAD_BYTES = 5 };

int pidOf(const unsigned char* packet)
{
    return (packet[1] & 0x1F) << 8 | packet[2];
}

int twelveBits(const unsigned char* p)
{
    return (p[0] & 0x0F) << 8 | p[1];
}

int thirteenBits(const unsigned char* p)
{
    return (p[0] & 0x1F) << 8 | p[1];
}

// CRC-32 of ISO/IEC 13818-1 Annex A; over a whole section, its CRC included, 0.
uint32_t sectionCrc(const unsigned char* data, uint32_t length)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc ^= uint32_t(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = crc & 0x80000000 ? (crc << 1) ^ CRC_POLYNOMIAL : crc << 1;
    }
    return crc;
}

void resetTrack(TsStreamTrack& track, int pid)
{
    track = TsStreamTrack();
    track.pid = pid;
}

// --- The program's video: its PES header gathered, its payload streamed to
// the scanner (a video PES packet may be longer than any buffer: its length
// may be left open).

// The bytes after a loss up to the next start code are dropped: the unit
// they belong to lost its beginning.
bool scanVideo(TsStreamTrack& track, const unsigned char* data, uint32_t length)
{
    uint32_t from = 0;
    if (track.cutToStartCode) {
        while (from < length && !shiftInStartCodeByte(&track.cutShift, data[from]))
            from++;
        if (from == length)
            return true;
        track.cutToStartCode = false;
        track.cutShift = 0xFFFFFFFF;
        static const unsigned char PREFIX[] = {0, 0, 1};
        if (!scanVideoStartCodes(PREFIX, sizeof PREFIX))
            return false;
    }
    return scanVideoStartCodes(data + from, uint16_t(length - from));
}

// The header is whole: its timestamp is taken and the payload's length known.
bool takeVideoHeader(TsStreamTrack& track)
{
    const unsigned char* header = player.ts.videoHeader;
    track.inPes = false;
    if (!isStartCodePrefix(header) || !isVideoStream(header[3]))
        return true;
    PesHeaderOutcome outcome = takePesHeader(header, int(track.headerFill), true);
    if (outcome == PES_HEADER_FAILED)
        return false;
    if (outcome == PES_HEADER_DROPPED)
        return true;
    uint32_t packetLength = uint32_t(header[4]) << 8 | header[5];
    uint32_t afterLength = track.headerFill - PES_HEAD_BYTES;
    if (packetLength != 0 && packetLength < afterLength)
        return true;
    track.inPes = true;
    track.headerTaken = true;
    track.pesBounded = packetLength != 0;
    track.pesRemaining = track.pesBounded ? packetLength - afterLength : 0;
    return true;
}

bool takeVideoPayload(const unsigned char* data, uint32_t length)
{
    TsStreamTrack& track = player.ts.video;
    while (track.inPes && !track.headerTaken) {
        uint32_t need = PES_FIXED_HEADER;
        if (track.headerFill >= PES_FIXED_HEADER)
            need += player.ts.videoHeader[8];
        if (track.headerFill == need) {
            if (!takeVideoHeader(track))
                return false;
            continue;
        }
        if (length == 0)
            return true;
        uint32_t take = need - track.headerFill < length ? need - track.headerFill : length;
        memcpy(player.ts.videoHeader + track.headerFill, data, take);
        track.headerFill += take;
        data += take;
        length -= take;
    }
    if (!track.inPes || length == 0)
        return true;
    if (track.pesBounded) {
        if (length > track.pesRemaining)
            length = track.pesRemaining;
        track.pesRemaining -= length;
        if (track.pesRemaining == 0)
            track.inPes = false;
    }
    return scanVideo(track, data, length);
}

// --- The program's audio: each PES packet gathered whole, then dispatched as
// a program stream's packet is.

bool dispatchAudio()
{
    uint32_t count = player.ts.audioFill;
    player.ts.audioFill = 0;
    player.ts.audio.inPes = false;
    const unsigned char* pes = player.ts.audioPes;
    if (count < PES_HEAD_BYTES || !isStartCodePrefix(pes) || !isAudioStream(pes[3]))
        return true;
    return dispatchPesPacket(pes, int(count));
}

// The length the audio packet gathered says it has, or 0 when it is open.
uint32_t audioPacketBytes()
{
    if (player.ts.audioFill < PES_HEAD_BYTES)
        return 0;
    uint32_t packetLength = uint32_t(player.ts.audioPes[4]) << 8 | player.ts.audioPes[5];
    return packetLength == 0 ? 0 : PES_HEAD_BYTES + packetLength;
}

bool takeAudioPayload(const unsigned char* data, uint32_t length)
{
    if (!player.ts.audio.inPes)
        return true;
    if (player.ts.audioFill + length > TS_AUDIO_PES_BYTES) {
        logTo(stderr, LOG_DEBUG, "Transport stream: audio PES packet longer than %d bytes dropped",
              int(TS_AUDIO_PES_BYTES));
        player.ts.audioFill = 0;
        player.ts.audio.inPes = false;
        return true;
    }
    memcpy(player.ts.audioPes + player.ts.audioFill, data, length);
    player.ts.audioFill += length;
    uint32_t whole = audioPacketBytes();
    if (whole == 0 || player.ts.audioFill < whole)
        return true;
    player.ts.audioFill = whole;
    return dispatchAudio();
}

// --- Continuity.

enum Continuity { CONTINUITY_KEPT, CONTINUITY_REPEATED, CONTINUITY_LOST };

// A packet without payload does not count; one packet may come twice.
Continuity checkContinuity(TsStreamTrack& track, int counter, bool discontinuity, const char* stream)
{
    int last = track.lastContinuity;
    track.lastContinuity = counter;
    if (last < 0 || discontinuity)
        return CONTINUITY_KEPT;
    int expected = (last + 1) % CONTINUITY_RANGE;
    if (counter == expected)
        return CONTINUITY_KEPT;
    if (counter == last)
        return CONTINUITY_REPEATED;
    logTo(stderr, LOG_DEBUG, "%s packet lost! Got %d, expected %d.", stream, counter, expected);
    return CONTINUITY_LOST;
}

// What was gathered before a loss cannot be completed: the video goes on from
// the next start code, the audio from the next PES packet.
void recoverFromLoss(bool video)
{
    if (!video) {
        player.ts.audioFill = 0;
        player.ts.audio.inPes = false;
        return;
    }
    TsStreamTrack& track = player.ts.video;
    if (track.inPes && !track.headerTaken)
        track.inPes = false;
    track.cutToStartCode = true;
    track.cutShift = 0xFFFFFFFF;
}

bool takeStreamPacket(bool video, bool unitStart, int counter, bool discontinuity, const unsigned char* payload,
                      uint32_t length)
{
    TsStreamTrack& track = video ? player.ts.video : player.ts.audio;
    Continuity continuity = checkContinuity(track, counter, discontinuity, video ? "Video" : "Audio");
    if (continuity == CONTINUITY_REPEATED)
        return true;
    if (continuity == CONTINUITY_LOST)
        recoverFromLoss(video);
    if (unitStart) {
        // An audio packet of open length ends where the next one starts.
        if (!video && player.ts.audio.inPes && !dispatchAudio())
            return false;
        track.inPes = true;
        track.headerTaken = false;
        track.headerFill = 0;
        if (!video)
            player.ts.audioFill = 0;
    }
    return video ? takeVideoPayload(payload, length) : takeAudioPayload(payload, length);
}

// --- Program-specific information.

const char* streamTypeName(uint8_t type)
{
    if (isMpegVideoStreamType(type))
        return "MPEG video";
    if (isMpegAudioStreamType(type))
        return "MPEG audio";
    if (const char* name = otherVideoStreamTypeName(type))
        return name;
    switch (type) {
    case STREAM_TYPE_AAC:
    case STREAM_TYPE_LATM_AAC: return "AAC";
    case STREAM_TYPE_AC3: return "AC-3";
    default: return "other";
    }
}

void takePat(const unsigned char* section, uint32_t length)
{
    int version = section[5] >> 1 & 0x1F;
    if (version == player.ts.patVersion)
        return;
    player.ts.patVersion = version;
    player.ts.programCount = 0;
    player.ts.programIndex = -1;
    player.ts.pmtVersion = -1;
    for (uint32_t at = PAT_PROGRAMS_AT; at + 4 <= length - TS_CRC_BYTES; at += 4) {
        uint16_t number = uint16_t(section[at] << 8 | section[at + 1]);
        if (number == 0)
            continue;  // the network PID
        if (player.ts.programCount == TS_PROGRAMS_MAX) {
            logTo(stdout, LOG_INFO, "Transport stream: passing over program %d", int(number));
            continue;
        }
        player.ts.programs[player.ts.programCount++] = {number, uint16_t(thirteenBits(section + at + 2)), false};
    }
}

// The streams of a PMT: the first MPEG video and audio, and the first stream
// of another kind of video (named when the program has no MPEG video).
struct ProgramStreams {
    int videoPid = -1;
    int audioPid = -1;
    uint8_t videoType = 0;
    uint8_t audioType = 0;
    int otherVideoType = -1;
    int firstType = -1;
};

ProgramStreams readStreams(const unsigned char* section, uint32_t length, bool announce)
{
    ProgramStreams streams;
    uint32_t end = length - TS_CRC_BYTES;
    uint32_t at = PMT_STREAMS_AT + uint32_t(twelveBits(section + PMT_PROGRAM_INFO_AT));
    for (; at + PMT_STREAM_HEAD_BYTES <= end; at += PMT_STREAM_HEAD_BYTES + uint32_t(twelveBits(section + at + 3))) {
        uint8_t type = section[at];
        int pid = thirteenBits(section + at + 1);
        if (streams.firstType < 0)
            streams.firstType = type;
        if (streams.videoPid < 0 && isMpegVideoStreamType(type)) {
            streams.videoPid = pid;
            streams.videoType = type;
        } else if (streams.audioPid < 0 && isMpegAudioStreamType(type)) {
            streams.audioPid = pid;
            streams.audioType = type;
        } else {
            if (streams.otherVideoType < 0 && otherVideoStreamTypeName(type))
                streams.otherVideoType = type;
            if (announce)
                logTo(stdout, LOG_INFO, "Transport stream: passing over PID %d (stream type 0x%02X, %s)", pid,
                      int(type), streamTypeName(type));
        }
    }
    return streams;
}

// Once every program of the PAT has shown a PMT without MPEG video, there is
// nothing to play.
void checkForMpegVideo(const ProgramStreams& streams, const TsProgram& program)
{
    for (int i = 0; i < player.ts.programCount; ++i) {
        if (!player.ts.programs[i].seen)
            return;
    }
    int type = streams.otherVideoType >= 0 ? streams.otherVideoType : streams.firstType;
    if (type < 0)
        logTo(stdout, LOG_ERR, "No MPEG-1/2 video in the transport stream: program %d holds no stream",
              int(program.number));
    else
        logTo(stdout, LOG_ERR, "No MPEG-1/2 video in the transport stream: program %d holds stream type 0x%02X (%s)",
              int(program.number), type, streamTypeName(uint8_t(type)));
    player.ts.noMpegVideo = true;
}

void followStreams(const ProgramStreams& streams, int pcrPid)
{
    if (streams.videoPid != player.ts.video.pid) {
        resetTrack(player.ts.video, streams.videoPid);
        // The unit the scanner holds open ends where the new stream's first start code is.
        player.ts.video.cutToStartCode = true;
    }
    if (streams.audioPid != player.ts.audio.pid) {
        resetTrack(player.ts.audio, streams.audioPid);
        player.ts.audioFill = 0;
    }
    player.ts.pcrPid = pcrPid;
}

// The PMT of the program at index: chosen when it is the first of the PAT
// that holds MPEG video (the ones before it read and without), followed
// when its version changes.
void takePmt(const unsigned char* section, uint32_t length, int index)
{
    TsProgram& program = player.ts.programs[index];
    int version = section[5] >> 1 & 0x1F;
    bool chosen = player.ts.programIndex == index;
    if (player.ts.programIndex >= 0 && !chosen)
        return;
    if (chosen && version == player.ts.pmtVersion)
        return;
    program.seen = true;
    for (int i = 0; !chosen && i < index; ++i) {
        if (!player.ts.programs[i].seen)
            return;
    }
    ProgramStreams streams = readStreams(section, length, false);
    if (streams.videoPid < 0) {
        player.ts.programIndex = -1;
        checkForMpegVideo(streams, program);
        return;
    }
    player.ts.programIndex = index;
    player.ts.pmtVersion = version;
    int pcrPid = thirteenBits(section + 8);
    logTo(stdout, LOG_INFO, "Transport stream: program %d (PMT version %d): video PID %d (stream type 0x%02X)",
          int(program.number), version, streams.videoPid, int(streams.videoType));
    if (streams.audioPid >= 0)
        logTo(stdout, LOG_INFO, "Transport stream: audio PID %d (stream type 0x%02X)", streams.audioPid,
              int(streams.audioType));
    readStreams(section, length, true);
    for (int i = 0; i < player.ts.programCount; ++i) {
        if (i != index)
            logTo(stdout, LOG_INFO, "Transport stream: passing over program %d", int(player.ts.programs[i].number));
    }
    followStreams(streams, pcrPid);
}

// A whole section: its CRC and syntax checked, then a PAT or a PMT of a
// program of the PAT. Sections not current yet are passed over.
void takeSection(int pid, const unsigned char* section, uint32_t length)
{
    if (length < PMT_STREAMS_AT + TS_CRC_BYTES || sectionCrc(section, length) != 0)
        return;
    if (!(section[1] & 0x80) || !(section[5] & 0x01))
        return;
    if (pid == TS_PAT_PID) {
        if (section[0] == TS_PAT_TABLE)
            takePat(section, length);
        return;
    }
    if (section[0] != TS_PMT_TABLE)
        return;
    uint16_t number = uint16_t(section[3] << 8 | section[4]);
    for (int i = 0; i < player.ts.programCount; ++i) {
        if (player.ts.programs[i].pmtPid == pid && player.ts.programs[i].number == number) {
            takePmt(section, length, i);
            return;
        }
    }
}

// Appends to the section being gathered and takes it once whole. One section
// starts per packet; what follows it in the packet (stuffing) is passed over.
void gatherSection(int pid, const unsigned char* data, uint32_t length)
{
    if (player.ts.sectionPid != pid)
        return;
    uint32_t room = TS_SECTION_MAX_BYTES - player.ts.sectionFill;
    uint32_t take = length < room ? length : room;
    memcpy(player.ts.section + player.ts.sectionFill, data, take);
    player.ts.sectionFill += take;
    if (player.ts.sectionFill < TS_SECTION_HEAD_BYTES)
        return;
    uint32_t whole = TS_SECTION_HEAD_BYTES + uint32_t(twelveBits(player.ts.section + 1));
    if (whole > TS_SECTION_MAX_BYTES) {
        player.ts.sectionPid = -1;
        return;
    }
    if (player.ts.sectionFill < whole)
        return;
    player.ts.sectionPid = -1;
    takeSection(pid, player.ts.section, whole);
}

bool isPmtPid(int pid)
{
    for (int i = 0; i < player.ts.programCount; ++i) {
        if (player.ts.programs[i].pmtPid == pid)
            return true;
    }
    return false;
}

void takeSectionPacket(int pid, bool unitStart, const unsigned char* payload, uint32_t length)
{
    if (length == 0)
        return;
    if (!unitStart) {
        gatherSection(pid, payload, length);
        return;
    }
    uint32_t pointer = payload[0];
    if (pointer + 1 > length)
        return;
    // The bytes before the pointer end the section this PID had begun.
    gatherSection(pid, payload + 1, pointer);
    player.ts.sectionPid = pid;
    player.ts.sectionFill = 0;
    gatherSection(pid, payload + 1 + pointer, length - 1 - pointer);
}

// --- Packets.

// The PCR of the program, and its discontinuity indicator: the clocks restart.
void takeAdaptationField(int pid, const unsigned char* field, uint32_t length, bool* discontinuity)
{
    if (length == 0)
        return;
    uint8_t flags = field[0];
    *discontinuity = flags & 0x80;
    if (pid != player.ts.pcrPid)
        return;
    if (*discontinuity) {
        logTo(stdout, LOG_INFO, "Transport stream: the program's clock restarts (discontinuity indicator)");
        announceClockRestart();
        restartReferenceClock();
    }
    if ((flags & 0x10) && length >= 1 + TS_PCR_BYTES)
        noteStreamClock(STREAM_CLOCK_PACKS, readProgramClockBase(field + 1), PROGRAM_STREAM_RANGE, false);
}

bool takePacket(const unsigned char* packet)
{
    bool transportError = packet[1] & 0x80;
    bool unitStart = packet[1] & 0x40;
    int pid = pidOf(packet);
    int control = packet[3] >> 4 & 3;
    if (transportError || control == 0 || pid == TS_NULL_PID)
        return true;
    uint32_t at = TS_HEADER_BYTES;
    bool discontinuity = false;
    if (control & 2) {
        uint32_t fieldLength = packet[at];
        if (at + 1 + fieldLength > TS_PACKET_BYTES)
            return true;
        takeAdaptationField(pid, packet + at + 1, fieldLength, &discontinuity);
        at += 1 + fieldLength;
    }
    if (!(control & 1))
        return true;
    const unsigned char* payload = packet + at;
    uint32_t length = TS_PACKET_BYTES - at;
    int counter = packet[3] & 0x0F;
    if (pid == player.ts.video.pid || pid == player.ts.audio.pid)
        return takeStreamPacket(pid == player.ts.video.pid, unitStart, counter, discontinuity, payload, length);
    if (pid == TS_PAT_PID || isPmtPid(pid)) {
        takeSectionPacket(pid, unitStart, payload, length);
        return !player.ts.noMpegVideo;
    }
    return true;
}

void reportPassedOver()
{
    if (player.ts.bytesPassedOver > 0)
        logTo(stderr, LOG_DEBUG, "Transport stream: %llu bytes passed over to the next sync byte",
              (unsigned long long)player.ts.bytesPassedOver);
    player.ts.bytesPassedOver = 0;
    player.ts.synced = true;
}

// Hunts from pos for a sync byte that the next packet's start confirms. One
// the chunk ends too early to confirm is held with what follows it, until
// the next chunk tells. Returns where the packet starts, or length.
uint32_t huntSync(const unsigned char* data, uint32_t pos, uint32_t length)
{
    while (pos < length) {
        const void* hit = memchr(data + pos, TS_SYNC_BYTE, length - pos);
        uint32_t found = hit ? uint32_t(static_cast<const unsigned char*>(hit) - data) : length;
        player.ts.bytesPassedOver += found - pos;
        if (found == length)
            return length;
        if (length - found <= TS_PACKET_BYTES) {
            memcpy(player.ts.hunt, data + found, length - found);
            player.ts.huntFill = length - found;
            return length;
        }
        if (data[found + TS_PACKET_BYTES] == TS_SYNC_BYTE) {
            reportPassedOver();
            return found;
        }
        player.ts.bytesPassedOver++;
        pos = found + 1;
    }
    return length;
}

// The held bytes and the new chunk after them: a sync byte among the held
// ones that the chunk confirms starts a packet (held into the packet being
// gathered); otherwise they are passed over. False while all is still held.
bool resumeHunt(const unsigned char* data, uint32_t length)
{
    uint32_t held = player.ts.huntFill;
    for (uint32_t at = 0; at < held; ++at) {
        if (player.ts.hunt[at] != TS_SYNC_BYTE) {
            player.ts.bytesPassedOver++;
            continue;
        }
        uint32_t confirmAt = at + TS_PACKET_BYTES - held;  // in the chunk
        if (confirmAt >= length) {
            memmove(player.ts.hunt, player.ts.hunt + at, held - at);
            memcpy(player.ts.hunt + held - at, data, length);
            player.ts.huntFill = held - at + length;
            return false;
        }
        if (data[confirmAt] != TS_SYNC_BYTE) {
            player.ts.bytesPassedOver++;
            continue;
        }
        reportPassedOver();
        memcpy(player.ts.packet, player.ts.hunt + at, held - at);
        player.ts.packetFill = held - at;
        player.ts.huntFill = 0;
        return true;
    }
    player.ts.huntFill = 0;
    return true;
}

}  // namespace

bool demuxTransportStream(const unsigned char* data, uint32_t length)
{
    if (length == 0 || (player.ts.huntFill > 0 && !resumeHunt(data, length)))
        return true;
    uint32_t pos = 0;
    while (pos < length) {
        if (player.ts.packetFill > 0) {
            uint32_t take = TS_PACKET_BYTES - player.ts.packetFill;
            if (take > length - pos)
                take = length - pos;
            memcpy(player.ts.packet + player.ts.packetFill, data + pos, take);
            player.ts.packetFill += take;
            pos += take;
            if (player.ts.packetFill < TS_PACKET_BYTES)
                return true;
            player.ts.packetFill = 0;
            if (!takePacket(player.ts.packet))
                return false;
            continue;
        }
        if (!player.ts.synced || data[pos] != TS_SYNC_BYTE) {
            player.ts.synced = false;
            pos = huntSync(data, pos, length);
            continue;
        }
        if (length - pos < TS_PACKET_BYTES) {
            memcpy(player.ts.packet, data + pos, length - pos);
            player.ts.packetFill = length - pos;
            return true;
        }
        if (!takePacket(data + pos))
            return false;
        pos += TS_PACKET_BYTES;
    }
    return true;
}

bool startsTransportStream(const unsigned char* data, uint32_t length)
{
    if (length == 0)
        return false;
    for (uint32_t at = 0; at < length; at += TS_PACKET_BYTES) {
        if (data[at] != TS_SYNC_BYTE)
            return false;
    }
    return true;
}

bool isTransportStreamDatagram(const unsigned char* datagram, uint32_t length)
{
    return length > 0 && length % TS_PACKET_BYTES == 0 && datagram[0] == TS_SYNC_BYTE;
}
