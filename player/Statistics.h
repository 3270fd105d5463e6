// Statistics of the input thread.
#pragma once

#include <cstdint>

enum { FIRST_PICTURES_PER_REPORT = 40 };

// The statistics lines and status values; input thread only.
struct StatsState {
    int32_t lastSeenPictureCount = 0;  // the input thread's check that pictures still come
    int32_t reportCounter = 0;
    int64_t startTime = 0;
    int64_t lastReportTime = 0;
    uint32_t lastDecodedFrames = 0;
    uint32_t bytesSinceReport = 0;
    int32_t picturesPerReport = FIRST_PICTURES_PER_REPORT;
};

void addReceivedBytes(uint32_t n);
void statisticsStep();
void statisticsTick();
// Over RTP: each stream's duplicates, stragglers, gaps given up, datagrams
// lost and datagrams of other senders, on the current line.
void printDatagramFigures();
