// Start-code unit scanner; input thread.
#pragma once

#include <cstdint>

enum { VIDEO_UNIT_BYTES = 32768 };

// A video packet's timestamp waiting for the first access unit (a sequence
// header, a GOP header or a picture not preceded by either) that starts in
// the packet: at or after firstByte.
struct VideoPacketTime {
    bool pending;
    int64_t pts;
    uint64_t firstByte;
};

// The start-code scanner; input thread only. The analysis reads the
// picture's timestamp (pictureHasPTS, picturePTS).
struct ScanState {
    // The timestamps of the last two video packets that brought one, the
    // latest last, while no access unit has taken them. Positions count
    // every video byte ever scanned.
    VideoPacketTime videoPacketTimes[2] = {};
    uint64_t videoBytesScanned = 0;
    unsigned char videoUnit[VIDEO_UNIT_BYTES];
    uint16_t videoUnitLength = 0;
    uint32_t shift = 0xFFFFFFFF;
    bool byteMode = false;
    // A sequence or GOP header has opened the next picture's access unit.
    bool accessUnitStarted = false;
    // Whether the latest picture start code came with a timestamp of its own, and that timestamp.
    bool pictureHasPTS = false;
    int64_t picturePTS = 0;
    // Over RTP: where the timestamp the latest access unit took was noted;
    // the last picture that kept one (its time and temporal reference, in
    // this GOP's numbering), which tells the time of the pictures after it;
    // and how many pictures this GOP shows (its highest temporal reference
    // plus one).
    uint64_t pictureTimeFirstByte = 0;
    bool stampReferenceKnown = false;
    int64_t stampReferencePTS = 0;
    int32_t stampReferenceTR = 0;
    int32_t gopPictures = 0;
    bool pictureTimeRefused = false;  // the pending time was refused by a picture it did not fit
    // Over RTP: the RFC 2250 header and the timestamp of the latest video
    // datagram, and whether a loss left a picture without its header, so
    // that nothing goes on before the next picture, GOP or sequence header.
    uint32_t datagramHeader = 0;
    uint32_t datagramTimestamp = 0;
    bool awaitPicture = false;
};

// The RFC 2250 header and timestamp of the video datagram whose payload is
// scanned next, with the datagrams lost just before it. After a loss nothing
// goes on to the decoder before the next start code: the unit the gap cut is
// dropped (kept when the datagram before the gap ended it), and when the gap
// crossed into another picture, nothing before a picture, GOP or sequence
// header, since the slices after the gap belong to a picture whose header
// was lost (nor the timestamp of this datagram, which is that picture's).
void noteVideoDatagram(uint32_t header, uint32_t timestamp, int32_t lost, const unsigned char* payload,
                       uint16_t length);

// Cuts the video elementary stream into start-code units. False: the run must end.
bool scanVideoStartCodes(const unsigned char* data, uint16_t length);

// At the end of the stream: hands on the open unit and a sequence end after
// it, since the decoder shows its last reference picture only once a picture
// or a sequence end follows.
void endVideoStream();

// A new video timestamp from the packet whose payload is scanned next: it
// belongs to the first access unit that starts in that payload.
void noteVideoPacketTime(int64_t pts);
// The temporal references no longer tell a picture's time (a time that fits
// no picture of its datagram, a step of the clock): the next time is taken
// as it comes and starts afresh.
void forgetStampReference();
// Moves the timestamps still waiting for their access unit with the clock.
void shiftVideoPacketTimes(int64_t ticks);
