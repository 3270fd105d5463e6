// The project's python scripts run from tests, and lip sync as the viewer
// meets it: scripts/lip-sync.py pairs each flash the stand-in decoder showed
// with the beep it played (the flash-and-beep streams of the content matrix).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Standard output of scripts/SCRIPT run with args; a failing script fails the test.
std::string runScript(const std::string& script, const std::vector<std::string>& args);

// Player settings under which the decoder writes, into dumpDir, its logs and
// the pictures it shows (shown.y4m) and the sound it plays (played.wav).
std::vector<std::string> lipSyncEnvironment(const std::string& dumpDir);

struct LipSyncPair {
    int64_t flashUs = 0;  // when the flash was shown, CLOCK_MONOTONIC (the clock of shown.log)
    double offsetMs = 0;  // positive: the beep came late
};

// The pairs lip-sync.py finds in such a dump, its lines printed. The picture
// and sound files are removed once read: the pictures take some 15 MB a
// second at 720x576, and a failed test keeps its folder.
std::vector<LipSyncPair> readLipSync(const std::string& dumpDir);
