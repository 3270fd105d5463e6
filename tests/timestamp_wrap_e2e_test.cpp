// The clocks around the 33-bit wrap, end to end: zendro against encoder-sim
// with its clocks started just before the wrap. An audio track that pauses
// for 12 or 20 s across the wrap, or ending 5 s before it, while the video
// goes on: the player plays on, the audio clock moves on by the pause's
// length and the sound comes back. A join between the last audio timestamp
// before the wrap and the first video one after it plays its sound from the
// start. The runs go at once: they mostly wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PlayerRun.h"

namespace {

const int START_MS = 40000;
const int EXIT_MS = 20000;
const double GAP_AT_SECONDS = 6;
// What the sound after a pause must add to what the seconds before it can
// hold (about 42 Layer II frames a second at 48 kHz), and its margin.
const double AUDIO_FRAMES_PER_SECOND = 48000.0 / 1152;
const double SOUND_AFTER_SECONDS = 4;
// The pause between the last audio timestamp before it and the first after
// it: the gap, give or take the packets' spacing.
const double PAUSE_TOLERANCE_SECONDS = 0.6;

struct Case {
    const char* name;
    double nearWrapSeconds;
    int gapMs;        // 0: no pause
    double startAt;   // seconds into the file the player joins
    int runSeconds;
};

std::string message(const std::string& text, const std::string& prefix)
{
    size_t at = text.find(prefix);
    return at == std::string::npos ? "" : text.substr(at + prefix.size(), 16);
}

TEST(TimestampWrapEndToEnd, PausesAndJoinsAroundTheWrapKeepTheClocksAndTheSound)
{
    // Each pause starts GAP_AT_SECONDS into the stream; the wrap comes
    // nearWrapSeconds in.
    const std::vector<Case> cases = {
        {"12 s pause across the wrap", 13, 12000, 0, 28},
        {"20 s pause from 15 s before the wrap", 21, 20000, 0, 36},
        {"12 s pause ending 5 s before the wrap", 23, 12000, 0, 28},
        {"20 s pause ending 5 s before the wrap", 31, 20000, 0, 36},
        {"join between the audio before the wrap and the video after it", 5.33, 0, 5, 20},
    };
    std::vector<std::unique_ptr<PlayerRun>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<PlayerRun>("wrap", 60);
        std::vector<std::string> options = {"--near-wrap", std::to_string(c.nearWrapSeconds)};
        if (c.gapMs > 0)
            options.insert(options.end(), {"--gap-at", std::to_string(GAP_AT_SECONDS), "--gap",
                                           std::to_string(c.gapMs), "--gap-audio"});
        if (c.startAt > 0)
            options.insert(options.end(), {"--start-at", std::to_string(c.startAt)});
        run->startUnicast(mediaPath("pal.mpg"), options);
        runs.push_back(std::move(run));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(waitForText(runs[i]->player.stdoutPath, "We are GO!", START_MS)) << runs[i]->out();
    }
    auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        PlayerRun& run = *runs[i];
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_until(started + std::chrono::seconds(c.runSeconds));
        EXPECT_EQ(run.stop(EXIT_MS), 31) << "still playing at SIGINT\n" << run.out();
        std::string out = run.out();
        long played = summaryFigure(readFile(run.dir + "/summary.txt"), "audio frames played");
        if (c.gapMs == 0) {
            EXPECT_EQ(out.find("playing video alone"), std::string::npos) << out;
            EXPECT_GT(played, (c.runSeconds - 2) * AUDIO_FRAMES_PER_SECOND) << "sound from the start";
            continue;
        }
        std::string moved = message(out, "Audio timestamps paused: the clock moves on ");
        ASSERT_FALSE(moved.empty()) << out;
        EXPECT_NEAR(atof(moved.c_str()), c.gapMs / 1000.0, PAUSE_TOLERANCE_SECONDS) << out;
        EXPECT_NE(out.find("Audio clock lines up with the video's again: playing audio"), std::string::npos) << out;
        EXPECT_GT(played, (GAP_AT_SECONDS + SOUND_AFTER_SECONDS) * AUDIO_FRAMES_PER_SECOND)
            << "the sound came back after the pause";
    }
}

}  // namespace
