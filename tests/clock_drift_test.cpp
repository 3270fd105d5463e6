// Encoders whose clocks drift against the box's: both variants against
// simulators whose clocks run 300 ppm fast and 300 ppm slow (three times what
// two crystals of ±50 ppm can differ by), three minutes each, all four at
// once in a private network namespace. The player's clock follows the
// stream's: the send-to-show latency of the last minute stays within a frame
// of the first settled minute's, the sound never runs dry once settled, and
// the controller's corrections come one at a time, never as a burst of drops
// or repeats.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PlayerRun.h"
#include "PrivateNetwork.h"

namespace {

const int RUN_SECONDS = 180;
const int PERIOD_SECONDS = 10;
const int SETTLE_SECONDS = 10;  // the analysis, the prebuffering and the first steering
const int64_t MINUTE_US = 60000000;
const int START_MS = 60000;
const int EXIT_MS = 20000;
const double FRAME_MS = 40;
const double PPM = 300;
// How close the sender's measured rate must come to the one asked for: the
// send times scatter by a few milliseconds over three minutes.
const double PPM_TOLERANCE = 50;
const int64_t BURST_WINDOW_US = 10000000;
const int MAX_STEPS_PER_WINDOW = 2;
const int64_t KEY_MODULUS = int64_t(1) << 32;  // the send logs and the player agree modulo 2^32

struct Case {
    bool rtp;
    double ppm;
};

std::string caseName(const Case& c)
{
    char text[64];
    snprintf(text, sizeof text, "%s/%+.0f ppm", c.rtp ? "rtp" : "http", c.ppm);
    return text;
}

struct Sent {
    int64_t pts;
    int64_t atUs;
};

std::vector<Sent> readSendLog(const std::string& path)
{
    std::vector<Sent> sent;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);) {
        long long pts = 0, atUs = 0;
        if (sscanf(line.c_str(), "%lld %lld", &pts, &atUs) == 2)
            sent.push_back({pts, atUs});
    }
    return sent;
}

// How many ppm fast the sender's clock ran: the least-squares slope of the
// timestamps sent against the time they were sent, less one, from the
// stream's tenth second on (a multiplexer sends its first pictures less far
// ahead of their time than the later ones).
double measuredPpm(const std::vector<Sent>& all)
{
    std::vector<Sent> sent;
    for (const Sent& s : all) {
        if (s.atUs >= all.front().atUs + SETTLE_SECONDS * 1000000LL)
            sent.push_back(s);
    }
    if (sent.size() < 2)
        return 0;
    // Timestamps as ticks from the first, either way (B pictures are sent
    // after later ones; the run spans far less than the wrap).
    double n = double(sent.size()), st = 0, sp = 0, stt = 0, stp = 0;
    for (const Sent& s : sent) {
        double t = double(s.atUs - sent.front().atUs) / 1e6;
        int64_t ticks = ((s.pts - sent.front().pts) % KEY_MODULUS + KEY_MODULUS) % KEY_MODULUS;
        if (ticks >= KEY_MODULUS / 2)
            ticks -= KEY_MODULUS;
        double p = double(ticks) / 90000;
        st += t;
        sp += p;
        stt += t * t;
        stp += t * p;
    }
    double slope = (n * stp - st * sp) / (n * stt - st * st);
    return (slope - 1) * 1e6;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double ppm = 0;
    double firstMinuteMs = -1;
    double lastMinuteMs = -1;
    int steps = 0;        // drops and repeats from the first picture on
    int mostInWindow = 0; // of those, the most within any 10 s
    int underflows = 0;   // after the first 10 s
};

Figures judge(const PlayerRun& run)
{
    Figures figures;
    std::vector<Sent> sent = readSendLog(run.dir + "/sent.log");
    figures.ppm = measuredPpm(sent);
    std::map<int64_t, int64_t> sentAt;
    for (const Sent& s : sent)
        sentAt.emplace(s.pts % KEY_MODULUS, s.atUs);

    std::vector<ShownEvent> events = readShownLog(run.dir + "/shown.log");
    int64_t firstUs = -1, lastUs = -1;
    std::vector<int64_t> steps;
    for (const ShownEvent& event : events) {
        if (firstUs < 0 && event.what == "show")
            firstUs = event.atUs;
        if (firstUs >= 0 && (event.what == "drop" || event.what == "repeat"))
            steps.push_back(event.atUs);
        if (event.what == "show")
            lastUs = event.atUs;
    }
    std::vector<double> firstMinute, lastMinute;
    for (const ShownEvent& event : events) {
        auto found = sentAt.find(event.pts % KEY_MODULUS);
        if (event.what != "show" || found == sentAt.end())
            continue;
        double ms = double(event.atUs - found->second) / 1000;
        int64_t since = event.atUs - firstUs;
        if (since >= SETTLE_SECONDS * 1000000LL && since < SETTLE_SECONDS * 1000000LL + MINUTE_US)
            firstMinute.push_back(ms);
        if (event.atUs >= lastUs - MINUTE_US)
            lastMinute.push_back(ms);
    }
    figures.firstMinuteMs = median(firstMinute);
    figures.lastMinuteMs = median(lastMinute);
    figures.steps = int(steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        size_t j = i;
        while (j < steps.size() && steps[j] < steps[i] + BURST_WINDOW_US)
            ++j;
        figures.mostInWindow = std::max(figures.mostInWindow, int(j - i));
    }
    std::vector<DecoderPeriod> periods = run.periods();
    for (size_t p = size_t(SETTLE_SECONDS / PERIOD_SECONDS); p < periods.size(); ++p)
        figures.underflows += periods[p].underflows;
    return figures;
}

TEST(ClockDrift, BothVariantsFollowAnEncoder300PpmFastOrSlowForThreeMinutes)
{
    std::string reason;
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    const std::vector<Case> cases = {{false, PPM}, {false, -PPM}, {true, PPM}, {true, -PPM}};
    std::vector<std::unique_ptr<PlayerRun>> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto run = std::make_unique<PlayerRun>("drift", PERIOD_SECONDS);
        // shown.log is written with the full dump only.
        run->environment = {"ZENDRO_DECODER_FIGURES_ONLY="};
        run->multicastSlot = int(i);
        std::vector<std::string> options = {"--send-log", run->dir + "/sent.log", "--clock-ppm",
                                            std::to_string(cases[i].ppm)};
        if (cases[i].rtp)
            run->startMulticast(mediaPath("moving-1500k.mpg"), options);
        else
            run->startUnicast(mediaPath("moving-1500k.mpg"), options);
        runs.push_back(std::move(run));
    }
    size_t periods = size_t(RUN_SECONDS / PERIOD_SECONDS);
    for (size_t i = 0; i < runs.size(); ++i) {
        PlayerRun& run = *runs[i];
        SCOPED_TRACE(caseName(cases[i]));
        EXPECT_TRUE(run.waitPeriods(periods, START_MS + RUN_SECONDS * 1000)) << "the player played on\n" << run.out();
        EXPECT_EQ(run.stop(EXIT_MS), 31) << readFile(run.player.stderrPath);
        // The send log is complete once the simulator has ended.
        sendSignal(run.simulator, SIGINT);
        waitExit(run.simulator, EXIT_MS);
        run.simulator.pid = -1;
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(caseName(cases[i]));
        Figures f = judge(*runs[i]);
        printf("[ figures  ] %-14s sender clock %+6.1f ppm, send-to-show median first minute %6.1f ms, last minute "
               "%6.1f ms; drops and repeats %d (at most %d in 10 s), audio underflows after %d s %d\n",
               caseName(cases[i]).c_str(), f.ppm, f.firstMinuteMs, f.lastMinuteMs, f.steps, f.mostInWindow,
               SETTLE_SECONDS, f.underflows);
        EXPECT_NEAR(f.ppm, cases[i].ppm, PPM_TOLERANCE) << "the sender's clock drifts as asked";
        ASSERT_GT(f.firstMinuteMs, 0);
        ASSERT_GT(f.lastMinuteMs, 0);
        EXPECT_NEAR(f.lastMinuteMs, f.firstMinuteMs, FRAME_MS);
        EXPECT_LE(f.mostInWindow, MAX_STEPS_PER_WINDOW);
        EXPECT_EQ(f.underflows, 0);
    }
}

}  // namespace
