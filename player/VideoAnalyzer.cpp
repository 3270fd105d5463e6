// Reads the video units: format, GOP structure and reordering depth, picture
// times, the sync point, and writes the units to the video ring. Input thread.
#include "VideoAnalyzer.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "JitterMeter.h"
#include "Mpeg.h"
#include "OSD.h"
#include "PhaseSwitch.h"
#include "PlayerState.h"
#include "Prebuffering.h"
#include "Rtcp.h"
#include "VideoScanner.h"
#include "libcommon.h"

namespace {

// horizontal and vertical size, aspect ratio, frame rate code, bit rate: 50 bits
const uint16_t SEQUENCE_HEADER_BYTES = START_CODE_BYTES + 7;
const uint16_t PICTURE_EXTENSION_BYTES = 9;
const unsigned PICTURE_CODING_EXTENSION_ID = 8;
const unsigned FRAME_PICTURE = 3;
// temporal_reference counts modulo 1024: a GOP that reaches this many pictures
// counts as analysed with the reordering depth seen so far.
const int32_t GOP_ANALYSIS_PICTURES = 1024;
// Pictures without a B picture after which a stream counts as not reordered.
const int32_t PICTURES_WITHOUT_REORDERING = 8;
// The jitter's first window, from the first arrival on (the wait for the
// first I picture counts): the targets start from it, and the controller
// raises them as soon as a larger spread shows, so a short one costs little.
const int64_t ANALYSIS_JITTER_WINDOW_USEC = 300000;
const int LOW_RESOLUTION_LINES = 288;
const int BOX_SEMAPHORE = 2001;
const int SIGNAL_LED = 2;

const char* const aspectRatioNames[16] = {
    "Forbidden", "1:1",      "4:3",      "16:9",     "2.21:1",   "Reserved", "Reserved", "Reserved",
    "Reserved",  "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
};

const char pictureTypeChars[] = "?IPBD???";

void readSequenceHeader(const unsigned char* unit, uint16_t length)
{
    // A header too short to hold its fields says nothing about the stream.
    if (length < SEQUENCE_HEADER_BYTES)
        return;
    BitReader reader(unit + START_CODE_BYTES, length - START_CODE_BYTES);
    int width = int(reader.getBits(12));
    int height = int(reader.getBits(12));
    unsigned aspect = reader.getBits(4);
    unsigned frameRateCode = reader.getBits(4);
    int64_t bitRateValue = reader.getBits(18);

    if (height <= LOW_RESOLUTION_LINES)
        player.analysis.lowResolution = true;
    player.analysis.videoBitRate = bitRateValue * 400;
    player.analysis.frameRate = FRAME_RATES[frameRateCode].reported;
    // Forbidden and reserved rate codes leave the period at 0: the stream
    // plays without half-frame shifts.
    player.analysis.framePeriod = player.analysis.frameRate > 0 ? 1000000 / player.analysis.frameRate : 0;

    logTo(stdout, LOG_DEBUG, "Video format: %dx%d  %.2fFps  %s  %lldKbps(Peak)", width, height,
          player.analysis.frameRate, aspectRatioNames[aspect], (long long)(player.analysis.videoBitRate / 1024));

    char resolution[32];
    snprintf(resolution, sizeof resolution, "%dx%d", width, height);
    status(player.config.statusId, "Resolution", resolution);
    status(player.config.statusId, "BitRate", "");
    status(player.config.statusId, "FrameRate", "");
    if (player.config.disconnectAfterImageInformation) {
        player.shared.imageInformationReported = true;
        status(player.config.statusId, "FrameRate", "");
        setRunning(0);
    }
    semaphoreIncrease(BOX_SEMAPHORE);
    set_led(SIGNAL_LED, 1, 1);
    player.analysis.sequenceSeen = true;
}

bool isEntryPoint(const unsigned char* unit, uint16_t length, unsigned char code);

// Whether temporal references count from this unit: a GOP header, or in a
// stream without GOP headers an I picture. Notes that the stream has GOP
// headers at the first.
bool noteRunStart(const unsigned char* unit, uint16_t length, unsigned char code)
{
    if (code == GROUP_START)
        player.analysis.gopHeadersSeen = true;
    return code == GROUP_START || (!player.analysis.gopHeadersSeen && isEntryPoint(unit, length, code));
}

// No picture with a timestamp of its own has been seen in the GOP yet.
const int64_t NO_REFERENCE = INT64_MIN;

// The counters of one GOP (or run without GOP headers).
void resetGopCounters()
{
    player.analysis.previousPicturePTS = NO_REFERENCE;
    player.analysis.analysisIndex = 0;
    player.analysis.decodeIndexSum = 0;
    player.analysis.temporalReferenceSum = 0;
    player.analysis.previousTemporalReference = 0;
    player.analysis.orderAgreements = 0;
    player.analysis.orderContradictions = 0;
}

// What the analysis has learnt of the reordering, over the GOPs it took.
void resetReordering()
{
    player.analysis.sawB = false;
    player.analysis.reorderingKnown = false;
    player.analysis.picturesAnalysed = 0;
    player.analysis.maxPTSDTSdiff = 0;
}

// A picture whose timestamp contradicts the picture order counts as one
// without a timestamp (a stray stamp); only a GOP in which contradictions are
// the rule, not the exception, has its timestamps out of order.
void judgeGopOrder()
{
    if (player.analysis.orderContradictions >= 2 &&
        player.analysis.orderContradictions >= player.analysis.orderAgreements)
        player.shared.gopOrderError = true;
}

void finishGopAnalysis()
{
    player.analysis.gopAnalysisDone = true;
    player.analysis.gopAnalysisActive = false;
    printf("maxPTSDTSdiff is %d frame(s)\n", player.analysis.maxPTSDTSdiff);
}

// A GOP header, or without GOP headers an I picture: a run of pictures
// whose temporal references count from its start.
void analyseGopStart()
{
    if (!player.analysis.gopAnalysisActive) {
        puts("GOP analysis started");
        player.analysis.gopAnalysisActive = true;
        resetGopCounters();
        resetReordering();
        player.shared.gopOrderError = false;
        return;
    }
    puts("GOP analysis stopped");
    judgeGopOrder();
    if (player.analysis.temporalReferenceSum != player.analysis.decodeIndexSum) {
        puts("GOP checksum failed, restarting analysis");
        resetGopCounters();
        resetReordering();
        return;
    }
    // A GOP of a few pictures without a B picture (an encoder's first, or one
    // cut short at a scene change) does not show the reordering.
    if (player.analysis.sawB || player.analysis.picturesAnalysed >= PICTURES_WITHOUT_REORDERING) {
        finishGopAnalysis();
        return;
    }
    puts("GOP too short to show the reordering, analysing the next");
    resetGopCounters();
}

// The reordering depth is known once an anchor has followed a run of B
// pictures (each run is as deep as the first), or after a run of pictures
// without a B picture: a stream that reorders shows it within a few.
void noteReordering(unsigned codingType)
{
    if (codingType == B_PICTURE)
        player.analysis.sawB = true;
    else if (player.analysis.sawB)
        player.analysis.reorderingKnown = true;
    player.analysis.picturesAnalysed++;
    if (!player.analysis.sawB && player.analysis.picturesAnalysed >= PICTURES_WITHOUT_REORDERING)
        player.analysis.reorderingKnown = true;
}

// Only a picture that came with a timestamp of its own is compared, and only
// against the last picture that did: a picture without one carries the clock
// of an earlier picture.
void analysePicture(const unsigned char* unit, uint16_t length)
{
    int temporalReference = pictureTemporalReference(unit, length);
    unsigned codingType = pictureCodingType(unit, length);
    int trDelta = temporalReference - player.analysis.previousTemporalReference;
    bool compared = player.scan.pictureHasPTS && player.analysis.previousPicturePTS != NO_REFERENCE;
    int32_t ptsDelta = compared ? int32_t(uint32_t(player.scan.picturePTS - player.analysis.previousPicturePTS)) : 0;
    printf("   %c: pts=%02d dts=%02d %d %d\n", pictureTypeChars[codingType], temporalReference,
           player.analysis.analysisIndex, ptsDelta, trDelta);
    bool contradicts = (ptsDelta < 0 && trDelta > 0) || (ptsDelta > 0 && trDelta < 0);
    if (contradicts) {
        player.analysis.orderContradictions++;
        if (player.config.verbose)
            printf("Picture %d: its timestamp contradicts the picture order, taken as none\n", temporalReference);
    } else if (ptsDelta != 0) {
        player.analysis.orderAgreements++;
    }
    int distance = abs(temporalReference - player.analysis.analysisIndex);
    if (distance > player.analysis.maxPTSDTSdiff)
        player.analysis.maxPTSDTSdiff = distance;
    player.analysis.temporalReferenceSum += temporalReference;
    player.analysis.decodeIndexSum += player.analysis.analysisIndex;
    player.analysis.analysisIndex++;
    if (player.scan.pictureHasPTS && !contradicts) {
        player.analysis.previousPicturePTS = player.scan.picturePTS;
        player.analysis.previousTemporalReference = temporalReference;
    }
    noteReordering(codingType);
    if (player.analysis.analysisIndex >= GOP_ANALYSIS_PICTURES) {
        puts("GOP analysis stopped");
        judgeGopOrder();
        finishGopAnalysis();
    }
}

// The picture header starts a frame, or the second field of the frame whose
// first field came before it.
void notePictureHeader()
{
    player.analysis.pictureIsSecondField = player.analysis.secondFieldExpected;
    player.analysis.secondFieldExpected = false;
    player.analysis.expectPictureExtension = true;
}

// picture_structure of the picture coding extension: a first field announces its second.
void notePictureStructure(const unsigned char* unit, uint16_t length)
{
    if (length < PICTURE_EXTENSION_BYTES || (unit[4] >> 4) != PICTURE_CODING_EXTENSION_ID)
        return;
    player.analysis.secondFieldExpected = !player.analysis.pictureIsSecondField && (unit[6] & 3) != FRAME_PICTURE;
}

// The analysis knows enough once the reordering depth is known and the
// jitter has had its short window; a ring that nearly fills before (nothing
// drains it yet) ends it with what it knows.
void endAnalysisEarly()
{
    if (!player.analysis.gopAnalysisActive)
        return;
    bool full = ringNearlyFull(player.shared.videoBuffer) || ringNearlyFull(player.shared.audioBuffer);
    bool windowDone =
        player.jitter.windowStart != 0 && gettimeusec() - player.jitter.windowStart >= ANALYSIS_JITTER_WINDOW_USEC;
    if (!full && !(player.analysis.reorderingKnown && windowDone))
        return;
    puts(full ? "GOP analysis stopped: buffers full" : "GOP analysis stopped: reordering known");
    // A part of a GOP is judged only when no picture agreed with the order:
    // a few stray stamps (a sender that stamps pictures without a timestamp
    // of their own) weigh more in a few pictures than in a whole GOP.
    if (player.analysis.orderAgreements == 0)
        judgeGopOrder();
    finishGopAnalysis();
}

void analyseUnit(const unsigned char* unit, uint16_t length)
{
    unsigned char code = unit[3];
    if (code == SEQUENCE_HEADER && !player.analysis.sequenceSeen)
        readSequenceHeader(unit, length);
    if (!player.analysis.gopAnalysisDone) {
        bool runStart = noteRunStart(unit, length, code) && (code == GROUP_START || player.analysis.sequenceSeen);
        if (runStart)
            analyseGopStart();
        if (code == PICTURE_START && player.analysis.gopAnalysisActive && !player.analysis.pictureIsSecondField)
            analysePicture(unit, length);
    }
    if (!player.analysis.gopAnalysisDone)
        endAnalysisEarly();
    if (!player.analysis.sequenceSeen || !player.analysis.gopAnalysisDone)
        return;
    if (player.shared.gopOrderError) {
        setRunning(0);
        return;
    }
    startPrebuffering();
}

void shiftVideoClock()
{
    if (player.latency.adjustVideo == 0)
        return;
    // Without a frame rate there is no half frame to move by; the request is
    // still counted back so that it cannot pile up.
    int64_t halfFrame = player.analysis.frameRate > 0 ? int64_t(CLOCK_HZ / player.analysis.frameRate / 2) : 0;
    if (player.latency.adjustVideo > 0) {
        player.demux.videoPTS += halfFrame;
        shiftVideoPacketTimes(halfFrame);
        player.latency.adjustVideo--;
        if (player.config.verbose)
            puts("Increasing video PTS");
        return;
    }
    player.demux.videoPTS -= halfFrame;
    shiftVideoPacketTimes(-halfFrame);
    player.latency.adjustVideo++;
    if (player.config.verbose)
        puts("Decreasing video PTS");
}

// Where the stream's time stands in display positions, for the audio's
// position: a picture with a timestamp of its own fixes it. Until the first
// such picture the packet clock stands in for it.
void notePicturePosition(int32_t displayPosition)
{
    if (!player.scan.pictureHasPTS && player.analysis.videoPositionKnown)
        return;
    player.analysis.videoFramePosition = displayPosition;
    player.analysis.videoPositionPTS = player.scan.pictureHasPTS ? player.scan.picturePTS : player.demux.videoPTS;
    player.analysis.videoPositionKnown = player.scan.pictureHasPTS;
}

}  // namespace

int64_t streamTimeAt(double displayPosition)
{
    double pictures = displayPosition - player.analysis.videoFramePosition;
    return player.analysis.videoPositionPTS + int64_t(pictures * CLOCK_HZ / player.analysis.frameRate);
}

double displayPositionAt(int64_t pts)
{
    return player.analysis.videoFramePosition +
           double(pts - player.analysis.videoPositionPTS) * player.analysis.frameRate / CLOCK_HZ;
}

namespace {

// The picture before this header is complete. It is due when the display
// reaches the picture whose output its decoding allows: itself for a B
// picture, the anchor before it for an I or P picture (a decoder holds an
// anchor back until the next one is decoded).
void noteDecodingPosition(unsigned codingType, int32_t displayPosition)
{
    if (player.analysis.decodingPositionKnown)
        player.analysis.completedDecodingLeast =
            std::min(player.analysis.completedDecodingLeast, player.analysis.decodingPosition);
    player.analysis.decodingPositionKnown = true;
    if (codingType == B_PICTURE) {
        player.analysis.decodingPosition = displayPosition;
        return;
    }
    player.analysis.decodingPosition = player.analysis.anchorPosition;
    player.analysis.anchorPosition = displayPosition;
}

// The second field of a frame is buffered as part of its frame: the counters,
// the timestamp checks and the clock shifts go by frames.
void bufferPicture(const unsigned char* unit, uint16_t length)
{
    if (player.analysis.pictureIsSecondField)
        return;
    if (player.scan.pictureHasPTS) {
        if (player.analysis.lastPicturePTS == player.scan.picturePTS) {
            logSplit(stdout, LOG_ERR, logText("#### WOW!!! Two picture headers at the same timestamp! ####"),
                     logText("Duplicate picture headers during sime timestamp"));
        }
        player.analysis.lastPicturePTS = player.scan.picturePTS;
    }
    shiftVideoClock();
    player.shared.pictureCount++;
    int temporalReference = pictureTemporalReference(unit, length);
    unsigned codingType = pictureCodingType(unit, length);
    int32_t displayPosition = player.shared.pictureCount + temporalReference - player.analysis.decodeIndex;
    notePicturePosition(displayPosition);
    noteDecodingPosition(codingType, displayPosition);
    player.analysis.decodeIndex++;
}

// Every picture of a low-resolution stream goes to the decoder as a
// progressive frame, top field first.
void markProgressive(unsigned char* unit, uint16_t length)
{
    if (!player.analysis.lowResolution || length < PICTURE_EXTENSION_BYTES)
        return;
    // Picture coding extension: top_field_first (0x80) and chroma_420_type
    // (0x01, equal to progressive_frame in 4:2:0) in byte 7, progressive_frame
    // (0x80) in byte 8.
    unit[7] |= 0x81;
    unit[8] |= 0x80;
}

// A GOP header, or an I picture not opened by one: where decoding can begin.
bool isEntryPoint(const unsigned char* unit, uint16_t length, unsigned char code)
{
    if (code == GROUP_START)
        return true;
    return code == PICTURE_START && !player.analysis.gopHeaderBeforePicture && length > START_CODE_BYTES + 1 &&
           ((unit[5] >> 3) & 7) == I_PICTURE;
}

// Buffering opens at the first sequence header, while the analysis runs:
// from there on every unit reaches the ring. Not while the audio waits for
// its place on the video's timeline (RTCP, up to 2 s): the video buffered
// meanwhile would stay as latency for good.
bool syncAt(unsigned char code)
{
    if (code != SEQUENCE_HEADER || audioTimelinePending())
        return false;
    player.shared.syncPTS = player.demux.videoPTS;
    player.shared.streamSynced = true;
    puts("Stream is synced");
    return true;
}

// The decoder gives a feed's timestamp to the picture whose header ends the
// feed, so only a picture header carries one: the timestamp of the packet in
// which its access unit starts, if it was the first to start there. Every
// other unit, and a picture without a timestamp of its own, carries none and
// the decoder counts on from the picture before.
int64_t unitTimestamp(unsigned char code)
{
    if (code != PICTURE_START || player.analysis.pictureIsSecondField || !player.scan.pictureHasPTS)
        return NO_TIMESTAMP;
    return player.scan.picturePTS;
}

void bufferUnit(unsigned char* unit, uint16_t length)
{
    unsigned char code = unit[3];
    if (!player.shared.streamSynced && !syncAt(code))
        return;
    if (code == USER_DATA_START)
        handleUserData(unit, length);
    BlockHeader header{length, unitTimestamp(code)};
    if (noteRunStart(unit, length, code))
        player.analysis.decodeIndex = 0;
    if (code == PICTURE_START)
        bufferPicture(unit, length);
    else if (code == EXTENSION_START && player.analysis.expectPictureExtension)
        markProgressive(unit, length);
    player.shared.videoBuffer->writeBlock(&header, sizeof header, unit, length);
}

// Signed decimal number with leading white space, clamped to 32 bits.
int32_t parseSeconds(const unsigned char* text, const unsigned char* end)
{
    while (text < end && (*text == ' ' || (*text >= '\t' && *text <= '\r')))
        text++;
    bool negative = false;
    if (text < end && (*text == '+' || *text == '-'))
        negative = *text++ == '-';
    const int64_t limit = negative ? -int64_t(INT32_MIN) : INT32_MAX;
    int64_t value = 0;
    for (; text < end && *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (*text - '0');
        if (value > limit)
            value = limit;
    }
    return int32_t(negative ? -value : value);
}

}  // namespace

void handleUserData(unsigned char* unit, uint16_t length)
{
    static const char TIME_TAG[] = "time:";
    const uint16_t tagLength = sizeof TIME_TAG - 1;
    if (length < 6)
        return;
    if (length > 29)
        syslog(LOG_INFO, "Unexpected user data size, got %d", length);
    if (length < START_CODE_BYTES + tagLength || memcmp(unit + START_CODE_BYTES, TIME_TAG, tagLength) != 0) {
        syslog(LOG_INFO, "Unexpected user data start.");
        return;
    }
    int32_t seconds = parseSeconds(unit + START_CODE_BYTES + tagLength, unit + length);
    if (seconds == player.analysis.lastOverlayTime)
        return;
    player.analysis.lastOverlayTime = seconds;
    time_t when = seconds;
    char text[32];
    if (!ctime_r(&when, text))
        return;
    text[24] = '\0';
    osdPrintf(0, 0, " %s ", text);
}

void handleVideoUnit(unsigned char* unit, uint16_t length)
{
    if (length < START_CODE_BYTES)
        return;
    unsigned char code = unit[3];
    if (code == PICTURE_START)
        notePictureHeader();
    bool pictureExtension = code == EXTENSION_START && player.analysis.expectPictureExtension;
    // The stream is buffered from its sync point on while the analysis runs:
    // the pictures analysed are the pictures played.
    if (player.shared.phase == PHASE_ANALYSING)
        analyseUnit(unit, length);
    bufferUnit(unit, length);
    if (pictureExtension) {
        player.analysis.expectPictureExtension = false;
        notePictureStructure(unit, length);
    }
    if (code == GROUP_START || code == PICTURE_START)
        player.analysis.gopHeaderBeforePicture = code == GROUP_START;
}
