// Command line of the RTP sender: the options, the groups and ports.
#pragma once

#include <cstdint>

enum { VIDEO = 0, AUDIO = 1, STREAMS = 2 };

struct SenderOptions {
    const char* file = nullptr;
    const char* group[STREAMS] = {};
    uint16_t port[STREAMS] = {};
    bool once = false;
    double duration = -1;
    double stopAfter = -1;
    double audioStop = -1;
    uint16_t seqStart = 0;
    bool timestampStartSet = false;
    uint32_t timestampStart = 0;
    int64_t audioOffset = 0;
    long lossEvery = 0;
    double lossRandom = 0;
    unsigned seed = 1;
    long dropFirst = -1;
    long dropLast = -1;
    long reorderEvery = 0;
    long duplicateEvery = 0;
    long shortEvery = 0;
    long jitterMs = 0;
    double gapAt = -1;
    long gapMs = 0;
    bool verbose = false;
    const char* sendLog = nullptr;
    const char* lossLog = nullptr;
    bool rtcp = false;
    bool randomBase = false;
    double strayAt = -1;
    double startAt = 0;
    double restartAt = -1;
    double clockPpm = 0;  // the sender's clock runs this many ppm fast (slow below 0)
};

// True when the arguments were taken; otherwise the usage or the reason was
// printed and *exitCode says how to end (0 after -h, 2 on a usage error).
bool parseSenderOptions(int argc, char** argv, SenderOptions* o, int* exitCode);
