// Cuts the audio payload into MPEG-1 Layer I/II frames, times them and writes
// them to the audio ring. Input thread.
#include "AudioParser.h"

#include <syslog.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Mpeg.h"
#include "PlayerState.h"
#include "VideoAnalyzer.h"
#include "libcommon.h"

namespace {

const uint32_t MIN_HELD_BYTES = 5;
const uint32_t SYNC_BYTES = 2;
const uint32_t AUDIO_HEADER_BYTES = 4;
// A loss longer than this (1.2 s of Layer II at 48 kHz) is no gap to fill:
// the decoder's clock takes the next frame where its timestamp puts it.
const long MAX_FILLED_FRAMES = 50;
const unsigned char NO_CRC_BIT = 0x01;      // header byte 1: protection_bit set, no CRC follows
const unsigned char PADDING_BIT = 0x02;     // header byte 2

// The header's fields and, once they pass, its bit rate and sample rate.
struct AudioHeader : AudioHeaderFields {
    int bitRateKbit;
    int sampleRate;
};

// First sync candidate at a position below limit, or -1.
int findSyncCandidate(const unsigned char* data, uint32_t limit)
{
    uint32_t pos = 0;
    while (pos < limit) {
        const void* hit = memchr(data + pos, 0xFF, limit - pos);
        if (!hit)
            return -1;
        pos = uint32_t(static_cast<const unsigned char*>(hit) - data);
        if (isAudioSync(data + pos))
            return int(pos);
        pos++;
    }
    return -1;
}

void discardHeld(uint32_t count)
{
    memmove(player.audio.accumulator, player.audio.accumulator + count, player.audio.fill - count);
    player.audio.fill -= count;
}

void reportSkipped(uint32_t count)
{
    logTo(stdout, LOG_DEBUG, "Audio: Out of sync, skipped %d bytes", int(count));
}

// Held bytes only pile up while they hold no syncword. All but the last two
// were searched without finding one and cannot begin a frame.
void makeRoomFor(uint16_t length)
{
    if (player.audio.fill + length <= AUDIO_ACCUMULATOR_BYTES || player.audio.fill <= SYNC_BYTES)
        return;
    uint32_t count = player.audio.fill - SYNC_BYTES;
    reportSkipped(count);
    discardHeld(count);
}

// The accumulator holds at least MIN_HELD_BYTES, a syncword first.
AudioHeader readHeader()
{
    AudioHeader header{};
    static_cast<AudioHeaderFields&>(header) =
        readAudioHeaderFields(player.audio.accumulator[1], player.audio.accumulator[2]);
    return header;
}

// Runs the header tests in order, filling in the header's rates as they pass;
// the sample rate also becomes the decoder's. Returns the refusal text, or null.
const char* takeHeaderRates(AudioHeader& header, char* text, size_t size)
{
    if (header.id != 1)
        return "Audio: MPEG 1/2 audio frames required";
    if (header.bitRateIndex == 0)
        return "Audio: Free format not supported";
    if (header.layer != 1 && header.layer != 2) {
        snprintf(text, size, "Audio: Only layer 1 or 2 is supported. Got layer %d", header.layer);
        return text;
    }
    header.bitRateKbit = AUDIO_KBITS[header.layer][header.bitRateIndex];
    header.sampleRate = AUDIO_SAMPLE_RATES[header.samplingFrequency];
    player.audio.sampleRate = header.sampleRate;
    if (header.sampleRate == 0)
        return "Audio: Illegal sample rate";
    return nullptr;
}

void announceFormat(const AudioHeader& header)
{
    // kbit/s times 1024, not 1000: the ring's fill limit and room were sized
    // with this measure, and the status value has always carried it.
    player.audio.bitRate = int64_t(header.bitRateKbit) << 10;
    logTo(stdout, LOG_DEBUG, "Audio format: %dKbit/s %.1fKHz\n", header.bitRateKbit, header.sampleRate * 0.001);
    player.audio.present = true;
    if (player.decoder.handle)
        RUA_DECODER_SET_PROPERTY(player.decoder.handle, RUA_SET_AUDIO, RUA_AUDIO_SAMPLE_RATE,
                                 sizeof player.audio.sampleRate, &player.audio.sampleRate);
    status(player.config.statusId, "Audio", "yes");
    status(player.config.statusId, "AudioFormat", audioSourceTypeString[1]);
}

// A reserved bit rate gives a frame of nothing but its padding: taken as no frame.
uint32_t frameLength(const AudioHeader& header)
{
    if (header.bitRateKbit == 0)
        return 0;
    return audioFrameBytes(header.layer, uint32_t(header.bitRateKbit), uint32_t(header.sampleRate), header.padding);
}

// Position of the first held byte among all audio bytes taken.
uint64_t heldStart()
{
    return player.audio.bytesTaken - player.audio.fill;
}

AudioPacketTime& oldestPacketTime()
{
    return player.audio.packetTimes[player.audio.packetTimeFirst];
}

void dropOldestPacketTime()
{
    player.audio.packetTimeFirst = (player.audio.packetTimeFirst + 1) % AUDIO_PACKET_TIMES;
    player.audio.packetTimeCount--;
}

// Timestamps of packets that end before the held bytes: no frame started in
// them any more.
void dropPassedPacketTimes()
{
    while (player.audio.packetTimeCount > 0 && oldestPacketTime().endByte <= heldStart())
        dropOldestPacketTime();
}

// Called before the packet's bytes are taken. A packet whose timestamp finds
// the list full (many tiny packets within one frame) leaves its frame to
// follow the one before it.
void notePacketTime(uint16_t length)
{
    dropPassedPacketTimes();
    if (length == 0 || player.audio.packetTimeCount == AUDIO_PACKET_TIMES)
        return;
    uint32_t last = (player.audio.packetTimeFirst + player.audio.packetTimeCount) % AUDIO_PACKET_TIMES;
    player.audio.packetTimes[last] = {player.audio.bytesTaken, player.audio.bytesTaken + length, player.demux.audioPTS};
    player.audio.packetTimeCount++;
}

// The time of the frame at the front of the accumulator, in ticks with their
// fraction: its packet's timestamp when it is the first frame to start in a
// packet that has one, else the previous frame's time plus its duration.
double frameTime()
{
    dropPassedPacketTimes();
    if (player.audio.packetTimeCount > 0 && oldestPacketTime().firstByte <= heldStart())
        return double(oldestPacketTime().pts);
    if (player.audio.frameTimed)
        return player.audio.nextFrameTime;
    return double(player.demux.audioPTS);
}

// The frame at the front has been handled: its packet's timestamp is used up.
void frameTaken(const AudioHeader& header, double time)
{
    if (player.audio.packetTimeCount > 0 && oldestPacketTime().firstByte <= heldStart())
        dropOldestPacketTime();
    player.audio.frameTicks = audioFrameTicks(header.layer, header.sampleRate);
    player.audio.nextFrameTime = time + player.audio.frameTicks;
    player.audio.frameTimed = true;
    memcpy(player.audio.lastHeader, player.audio.accumulator, AUDIO_HEADER_BYTES);
}

// Writes or drops the frame at the front of the accumulator as adjustAudio
// asks; false when the same frame is to be handled again.
bool handleFrame(uint16_t length, int64_t pts)
{
    if (player.latency.adjustAudio < 0) {
        player.latency.adjustAudio++;
        if (player.config.verbose)
            puts("Dropping audio frame");
        return true;
    }
    if (player.latency.adjustAudio == 0) {
        writeAudioFrame(player.audio.accumulator, length, pts);
        player.audio.lastFramePTS = pts;
        return true;
    }
    writeAudioFrame(player.audio.accumulator, length, player.audio.lastFramePTS);
    player.latency.adjustAudio--;
    if (player.config.verbose)
        puts("Duplicating audio frame");
    return false;
}

// The held bytes when datagrams were lost: exactly one frame is handed on,
// anything else is the start of a frame the loss cut, and dropped.
void flushHeld()
{
    AudioFrameHeader frame{};
    const unsigned char* held = player.audio.accumulator;
    if (player.audio.fill >= AUDIO_HEADER_BYTES && readAudioFrameHeader(held[0], held[1], held[2], &frame) &&
        frame.bytes == player.audio.fill) {
        AudioHeader header = readHeader();
        char text[64];
        if (!takeHeaderRates(header, text, sizeof text)) {
            double time = frameTime();
            while (!handleFrame(uint16_t(frame.bytes), llround(time))) {
            }
            frameTaken(header, time);
        }
    }
    player.audio.fill = 0;
    player.audio.packetTimeCount = 0;
}

// A frame of the latest frame's format without a CRC whose bit allocations
// are all zero: it codes silence. Its length, or 0 without a format.
uint16_t buildSilentFrame()
{
    unsigned char* frame = player.audio.silentFrame;
    memcpy(frame, player.audio.lastHeader, AUDIO_HEADER_BYTES);
    frame[1] |= NO_CRC_BIT;
    frame[2] &= uint8_t(~PADDING_BIT);
    AudioFrameHeader header{};
    if (!readAudioFrameHeader(frame[0], frame[1], frame[2], &header) || header.bytes > AUDIO_FRAME_MAX_BYTES)
        return 0;
    memset(frame + AUDIO_HEADER_BYTES, 0, header.bytes - AUDIO_HEADER_BYTES);
    return uint16_t(header.bytes);
}

// From the last frame to the new datagram's timestamp (audioPTS), a silent
// frame for each frame's time.
void fillLostTime()
{
    if (!player.audio.frameTimed || !(player.audio.frameTicks > 0))
        return;
    long missing = lround((double(player.demux.audioPTS) - player.audio.nextFrameTime) / player.audio.frameTicks);
    if (missing <= 0 || missing > MAX_FILLED_FRAMES)
        return;
    uint16_t length = buildSilentFrame();
    if (length == 0)
        return;
    for (long i = 0; i < missing; ++i) {
        writeAudioFrame(player.audio.silentFrame, length, llround(player.audio.nextFrameTime));
        player.audio.nextFrameTime += player.audio.frameTicks;
    }
}

}  // namespace

void audioDatagramsLost(bool startsFrame, bool timed)
{
    if (!player.audio.awaitFrameStart)
        flushHeld();
    player.audio.awaitFrameStart = !startsFrame;
    if (startsFrame && timed)
        fillLostTime();
}

void parseAudio(const unsigned char* data, uint16_t length, bool timed)
{
    if (length > 0) {
        makeRoomFor(length);
        if (timed)
            notePacketTime(length);
        memcpy(player.audio.accumulator + player.audio.fill, data, length);
        player.audio.fill += length;
        player.audio.bytesTaken += length;
    }

    while (player.audio.fill >= MIN_HELD_BYTES && isRunning()) {
        if (!isAudioSync(player.audio.accumulator)) {
            int skip = findSyncCandidate(player.audio.accumulator, player.audio.fill - SYNC_BYTES);
            if (skip < 0)
                return;
            reportSkipped(uint32_t(skip));
            discardHeld(uint32_t(skip));
            continue;
        }
        AudioHeader header = readHeader();
        char text[64];
        const char* message = takeHeaderRates(header, text, sizeof text);
        uint32_t frameBytes = 0;
        if (!message) {
            if (!player.audio.present)
                announceFormat(header);
            frameBytes = frameLength(header);
            if (frameBytes == 0)
                message = "Audio: Zero frame size";
        }
        if (message) {
            PLAYER_ERR(LOG_DEBUG, __func__, "%s", message);
            player.audio.accumulator[0] = 0;
            continue;
        }
        if (player.audio.fill <= frameBytes)
            return;
        double time = frameTime();
        if (!handleFrame(uint16_t(frameBytes), llround(time)))
            continue;
        frameTaken(header, time);
        discardHeld(frameBytes);
    }
}

void writeAudioFrame(const unsigned char* frame, uint16_t length, int64_t pts)
{
    if (length < SYNC_BYTES || !isAudioSync(frame)) {
        PLAYER_ERR(LOG_ERR, __func__, "Audio stream error!!!!");
        return;
    }
    if (!player.shared.streamSynced)
        return;
    double position = displayPositionAt(pts);
    if (position > INT32_MAX)
        position = INT32_MAX;
    if (position < INT32_MIN)
        position = INT32_MIN;
    player.audio.framePosition = int32_t(position);
    BlockHeader header{length, pts};
    player.shared.audioBuffer->writeBlock(&header, sizeof header, frame, length);
}
