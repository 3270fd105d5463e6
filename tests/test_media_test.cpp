// The test streams themselves: every stream in the media folder is one a
// real encoder can send, with no video packet arriving after its picture's
// decoding time (scripts/late-packets.py), but for those made to break it
// (matrix/late/) and the stream a user's encoder sent as it sent it
// (moving-1500k.mpg, late by up to 40 ms in its first second), which the
// check must catch.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "LipSync.h"
#include "MediaTools.h"
#include "Process.h"

namespace {

const int CHECK_TIMEOUT_MS = 300000;

struct Checked {
    int code = -1;
    std::string out;
};

Checked checkInTime(const std::vector<std::string>& files)
{
    std::vector<std::string> argv = {findProgram("python3"), std::string(ZENDRO_SOURCE_DIR) + "/scripts/late-packets.py"};
    argv.insert(argv.end(), files.begin(), files.end());
    Checked checked;
    std::string err;
    checked.code = runProcess(argv, {}, CHECK_TIMEOUT_MS, &checked.out, &err);
    checked.out += err;
    return checked;
}

// Every program stream under the media folder, the benchmark's aside (not
// made for the tests), split into those late on purpose and the rest.
void mediaFiles(std::vector<std::string>* inTime, std::vector<std::string>* late)
{
    namespace fs = std::filesystem;
    std::string root = mediaPath("");
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
        std::string relative = entry.path().string().substr(root.size());
        if (!entry.is_regular_file() || entry.path().extension() != ".mpg" || relative.rfind("bench/", 0) == 0)
            continue;
        bool lateOnPurpose = relative.rfind("matrix/late/", 0) == 0 || relative == "moving-1500k.mpg";
        (lateOnPurpose ? late : inTime)->push_back(entry.path().string());
    }
}

TEST(TestMediaTest, EveryStreamArrivesBeforeItsDecodingTime)
{
    std::vector<std::string> inTime, late;
    mediaFiles(&inTime, &late);
    for (const char* named : {"pal.mpg", "lowres.mpg", "ntsc.mpg", "videoonly.mpg", "peer-moving.mpg",
                              "matrix/flash-1M-lowdelay.mpg", "matrix/noise-1M-default.mpg",
                              "startup/gop12-lowdelay.mpg", "corpus/small-b.mpg"})
        ASSERT_NE(std::find(inTime.begin(), inTime.end(), mediaPath(named)), inTime.end())
            << named << " missing: make media";
    Checked checked = checkInTime(inTime);
    EXPECT_EQ(checked.code, 0) << checked.out;
    for (const std::string& file : inTime)
        EXPECT_NE(checked.out.find(file + ": 0 late of "), std::string::npos) << file << "\n" << checked.out;
}

TEST(TestMediaTest, TheLateStreamsAreCaught)
{
    std::vector<std::string> inTime, late;
    mediaFiles(&inTime, &late);
    ASSERT_EQ(late.size(), 4u) << "make media";
    for (const std::string& file : late) {
        Checked checked = checkInTime({file});
        EXPECT_EQ(checked.code, 1) << checked.out;
        EXPECT_NE(checked.out.find(" record\n"), std::string::npos) << checked.out;
        EXPECT_EQ(checked.out.find(": 0 late of "), std::string::npos) << checked.out;
    }
}

}  // namespace
