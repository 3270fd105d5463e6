// Runs the project's scripts and reads lip-sync.py's pairs.
#include "LipSync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "MediaTools.h"
#include "Process.h"

namespace {

// Runs the scripts under python3, each for at most five minutes, and turns what lip-sync.py prints
// into pairs. lipSyncEnvironment() has the decoder write shown.y4m and played.wav, and
// readLipSync() reads and removes them under the same names, so the two must change together.
const int SCRIPT_TIMEOUT_MS = 300000;

}  // namespace

std::string runScript(const std::string& script, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {findProgram("python3"), std::string(ZENDRO_SOURCE_DIR) + "/scripts/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out, err;
    int code = runProcess(argv, {}, SCRIPT_TIMEOUT_MS, &out, &err);
    // EXPECT lets the function go on after a failure, so the caller still gets whatever the script
    // printed.
    EXPECT_EQ(code, 0) << script << ": " << err;
    return out;
}

std::vector<std::string> lipSyncEnvironment(const std::string& dumpDir)
{
    return {"ZENDRO_DECODER_FIGURES_ONLY=", "ZENDRO_DECODER_VIDEO=y4m:" + dumpDir + "/shown.y4m",
            "ZENDRO_DECODER_AUDIO=wav:" + dumpDir + "/played.wav"};
}

std::vector<LipSyncPair> readLipSync(const std::string& dumpDir)
{
    std::string y4m = dumpDir + "/shown.y4m", wav = dumpDir + "/played.wav";
    std::string out = runScript("lip-sync.py", {dumpDir, y4m, wav});
    unlink(y4m.c_str());
    unlink(wav.c_str());
    printf("%s", out.c_str());
    std::vector<LipSyncPair> pairs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        long long flashUs = 0, beepUs = 0;
        LipSyncPair pair;
        // A pair counts only when all three numbers are read; other lines of the script are passed
        // over.
        if (sscanf(line.c_str(), "flash at %lld us, beep at %lld us: offset %lf ms", &flashUs, &beepUs,
                   &pair.offsetMs) != 3)
            continue;
        pair.flashUs = flashUs;
        pairs.push_back(pair);
    }
    return pairs;
}
