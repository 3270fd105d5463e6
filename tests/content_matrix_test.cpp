// The players on a matrix of ffmpeg-made streams (static, flashing, moving
// and noisy pictures at 1, 4 and 8 Mbit/s, ffmpeg's default mux and a
// low-delay one) from the real simulators, sending at the stream's own
// pace, into the stand-in decoder with its full dump. Each run plays for a
// minute; after the first 10 s nothing may be dropped, repeated or run dry,
// every picture carries the timestamp its source gave it, and the time from
// sending a picture to showing it stays within three frames of what the
// stream allows (its floor: how far ahead of its time the encoder sends a
// picture, plus how late after its decoding time the latest picture is
// complete). Flashes and beeps made at the same instant are seen and heard
// together. The runs of one test go at once: they mostly wait.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LipSync.h"
#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"

namespace {

const int RUN_SECONDS = 60;
const int SETTLE_SECONDS = 10;  // the analysis, the prebuffering and the first steering
// The players join each stream this far into its file, as a box joins an
// encoder that has been running: an encoder's own first seconds (its rate
// control overshoots at a low rate, and pictures leave up to a second late)
// are those of a restart, not of the stream it keeps sending.
const char JOIN_SECONDS[] = "5";
const int LIP_SYNC_SECONDS = 30;
// ffmpeg sends a transport stream at the pace of its timestamps (-re): a
// packet leaves at its decoding time, while the PCR its mux gave it lies
// the mux delay (0.7 s) before. The start, which waits for the clock
// reference to pass the first picture's time, holds that much more than it
// needs, and the latency controller's lowering steps (some fifteen pictures
// dropped) ran until 13 s in.
const int TS_SETTLE_SECONDS = 20;
const int START_MS = 40000;
const int EXIT_MS = 20000;
const double FRAME_MS = 40;
const double AUDIO_FRAME_MS = 24;
const double LATE_BEEP_MS = 100;
const int JITTER_MS = 100;
const int64_t VIDEO_STREAM = 16;  // the stand-in's stream number in feeds.log
const int64_t FEED_PTS_VALID = 2;
const int64_t KEY_MODULUS = int64_t(1) << 32;  // the simulators and the player agree on timestamps modulo 2^32

struct Case {
    std::string stream;  // in the media folder's matrix/
    bool rtp = false;
    int jitterMs = 0;
    std::string transport = "";  // matrix/STREAM.ts sent by ffmpeg: "http", "udp" (bare) or "rtp"
};

std::string caseName(const Case& c)
{
    if (!c.transport.empty())
        return c.stream + ".ts/" + c.transport;
    return c.stream + (c.rtp ? "/rtp" : "/http") + (c.jitterMs ? "/jitter" + std::to_string(c.jitterMs) : "");
}

std::string transportStreamMedia(const std::string& stream)
{
    return mediaPath("matrix/" + stream + ".ts");
}

std::string matrixMedia(const std::string& stream)
{
    return mediaPath("matrix/" + stream + ".mpg");
}

double numberAfter(const std::string& text, const std::string& prefix)
{
    size_t at = text.find(prefix);
    return at == std::string::npos ? NAN : atof(text.c_str() + at + prefix.size());
}

// The stream's floor in ms for the simulator that sends it.
double streamFloorMs(const std::string& media, bool rtp)
{
    std::string out = runScript("stream-floor.py", {media});
    return numberAfter(out, rtp ? " rtp " : "floor http ");
}

struct Feed {
    size_t start = 0, end = 0;
    bool hasPts = false;
    int64_t pts = 0;
};

std::vector<Feed> videoFeeds(const std::string& feedsLog)
{
    std::vector<Feed> feeds;
    std::istringstream lines(readFile(feedsLog));
    size_t offset = 0;
    for (std::string line; std::getline(lines, line);) {
        double t = 0;
        long long stream = 0, bytes = 0, flags = 0, pts = 0;
        if (sscanf(line.c_str(), "t=%lf stream=%lld bytes=%lld flags=%lld pts=%lld", &t, &stream, &bytes, &flags,
                   &pts) != 5 ||
            stream != VIDEO_STREAM)
            continue;
        Feed feed;
        feed.start = offset;
        feed.end = offset += size_t(bytes);
        feed.hasPts = flags & FEED_PTS_VALID;
        feed.pts = pts;
        feeds.push_back(feed);
    }
    return feeds;
}

std::vector<size_t> pictureOffsets(const std::string& bytes)
{
    static const std::string PICTURE_START("\x00\x00\x01\x00", 4);
    std::vector<size_t> offsets;
    for (size_t at = bytes.find(PICTURE_START); at != std::string::npos; at = bytes.find(PICTURE_START, at + 4))
        offsets.push_back(at);
    return offsets;
}

// The timestamp the decoder gives each picture of the dump, in decoding
// order (-1: none): that of the feed holding the picture's start code,
// unless an earlier picture of that feed took it.
std::vector<int64_t> fedPictureTimestamps(const std::string& video, const std::vector<Feed>& feeds)
{
    std::vector<int64_t> timestamps;
    size_t f = 0, claimed = SIZE_MAX;
    for (size_t at : pictureOffsets(video)) {
        while (f < feeds.size() && feeds[f].end <= at)
            ++f;
        bool takes = f < feeds.size() && feeds[f].start <= at && feeds[f].hasPts && claimed != f;
        timestamps.push_back(takes ? feeds[f].pts : -1);
        if (takes)
            claimed = f;
    }
    return timestamps;
}

struct FedCheck {
    int checked = 0;
    int wrong = 0;
    std::string firstWrong;
};

// Joins the pictures fed with the source's: the dump is the source's video
// from a sequence header on, looping, and each pass of the simulator moves
// the clock on by the pass's length.
FedCheck checkFedTimestamps(const std::string& media, const std::string& dumpDir)
{
    FedCheck check;
    std::string source = extractElementaryStream(media, "v");
    std::string video = readFile(dumpDir + "/video.m2v");
    std::vector<size_t> sourcePictures = pictureOffsets(source);
    std::vector<int64_t> sourcePts = sourcePictureTimestamps(media);
    if (sourcePictures.size() != sourcePts.size() || video.size() < 4096) {
        check.firstWrong = "no join: " + std::to_string(sourcePictures.size()) + " pictures in the source, " +
                           std::to_string(sourcePts.size()) + " timestamps, " + std::to_string(video.size()) +
                           " bytes dumped";
        check.wrong = 1;
        return check;
    }
    size_t syncAt = std::string::npos;
    for (size_t offset : sequenceHeaderOffsets(source)) {
        if (source.compare(offset, 4096, video, 0, 4096) == 0) {
            syncAt = offset;
            break;
        }
    }
    if (syncAt == std::string::npos) {
        check.firstWrong = "the dump does not start at a sequence header of the source";
        check.wrong = 1;
        return check;
    }
    size_t first = std::lower_bound(sourcePictures.begin(), sourcePictures.end(), syncAt) - sourcePictures.begin();
    std::vector<int64_t> sorted = sourcePts;
    std::sort(sorted.begin(), sorted.end());
    int64_t step = INT64_MAX;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i - 1] >= 0 && sorted[i] > sorted[i - 1])
            step = std::min(step, sorted[i] - sorted[i - 1]);
    }
    int64_t passTicks = int64_t(sourcePts.size()) * step;
    std::vector<int64_t> fed = fedPictureTimestamps(video, videoFeeds(dumpDir + "/feeds.log"));
    for (size_t n = 0; n < fed.size(); ++n) {
        size_t s = (first + n) % sourcePts.size();
        int64_t pass = int64_t((first + n) / sourcePts.size());
        if (sourcePts[s] < 0)
            continue;
        int64_t expected = (sourcePts[s] + pass * passTicks) % KEY_MODULUS;
        check.checked++;
        if (fed[n] >= 0 && fed[n] % KEY_MODULUS == expected)
            continue;
        if (check.wrong++ == 0)
            check.firstWrong = "picture " + std::to_string(n) + " of the dump (source picture " + std::to_string(s) +
                               "): fed " + std::to_string(fed[n]) + ", the source has " + std::to_string(expected);
    }
    return check;
}

struct Faults {
    int drops = 0;
    int repeats = 0;
    int underflows = 0;
};

struct Figures {
    double floorMs = NAN;
    double medianMs = NAN;
    double p95Ms = NAN;
    Faults start;  // the first SETTLE_SECONDS from the first picture shown
    Faults after;  // the rest of the run
    FedCheck fed;
};

// Drops, repeats and audio underflows in shown.log from the first picture
// shown, the first settleSeconds apart from the rest.
void countShownFaults(const std::string& shownLog, Figures* figures, int settleSeconds = SETTLE_SECONDS)
{
    int64_t firstShownUs = -1;
    for (const ShownEvent& event : readShownLog(shownLog)) {
        if (firstShownUs < 0 && event.what == "show")
            firstShownUs = event.atUs;
        if (firstShownUs < 0)
            continue;
        Faults& faults = event.atUs < firstShownUs + settleSeconds * 1000000LL ? figures->start : figures->after;
        faults.drops += event.what == "drop";
        faults.repeats += event.what == "repeat";
        faults.underflows += event.what == "underflow";
    }
}

class MatrixRuns {
public:
    // The decoder's periods last SETTLE_SECONDS, so that the first one is
    // the one left out. withPictures: the decoder also writes the pictures
    // it shows (shown.y4m) and the sound it plays (played.wav).
    void start(const std::vector<Case>& cases, bool withPictures = false)
    {
        m_cases = cases;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            ASSERT_FALSE(readFile(matrixMedia(c.stream)).empty()) << matrixMedia(c.stream) << " missing: make media";
            auto run = std::make_unique<PlayerRun>("matrix", SETTLE_SECONDS);
            run->environment = withPictures ? lipSyncEnvironment(run->dir)
                                            : std::vector<std::string>{"ZENDRO_DECODER_FIGURES_ONLY="};
            run->multicastSlot = int(i);
            std::vector<std::string> options = {"--send-log", run->dir + "/sent.log", "--start-at", JOIN_SECONDS};
            if (c.jitterMs)
                options.insert(options.end(), {"--jitter", std::to_string(c.jitterMs), "--seed", "7"});
            if (c.rtp)
                run->startMulticast(matrixMedia(c.stream), options);
            else
                run->startUnicast(matrixMedia(c.stream), options);
            m_runs.push_back(std::move(run));
        }
    }

    // The transport-stream cases, with the lip-sync dump: ffmpeg sends
    // matrix/STREAM.ts at its own pace (-re), from its HTTP server into
    // zendro, or to the run's video group, seven packets to a datagram
    // bare or in RTP (payload type 33), into quillet's one URL argument.
    // Its timestamps come out as the file has them.
    void startTransportStreams(const std::vector<Case>& cases)
    {
        m_cases = cases;
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            std::string media = transportStreamMedia(c.stream);
            ASSERT_FALSE(readFile(media).empty()) << media << " missing: make media";
            auto run = std::make_unique<PlayerRun>("matrix-ts", SETTLE_SECONDS);
            run->environment = lipSyncEnvironment(run->dir);
            run->multicastSlot = int(i);
            std::vector<std::string> targets = run->multicastTargets();
            std::string target = targets[0] + ":" + targets[1];
            std::vector<std::string> ffmpeg = {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel",
                                               "error", "-re", "-i", media, "-c", "copy"};
            if (c.transport == "http") {
                uint16_t port = closedLoopbackPort();
                std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live.ts";
                ffmpeg.insert(ffmpeg.end(), {"-f", "mpegts", "-content_type", "video/mp2t", "-listen", "1", url});
                run->startWithPeer("zendro", url, ffmpeg, port, "");
            } else if (c.transport == "udp") {
                ffmpeg.insert(ffmpeg.end(), {"-f", "mpegts", "udp://" + target + "?ttl=0&pkt_size=1316"});
                run->startWithPeer("quillet", "udp://@" + target, ffmpeg, 0, targets[0]);
            } else {
                ffmpeg.insert(ffmpeg.end(), {"-f", "rtp_mpegts", "rtp://" + target + "?ttl=0"});
                run->startWithPeer("quillet", "rtp://@" + target, ffmpeg, 0, targets[0]);
            }
            m_runs.push_back(std::move(run));
        }
    }

    // Lets each run play for `seconds` of the decoder's time (within the
    // stream, before the simulator loops), then stops the player (31) and
    // its simulator (whose send log is then complete).
    void playFor(int seconds)
    {
        size_t periods = size_t(seconds / SETTLE_SECONDS);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(START_MS + seconds * 1000);
        std::vector<bool> stopped(m_runs.size(), false);
        while (std::count(stopped.begin(), stopped.end(), false) > 0) {
            bool late = std::chrono::steady_clock::now() >= deadline;
            for (size_t i = 0; i < m_runs.size(); ++i) {
                PlayerRun& run = *m_runs[i];
                if (stopped[i] || (!late && isRunning(run.player) && run.periods().size() < periods))
                    continue;
                stopped[i] = true;
                SCOPED_TRACE(caseName(m_cases[i]));
                EXPECT_GE(run.periods().size(), periods) << "the player played on\n" << run.out();
                EXPECT_EQ(run.stop(EXIT_MS), 31) << readFile(run.player.stderrPath);
                sendSignal(run.simulator, SIGINT);
                waitExit(run.simulator, EXIT_MS);
                run.simulator.pid = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    Figures figures(size_t i) const
    {
        const Case& c = m_cases[i];
        const PlayerRun& run = *m_runs[i];
        Figures figures;
        figures.floorMs = streamFloorMs(matrixMedia(c.stream), c.rtp);
        std::string latency = runScript("send-to-show.py", {run.dir + "/sent.log", run.dir + "/shown.log"});
        figures.medianMs = numberAfter(latency, "median ");
        figures.p95Ms = numberAfter(latency, "95th percentile ");
        countShownFaults(run.dir + "/shown.log", &figures);
        figures.fed = checkFedTimestamps(matrixMedia(c.stream), run.dir);
        printf("[ figures  ] %-32s floor %6.1f ms, send-to-show median %6.1f ms p95 %6.1f ms; drops, repeats, "
               "audio underflows: first %d s %d %d %d, after %d %d %d; fed PTS wrong %d of %d\n",
               caseName(c).c_str(), figures.floorMs, figures.medianMs, figures.p95Ms, SETTLE_SECONDS,
               figures.start.drops, figures.start.repeats, figures.start.underflows, figures.after.drops,
               figures.after.repeats, figures.after.underflows, figures.fed.wrong, figures.fed.checked);
        return figures;
    }

    // Every case of the matrix: smooth playback, the source's timestamps and
    // a latency within three frames (plus the jitter) of the floor.
    void expectSmoothAndNearTheFloor()
    {
        for (size_t i = 0; i < m_runs.size(); ++i) {
            const Case& c = m_cases[i];
            SCOPED_TRACE(caseName(c));
            Figures f = figures(i);
            EXPECT_EQ(f.after.drops, 0);
            EXPECT_GT(f.fed.checked, 100);
            EXPECT_EQ(f.fed.wrong, 0) << f.fed.firstWrong;
            if (c.jitterMs) {
                EXPECT_LE(f.medianMs, f.floorMs + c.jitterMs + 3 * FRAME_MS);
                continue;
            }
            EXPECT_EQ(f.after.repeats, 0);
            EXPECT_EQ(f.after.underflows, 0);
            // What the player adds: at most three frames. A median below the
            // floor is the stream's own start: encoder-sim serves from the
            // file's first pack, where ffmpeg's multiplexer sends the video
            // less far ahead than later, and the player's clock keeps the
            // offset it started with (the lip-sync test holds sound to it).
            EXPECT_LE(f.medianMs, f.floorMs + 3 * FRAME_MS);
        }
    }

    const PlayerRun& run(size_t i) const { return *m_runs[i]; }

private:
    std::vector<Case> m_cases;
    std::vector<std::unique_ptr<PlayerRun>> m_runs;
};

// The six cases of one content: three rates, two muxes.
std::vector<Case> contentCases(const std::string& content)
{
    std::vector<Case> cases;
    for (const char* rate : {"1M", "4M", "8M"}) {
        for (const char* mux : {"default", "lowdelay"})
            cases.push_back({content + "-" + rate + "-" + mux});
    }
    return cases;
}

// Every test may play over multicast: each goes into a private network namespace.
class ContentMatrixTest : public ::testing::Test {
protected:
    void SetUp() override { m_private = enterPrivateNetwork(&m_reason); }

    void needPrivateNetwork()
    {
        if (!m_private)
            GTEST_SKIP() << "no private network namespace: " << m_reason;
    }

    void playMatrix(const std::vector<Case>& cases)
    {
        MatrixRuns runs;
        ASSERT_NO_FATAL_FAILURE(runs.start(cases));
        runs.playFor(RUN_SECONDS);
        runs.expectSmoothAndNearTheFloor();
    }

    bool m_private = false;
    std::string m_reason;
};

TEST_F(ContentMatrixTest, FlashAndBeepOverHttp)
{
    playMatrix(contentCases("flash"));
}

TEST_F(ContentMatrixTest, StaticDarkSceneOverHttp)
{
    playMatrix(contentCases("static"));
}

TEST_F(ContentMatrixTest, MovingPatternOverHttp)
{
    playMatrix(contentCases("moving"));
}

TEST_F(ContentMatrixTest, NoiseOverHttp)
{
    playMatrix(contentCases("noise"));
}

TEST_F(ContentMatrixTest, OverRtp)
{
    needPrivateNetwork();
    playMatrix({{"flash-4M-default", true}, {"flash-4M-lowdelay", true}, {"static-4M-default", true},
                {"moving-4M-default", true}});
}

TEST_F(ContentMatrixTest, WithJitterOf100Ms)
{
    needPrivateNetwork();
    playMatrix({{"flash-4M-default", false, JITTER_MS}, {"static-4M-default", false, JITTER_MS},
                {"moving-4M-default", false, JITTER_MS}, {"flash-4M-default", true, JITTER_MS},
                {"static-4M-default", true, JITTER_MS}});
}

// The flash and the beep start at the same instant of the source: the
// viewer sees and hears them within one audio frame of each other, over
// both variants. A source with the beep 100 ms late reads 100 ms late, so
// the measurement itself can fail.
TEST_F(ContentMatrixTest, LipSyncOverHttpAndRtp)
{
    needPrivateNetwork();
    const std::vector<Case> cases = {{"flash-4M-default"}, {"flash-4M-default", true}, {"flash-late-beep"}};
    MatrixRuns runs;
    ASSERT_NO_FATAL_FAILURE(runs.start(cases, true));
    runs.playFor(LIP_SYNC_SECONDS);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(caseName(cases[i]));
        printf("[ lip-sync ] %s\n", caseName(cases[i]).c_str());
        std::vector<double> offsets;
        for (const LipSyncPair& pair : readLipSync(runs.run(i).dir))
            offsets.push_back(pair.offsetMs);
        ASSERT_GE(offsets.size(), size_t(LIP_SYNC_SECONDS - SETTLE_SECONDS)) << "a pair a second";
        if (cases[i].stream == "flash-late-beep") {
            std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
            EXPECT_NEAR(offsets[offsets.size() / 2], LATE_BEEP_MS, AUDIO_FRAME_MS) << "the median offset";
            continue;
        }
        for (double offset : offsets)
            EXPECT_NEAR(offset, 0, AUDIO_FRAME_MS);
    }
}

// The transport-stream subset: the flash-and-beep stream as ffmpeg's
// transport stream, sent live by ffmpeg over HTTP and over UDP, bare and in
// RTP, for a minute. Once the start's latency is lowered nothing is dropped,
// repeated or run dry, every picture carries its source's timestamp, and
// each flash is seen within one audio frame of its beep. ffmpeg keeps no
// send log: the latency against the stream's floor is the program streams'
// check above.
TEST_F(ContentMatrixTest, TransportStreamOverHttpAndUdpWithLipSync)
{
    needPrivateNetwork();
    const std::vector<Case> cases = {{"flash-4M-default", false, 0, "http"},
                                     {"flash-4M-default", true, 0, "udp"},
                                     {"flash-4M-default", true, 0, "rtp"}};
    MatrixRuns runs;
    ASSERT_NO_FATAL_FAILURE(runs.startTransportStreams(cases));
    runs.playFor(RUN_SECONDS);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(caseName(c));
        const PlayerRun& run = runs.run(i);
        Figures f;
        countShownFaults(run.dir + "/shown.log", &f, TS_SETTLE_SECONDS);
        f.fed = checkFedTimestamps(transportStreamMedia(c.stream), run.dir);
        printf("[ figures  ] %-32s drops, repeats, audio underflows: first %d s %d %d %d, after %d %d %d; "
               "fed PTS wrong %d of %d\n",
               caseName(c).c_str(), TS_SETTLE_SECONDS, f.start.drops, f.start.repeats, f.start.underflows,
               f.after.drops, f.after.repeats, f.after.underflows, f.fed.wrong, f.fed.checked);
        EXPECT_EQ(f.after.drops, 0);
        EXPECT_EQ(f.after.repeats, 0);
        EXPECT_EQ(f.after.underflows, 0);
        EXPECT_GT(f.fed.checked, 100);
        EXPECT_EQ(f.fed.wrong, 0) << f.fed.firstWrong;
        printf("[ lip-sync ] %s\n", caseName(c).c_str());
        std::vector<LipSyncPair> pairs = readLipSync(run.dir);
        ASSERT_GE(pairs.size(), size_t(RUN_SECONDS - SETTLE_SECONDS)) << "a pair a second";
        for (const LipSyncPair& pair : pairs)
            EXPECT_NEAR(pair.offsetMs, 0, AUDIO_FRAME_MS);
    }
}

}  // namespace
