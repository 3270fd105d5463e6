// What the stand-in decoder was fed with audio, against the source stream:
// each timed audio feed's timestamp beside the own time of the frame that
// begins it.
#pragma once

#include <string>
#include <vector>

#include "StreamBuilder.h"

struct FedAudioTimes {
    int timed = 0;          // feeds that carried a timestamp
    int off = 0;            // of those, feeds whose timestamp is not their first frame's own
    double averageMs = 0;   // average of timestamp minus own time
    double largestMs = 0;   // largest difference either way
    std::string problem;    // a feed whose frame is not in the source near its timestamp
};

// Reads feeds.log and audio.mp2 of the dump folder. The source's frame times
// are ffprobe's; they compare directly with the fed timestamps while the
// player's clock has not passed a wrap or a loop of the sender.
FedAudioTimes compareFedAudioTimes(const std::string& dumpDir, const std::string& mediaFile);
