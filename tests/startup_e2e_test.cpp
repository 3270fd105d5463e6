// How soon the first picture is shown after the player starts: both variants
// against their real simulators, in real time, each stream joined at several
// places in its GOP (the simulators' --start-at), timed on CLOCK_MONOTONIC
// (the clock of the decoder's shown.log) from just before the player starts.
// GOP 12 must show its first picture within the stream's floor (how far
// ahead of its time the sender sends a picture) and half a second, in the
// median of the joins; GOP 250 within the wait for its next I picture, the
// floor and half a second; a stream without GOP headers must play. Each run
// then plays on to the end of its run without drops or audio underflows
// after its first 10 s. The runs of one test go at once: they mostly wait.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"

namespace {

const int PERIOD_SECONDS = 2;
const int SETTLE_SECONDS = 10;      // drops and underflows count from here on
const int RUN_SECONDS = 14;         // shortest run, from the player's start
const int PLAY_AFTER_FIRST_MS = 3000;
const int FIRST_PICTURE_WAIT_MS = 30000;
const int EXIT_MS = 20000;
const double STARTUP_ALLOWANCE_MS = 500;  // what the player may add to the floor
// The machine is shared and the players run under sanitizers: every limit
// gets a second more.
const double MARGIN_MS = 1000;
const int64_t KEY_MODULUS = int64_t(1) << 32;  // the send logs agree with the file's PTS modulo 2^32

struct Join {
    std::string stream;  // in the media folder's startup/
    bool rtp = false;
    double startAt = 0;  // seconds into the file
};

std::string joinName(const Join& j)
{
    char text[128];
    snprintf(text, sizeof text, "%s/%s@%.2fs", j.stream.c_str(), j.rtp ? "rtp" : "http", j.startAt);
    return text;
}

std::string startupMedia(const std::string& stream)
{
    return mediaPath("startup/" + stream + ".mpg");
}

double numberAfter(const std::string& text, const std::string& prefix)
{
    size_t at = text.find(prefix);
    return at == std::string::npos ? NAN : atof(text.c_str() + at + prefix.size());
}

// The stream's floor in ms for the simulator that sends it.
double streamFloorMs(const std::string& media, bool rtp)
{
    std::string out, err;
    int code = runProcess({findProgram("python3"), std::string(ZENDRO_SOURCE_DIR) + "/scripts/stream-floor.py", media},
                          {}, 300000, &out, &err);
    EXPECT_EQ(code, 0) << err;
    return numberAfter(out, rtp ? " rtp " : "floor http ");
}

// The PTS of every I picture of the file, modulo 2^32.
std::set<int64_t> intraPictureTimestamps(const std::string& media)
{
    std::string out, err;
    int code = runProcess({findProgram("ffprobe"), "-v", "error", "-select_streams", "v", "-show_entries",
                           "frame=pict_type,pts", "-of", "csv=p=0", media},
                          {}, 300000, &out, &err);
    EXPECT_EQ(code, 0) << err;
    std::set<int64_t> intra;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        long long pts = 0;
        char type = 0;
        if (sscanf(line.c_str(), "%lld,%c", &pts, &type) == 2 && type == 'I')
            intra.insert(pts % KEY_MODULUS);
    }
    return intra;
}

// When the first I picture went out, from the simulator's send log; -1 if none.
int64_t firstIntraSentUs(const std::string& sendLog, const std::set<int64_t>& intra)
{
    std::istringstream lines(readFile(sendLog));
    for (std::string line; std::getline(lines, line);) {
        long long pts = 0, atUs = 0;
        if (sscanf(line.c_str(), "%lld %lld", &pts, &atUs) == 2 && intra.count(pts % KEY_MODULUS))
            return atUs;
    }
    return -1;
}

struct ShownFigures {
    int64_t firstShownUs = -1;
    int shown = 0;
    int drops = 0;  // from fromUs on
};

ShownFigures readShown(const std::string& shownLog, int64_t fromUs)
{
    ShownFigures figures;
    for (const ShownEvent& event : readShownLog(shownLog)) {
        bool show = event.what == "show";
        if (show && figures.firstShownUs < 0)
            figures.firstShownUs = event.atUs;
        figures.shown += show;
        figures.drops += event.atUs >= fromUs && event.what == "drop";
    }
    return figures;
}

struct Outcome {
    Join join;
    double floorMs = NAN;
    double firstMs = NAN;        // start of the player to the first picture shown
    double nextIntraMs = NAN;    // start of the player to the first I picture sent
    int shown = 0;
    int drops = 0;
    int underflows = 0;
};

class StartupRuns {
public:
    void start(const std::vector<Join>& joins)
    {
        m_joins = joins;
        for (size_t i = 0; i < joins.size(); ++i) {
            const Join& j = joins[i];
            std::string media = startupMedia(j.stream);
            ASSERT_FALSE(readFile(media).empty()) << media << " missing: make media";
            auto run = std::make_unique<PlayerRun>("startup", PERIOD_SECONDS);
            run->environment = {"ZENDRO_DECODER_FIGURES_ONLY="};
            run->multicastSlot = int(i);
            char startAt[32];
            snprintf(startAt, sizeof startAt, "%.3f", j.startAt);
            std::vector<std::string> options = {"--start-at", startAt, "--send-log", run->dir + "/sent.log"};
            if (j.rtp)
                run->startMulticast(media, options);
            else
                run->startUnicast(media, options);
            ASSERT_GT(run->player.pid, 0) << joinName(j) << ": the player did not start";
            m_startUs.push_back(run->playerStartUs);
            m_runs.push_back(std::move(run));
        }
    }

    // Each run plays until RUN_SECONDS after its start and PLAY_AFTER_FIRST_MS
    // after its first picture, then ends with SIGINT (31: it did not stop on
    // its own before).
    std::vector<Outcome> play()
    {
        std::vector<bool> stopped(m_runs.size(), false);
        while (std::count(stopped.begin(), stopped.end(), false) > 0) {
            int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
            for (size_t i = 0; i < m_runs.size(); ++i) {
                PlayerRun& run = *m_runs[i];
                int64_t first = readShown(run.dir + "/shown.log", 0).firstShownUs;
                int64_t end = first < 0 ? m_startUs[i] + FIRST_PICTURE_WAIT_MS * 1000LL
                                        : std::max(m_startUs[i] + RUN_SECONDS * 1000000LL,
                                                   first + PLAY_AFTER_FIRST_MS * 1000LL);
                if (stopped[i] || (now < end && isRunning(run.player)))
                    continue;
                stopped[i] = true;
                SCOPED_TRACE(joinName(m_joins[i]));
                EXPECT_EQ(run.stop(EXIT_MS), 31) << readFile(run.player.stderrPath) << run.out();
                sendSignal(run.simulator, SIGINT);
                waitExit(run.simulator, EXIT_MS);
                run.simulator.pid = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::vector<Outcome> outcomes;
        for (size_t i = 0; i < m_runs.size(); ++i)
            outcomes.push_back(outcome(i));
        return outcomes;
    }

private:
    Outcome outcome(size_t i) const
    {
        const Join& j = m_joins[i];
        const PlayerRun& run = *m_runs[i];
        // rtp-sender starts once the player has joined: the stream begins
        // with its first datagram (its send log's first line), not before.
        int64_t startUs = m_startUs[i];
        long long firstSentUs = 0, pts = 0;
        if (j.rtp && sscanf(readFile(run.dir + "/sent.log").c_str(), "%lld %lld", &pts, &firstSentUs) == 2)
            startUs = std::max<int64_t>(startUs, firstSentUs);
        Outcome o;
        o.join = j;
        o.floorMs = streamFloorMs(startupMedia(j.stream), j.rtp);
        // The settling time counts from the first picture: a long GOP may keep it 10 s away.
        int64_t firstShownUs = readShown(run.dir + "/shown.log", INT64_MAX).firstShownUs;
        ShownFigures shown =
            readShown(run.dir + "/shown.log", std::max(startUs, firstShownUs) + SETTLE_SECONDS * 1000000LL);
        o.shown = shown.shown;
        o.drops = shown.drops;
        if (shown.firstShownUs >= 0)
            o.firstMs = (shown.firstShownUs - startUs) / 1000.0;
        int64_t intraUs = firstIntraSentUs(run.dir + "/sent.log", intraPictureTimestamps(startupMedia(j.stream)));
        if (intraUs >= 0)
            o.nextIntraMs = (intraUs - startUs) / 1000.0;
        // The decoder's periods start with the player; those wholly after
        // the settling time and the first picture count.
        std::vector<DecoderPeriod> periods = run.periods();
        for (size_t p = 0; p < periods.size(); ++p) {
            double periodStartMs = double(p * PERIOD_SECONDS) * 1000;
            if (periodStartMs >= SETTLE_SECONDS * 1000 + std::max(0.0, o.firstMs))
                o.underflows += periods[p].underflows;
        }
        printf("[ figures  ] %-30s floor %6.1f ms, next I picture sent at %7.1f ms, first picture shown at %7.1f ms; "
               "%d shown, after %d s: drops %d audio underflows %d\n",
               joinName(j).c_str(), o.floorMs, o.nextIntraMs, o.firstMs, o.shown, SETTLE_SECONDS, o.drops,
               o.underflows);
        fflush(stdout);
        return o;
    }

    std::vector<Join> m_joins;
    std::vector<int64_t> m_startUs;
    std::vector<std::unique_ptr<PlayerRun>> m_runs;
};

std::vector<Join> joinsAt(const std::string& stream, bool rtp, const std::vector<double>& offsets)
{
    std::vector<Join> joins;
    for (double at : offsets)
        joins.push_back({stream, rtp, at});
    return joins;
}

// Five joins spread over one GOP of 12 pictures (0.48 s).
const std::vector<double> GOP12_JOINS = {2.0, 2.1, 2.2, 2.3, 2.4};
// Just after the I picture of the second GOP went out, half-way, and just
// before the third GOP's.
const std::vector<double> GOP250_JOINS = {10.3, 15.0, 19.8};
const std::vector<double> NOGOP_JOINS = {2.0, 2.2, 2.4};

void expectPlayedSmoothly(const std::vector<Outcome>& outcomes)
{
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(joinName(o.join));
        EXPECT_FALSE(std::isnan(o.firstMs)) << "no picture shown";
        EXPECT_GT(o.shown, 25);
        EXPECT_EQ(o.drops, 0);
        EXPECT_EQ(o.underflows, 0);
    }
}

// The median of the joins of one stream: within floor + allowance (+ margin).
void expectGop12Startup(const std::vector<Outcome>& outcomes)
{
    ASSERT_FALSE(outcomes.empty());
    std::vector<double> first;
    for (const Outcome& o : outcomes)
        first.push_back(std::isnan(o.firstMs) ? INFINITY : o.firstMs);
    std::sort(first.begin(), first.end());
    double median = first[first.size() / 2];
    double limit = outcomes[0].floorMs + STARTUP_ALLOWANCE_MS;
    printf("[ figures  ] %s/%s: first picture median %.1f ms, worst %.1f ms; limit %.1f ms (+%.0f ms margin)\n",
           outcomes[0].join.stream.c_str(), outcomes[0].join.rtp ? "rtp" : "http", median, first.back(), limit,
           MARGIN_MS);
    EXPECT_LE(median, limit + MARGIN_MS);
}

// Each join: within the wait for the next I picture + floor + allowance (+ margin).
void expectGop250Startup(const std::vector<Outcome>& outcomes)
{
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(joinName(o.join));
        ASSERT_FALSE(std::isnan(o.nextIntraMs)) << "no I picture in the send log";
        EXPECT_LE(o.firstMs, o.nextIntraMs + o.floorMs + STARTUP_ALLOWANCE_MS + MARGIN_MS);
    }
}

std::vector<Outcome> playJoins(const std::vector<Join>& joins)
{
    StartupRuns runs;
    runs.start(joins);
    if (::testing::Test::HasFatalFailure())
        return {};
    return runs.play();
}

std::vector<Outcome> ofStream(const std::vector<Outcome>& outcomes, const std::string& stream)
{
    std::vector<Outcome> some;
    for (const Outcome& o : outcomes) {
        if (o.join.stream == stream)
            some.push_back(o);
    }
    return some;
}

TEST(StartupE2eTest, Gop12DefaultMuxOverHttp)
{
    std::vector<Outcome> outcomes = playJoins(joinsAt("gop12-default", false, GOP12_JOINS));
    expectPlayedSmoothly(outcomes);
    expectGop12Startup(outcomes);
}

TEST(StartupE2eTest, Gop12LowDelayMuxOverHttp)
{
    std::vector<Outcome> outcomes = playJoins(joinsAt("gop12-lowdelay", false, GOP12_JOINS));
    expectPlayedSmoothly(outcomes);
    expectGop12Startup(outcomes);
}

TEST(StartupE2eTest, Gop250OverHttp)
{
    std::vector<Outcome> outcomes = playJoins(joinsAt("gop250", false, GOP250_JOINS));
    expectPlayedSmoothly(outcomes);
    expectGop250Startup(outcomes);
}

TEST(StartupE2eTest, WithoutGopHeadersOverHttp)
{
    expectPlayedSmoothly(playJoins(joinsAt("nogop", false, NOGOP_JOINS)));
}

// ffmpeg's default mux of a moving pattern at 1.5 Mbit/s, from its first
// pack: the multiplexer sends its first packets early (its preload) and the
// next ones late against its own clock, the audio after its time. Judged from
// the first picture on, the first minute holds no repeated picture and no
// audio underflow. The controller's one lowering of the lead the start set
// up (once the multiplexer's lead has grown) may cost up to two pictures.
TEST(StartupE2eTest, AFileFromItsFirstPackPlaysCleanFromItsFirstPicture)
{
    const int MINUTE_PERIODS = 6;
    const int LOWERING_DROPS = 2;
    PlayerRun run("file-start", SETTLE_SECONDS);
    run.environment = {"ZENDRO_DECODER_FIGURES_ONLY="};
    run.startUnicast(mediaPath("moving-1500k.mpg"), {"--send-log", run.dir + "/sent.log"});
    ASSERT_TRUE(run.waitPeriods(MINUTE_PERIODS + 1, FIRST_PICTURE_WAIT_MS + 70000)) << run.out();
    EXPECT_EQ(run.stop(EXIT_MS), 31) << run.out();
    int64_t firstUs = readShown(run.dir + "/shown.log", INT64_MAX).firstShownUs;
    ASSERT_GE(firstUs, 0) << "no picture shown";
    int drops = 0, repeats = 0, underflows = 0;
    for (const ShownEvent& event : readShownLog(run.dir + "/shown.log")) {
        if (event.atUs < firstUs || event.atUs >= firstUs + 60000000LL)
            continue;
        drops += event.what == "drop";
        repeats += event.what == "repeat";
    }
    // The periods start with the decoder, less than a second before the first picture.
    std::vector<DecoderPeriod> periods = run.periods();
    for (int p = 0; p < MINUTE_PERIODS; ++p)
        underflows += periods[size_t(p)].underflows;
    printf("[ figures  ] moving-1500k/http from its first pack, first minute from the first picture: drops %d "
           "repeats %d audio underflows %d; first picture %.1f ms after the player's start\n",
           drops, repeats, underflows, (firstUs - run.playerStartUs) / 1000.0);
    EXPECT_EQ(repeats, 0);
    EXPECT_EQ(underflows, 0);
    EXPECT_LE(drops, LOWERING_DROPS);
}

// Every stream through rtp-sender into quillet, in a private network
// namespace, each run on groups of its own.
TEST(StartupE2eTest, OverRtp)
{
    std::string reason;
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    std::vector<Join> joins = joinsAt("gop12-default", true, {2.0, 2.2, 2.4});
    joins.push_back({"gop250", true, 15.0});
    joins.push_back({"nogop", true, 2.2});
    std::vector<Outcome> outcomes = playJoins(joins);
    expectPlayedSmoothly(outcomes);
    expectGop12Startup(ofStream(outcomes, "gop12-default"));
    expectGop250Startup(ofStream(outcomes, "gop250"));
}

}  // namespace
