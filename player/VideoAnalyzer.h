// Video unit analysis; input thread.
#pragma once

#include <cstdint>

// The video analysis: the stream's format, the GOP analysis and where each
// picture stands; input thread only. Read on the same thread by the latency
// controller (format, positions), the audio gate and the statistics.
struct AnalysisState {
    // The latest picture was the first field of a frame: the next picture header is its second field.
    bool secondFieldExpected = false;
    bool pictureIsSecondField = false;
    bool gopHeaderBeforePicture = false;
    bool gopHeadersSeen = false;  // the stream has GOP headers: only they start a run
    bool sequenceSeen = false;
    bool lowResolution = false;
    double frameRate = 0;
    double framePeriod = 0;
    int64_t videoBitRate = 0;
    bool gopAnalysisActive = false;
    bool gopAnalysisDone = false;
    int32_t decodeIndex = 0;       // pictures buffered since the GOP start
    int32_t analysisIndex = 0;     // pictures analysed since the GOP start
    int32_t picturesAnalysed = 0;  // over every GOP the analysis took
    bool sawB = false;
    bool reorderingKnown = false;
    int64_t temporalReferenceSum = 0;
    int64_t decodeIndexSum = 0;
    int64_t previousPicturePTS = 0;
    int32_t previousTemporalReference = 0;
    int32_t maxPTSDTSdiff = 0;
    // Compared pictures of the analysed GOP whose timestamps agree with the
    // picture order, and those that contradict it.
    int32_t orderAgreements = 0;
    int32_t orderContradictions = 0;
    int64_t lastPicturePTS = -1;
    // The display position of the latest picture with a timestamp of its
    // own, and that timestamp.
    int32_t videoFramePosition = 0;
    int64_t videoPositionPTS = 0;
    bool videoPositionKnown = false;
    bool expectPictureExtension = false;
    int32_t lastOverlayTime = 0;
    // Each picture against the display when it is complete (the next
    // picture header arrives): the display position it has to be decoded
    // by, and the least such position among the pictures completed since the
    // last latency sample (the latency controller takes and resets it).
    int32_t decodingPosition = 0;
    int32_t anchorPosition = 0;
    bool decodingPositionKnown = false;
    int32_t completedDecodingLeast = INT32_MAX;
};

void handleVideoUnit(unsigned char* unit, uint16_t length);
void handleUserData(unsigned char* unit, uint16_t length);

// The stream time at a display position and the display position at a
// stream time, from the last picture with a timestamp of its own.
int64_t streamTimeAt(double displayPosition);
double displayPositionAt(int64_t pts);
