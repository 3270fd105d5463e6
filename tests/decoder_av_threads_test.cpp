// The stand-in decoder's pictures and sound, checked against ffmpeg's own
// decode of the source: the real zendro plays the ffmpeg-made streams from the
// encoder simulator on loopback in real time; the back-end writes what the
// model presented (YUV4MPEG2, WAV, or a window on a private Xvfb screen) and
// the dump's shown.log and played.log tell which pictures and audio frames
// those were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "MediaTools.h"
#include "PrivateNetwork.h"
#include "Process.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

#if defined(__SANITIZE_THREAD__)
const bool UNDER_THREAD_SANITIZER = true;
#else
const bool UNDER_THREAD_SANITIZER = false;
#endif

const int START_MS = 30000;  // connection, analysis and prebuffering
const int EXIT_MS = 20000;
const int TOOL_MS = 120000;

int64_t monotonicUs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::vector<std::string> wordsOf(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::vector<std::vector<std::string>> linesOf(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(wordsOf(line));
    return lines;
}

// The frame checksums of ffmpeg's framemd5 output.
std::vector<std::string> hashesOf(const std::string& framemd5)
{
    std::vector<std::string> hashes;
    for (const auto& words : linesOf(framemd5)) {
        if (!words.empty() && words[0][0] != '#')
            hashes.push_back(words.back());
    }
    return hashes;
}

// Per-frame MD5 of the decoded video, in display order, as ffmpeg gives them.
std::vector<std::string> frameHashes(const std::string& file)
{
    std::string out, err;
    EXPECT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-i", file, "-map", "0:v", "-f",
                          "framemd5", "-"},
                         {}, TOOL_MS, &out, &err),
              0)
        << err;
    return hashesOf(out);
}

size_t countStartCodes(const std::string& bytes, size_t end, unsigned char code)
{
    const std::string pattern = std::string("\x00\x00\x01", 3) + char(code);
    size_t count = 0;
    for (size_t at = bytes.find(pattern); at != std::string::npos && at < end; at = bytes.find(pattern, at + 1))
        ++count;
    return count;
}

// picture_coding_type of the picture header at offset.
int pictureType(const std::string& bytes, size_t at)
{
    return (static_cast<unsigned char>(bytes[at + 5]) >> 3) & 7;
}

// Pictures at the head of the fed video that cannot be decoded: the B
// pictures after the first I picture of an open GOP refer to a GOP never fed.
size_t undecodableLead(const std::string& fed)
{
    const std::string gop("\x00\x00\x01\xb8", 4), picture("\x00\x00\x01\x00", 4);
    size_t at = fed.find(gop);
    if (at == std::string::npos || at + 8 > fed.size() || (static_cast<unsigned char>(fed[at + 7]) & 0x40))
        return 0;
    size_t lead = 0;
    at = fed.find(picture, at);
    for (at = fed.find(picture, at + 1); at != std::string::npos && pictureType(fed, at) == 3;
         at = fed.find(picture, at + 1))
        ++lead;
    return lead;
}

double psnr(const std::string& a, const std::string& b)
{
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        double d = double(static_cast<unsigned char>(a[i])) - double(static_cast<unsigned char>(b[i]));
        sum += d * d;
    }
    double mse = sum / double(a.size());
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Sends the window manager's "close" request, as a click on the window's
// close button does; false when no window of that title prefix is found.
bool closeWindow(const std::string& display, const std::string& titlePrefix)
{
    Display* x = XOpenDisplay(display.c_str());
    if (!x)
        return false;
    Window root = DefaultRootWindow(x), parent, *children = nullptr;
    unsigned int count = 0;
    bool sent = false;
    XQueryTree(x, root, &root, &parent, &children, &count);
    for (unsigned int i = 0; i < count && !sent; ++i) {
        char* name = nullptr;
        if (XFetchName(x, children[i], &name) && name && std::string(name).rfind(titlePrefix, 0) == 0) {
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            sent = XSendEvent(x, children[i], False, NoEventMask, &event) != 0;
        }
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    XCloseDisplay(x);
    return sent;
}

class DecoderAvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("decoder-av");
        writeFile(dir + "/osd.ipc", "");
        writeFile(dir + "/params", "");
    }

    void TearDown() override
    {
        if (HasFailure() && !player.stdoutPath.empty())
            fprintf(stderr, "--- zendro standard output\n%s--- zendro standard error\n%s--- summary\n%s",
                    readFile(player.stdoutPath).c_str(), readFile(player.stderrPath).c_str(),
                    readFile(dir + "/summary.txt").c_str());
        stop(simulator);
        stop(xserver);
        runProcess({"/bin/rm", "-rf", dir}, {}, TOOL_MS);
    }

    static void stop(ChildProcess& child)
    {
        if (child.pid <= 0)
            return;
        sendSignal(child, SIGTERM);
        waitExit(child, 10000);
        child.pid = -1;
    }

    void startSimulator(const std::string& file, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        simulator = startProcess(argv);
        ASSERT_TRUE(waitForText(simulator.stdoutPath, "listening on 127.0.0.1:", 10000));
        std::string out = readFile(simulator.stdoutPath);
        port = out.substr(out.find("127.0.0.1:") + 10);
        port = port.substr(0, port.find('\n'));
    }

    // Starts zendro -v and waits until it plays.
    void startPlayer(std::vector<std::string> env)
    {
        env.insert(env.end(), {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                               "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_PARAMS=" + dir + "/params"});
        player = startProcess({buildPath("zendro"), "-v", "-r", "3000", "-P", port, "127.0.0.1"}, env);
        ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
    }

    void playFor(int seconds, const std::vector<std::string>& env)
    {
        ASSERT_NO_FATAL_FAILURE(startPlayer(env));
        sleep(seconds);
        sendSignal(player, SIGINT);
        ASSERT_EQ(waitExit(player, EXIT_MS), 31) << readFile(player.stderrPath);
    }

    std::map<std::string, std::string> summary()
    {
        std::map<std::string, std::string> values;
        std::istringstream lines(readFile(dir + "/summary.txt"));
        for (std::string line; std::getline(lines, line);) {
            size_t colon = line.find(": ");
            if (colon != std::string::npos)
                values[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return values;
    }

    // The source's elementary stream ("v" or "a"), copied out by ffmpeg.
    std::string sourceStream(const std::string& file, const std::string& stream)
    {
        std::string out = dir + "/source." + stream;
        EXPECT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-y", "-i", file, "-map",
                              "0:" + stream, "-c", "copy", "-f", stream == "v" ? "mpeg2video" : "mp2", out},
                             {}, TOOL_MS),
                  0);
        return readFile(out);
    }

    // How many source pictures come before the first one fed: the display
    // index of the fed stream's first picture in the source.
    size_t sourcePicturesBeforeFeeding(const std::string& file)
    {
        std::string source = sourceStream(file, "v"), fed = readFile(dir + "/video.m2v");
        EXPECT_GT(fed.size(), 64u);
        size_t start = source.find(fed.substr(0, 64));
        EXPECT_NE(start, std::string::npos) << "the fed video is no part of the source";
        return start == std::string::npos ? 0 : countStartCodes(source, start, 0x00);
    }

    // The written pictures are, in order, the source pictures shown.log says
    // the model showed (the source looping), a repeat the previous one again.
    void expectPicturesAsPresented(const std::string& media, const std::vector<std::string>& written,
                                   size_t atLeast)
    {
        std::map<std::string, std::string> model = summary();
        std::vector<std::string> source = frameHashes(media);
        ASSERT_FALSE(source.empty());
        size_t offset = sourcePicturesBeforeFeeding(media);
        size_t lead = undecodableLead(readFile(dir + "/video.m2v"));
        EXPECT_EQ(model["back-end pictures not decoded when shown"], std::to_string(lead));

        std::vector<std::string> expected;
        size_t shows = 0, drops = 0;
        for (const auto& words : linesOf(readFile(dir + "/shown.log"))) {
            if (words.size() == 4 && words[0] == "show" && shows++ >= lead)
                expected.push_back(source[(offset + std::stoul(words[1])) % source.size()]);
            else if (words.size() == 2 && words[0] == "repeat" && !expected.empty())
                expected.push_back(expected.back());
            drops += !words.empty() && words[0] == "drop";
        }
        EXPECT_EQ(std::to_string(shows), model["pictures shown"]);
        EXPECT_EQ(std::to_string(drops), model["pictures dropped"]);
        EXPECT_GT(expected.size(), atLeast);
        ASSERT_EQ(written.size(), expected.size());
        for (size_t i = 0; i < written.size(); ++i)
            ASSERT_EQ(written[i], expected[i]) << "picture " << i << " written";
    }

    // played.wav is ffmpeg's decode of the audio frames played.log lists.
    void expectSoundAsPlayed(size_t atLeastBytes)
    {
        std::string fedAudio = readFile(dir + "/audio.mp2"), playedFrames;
        for (const auto& words : linesOf(readFile(dir + "/played.log"))) {
            if (words.size() == 4 && words[0] == "play")
                playedFrames += fedAudio.substr(std::stoul(words[1]), std::stoul(words[2]));
        }
        EXPECT_GT(playedFrames.size(), atLeastBytes);
        writeFile(dir + "/played.mp2", playedFrames);
        std::string reference, err;
        // ffmpeg's fixed-point MPEG audio decoder, the one the back-end uses.
        ASSERT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-c:a", "mp2", "-i",
                              dir + "/played.mp2", "-f", "s16le", "-"},
                             {}, TOOL_MS, &reference, &err),
                  0)
            << err;
        std::string wav = readFile(dir + "/played.wav");
        ASSERT_GT(wav.size(), 44u);
        EXPECT_EQ(wav.substr(0, 4), "RIFF");
        EXPECT_EQ(wav.substr(22, 2), std::string("\x02\x00", 2)) << "two channels";
        EXPECT_EQ(wav.substr(24, 4), std::string("\x80\xbb\x00\x00", 4)) << "48000 Hz";
        EXPECT_EQ(wav.size() - 44, reference.size());
        EXPECT_TRUE(wav.compare(44, std::string::npos, reference) == 0) << "the sound written is the frames played";
    }

    // pal.mpg with its sequence headers saying 4:3 (pixels 16:15) instead of
    // square pixels; the pictures are the same.
    std::string palMarkedFourByThree()
    {
        std::string media = dir + "/pal-4-3.mpg", err;
        EXPECT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-i", mediaPath("pal.mpg"), "-c",
                              "copy", "-bsf:v", "mpeg2_metadata=display_aspect_ratio=4/3", "-f", "vob", media},
                             {}, TOOL_MS, nullptr, &err),
                  0)
            << err;
        return media;
    }

    // Runs the join script; gives min, median, 95th percentile, max in ms and
    // how many pictures shown had no send time.
    std::vector<double> sendToShow(int* unmatched)
    {
        std::string report, err;
        EXPECT_EQ(runProcess({findProgram("python3"), std::string(ZENDRO_SOURCE_DIR) + "/scripts/send-to-show.py",
                              dir + "/send.log", dir + "/shown.log"},
                             {}, TOOL_MS, &report, &err),
                  0)
            << err;
        std::vector<double> figures(4, 0);
        int pictures = 0;
        int fields = sscanf(report.c_str(),
                            "send-to-show latency over %d pictures (%d shown without a send time): min %lf ms, "
                            "median %lf ms, 95th percentile %lf ms, max %lf ms",
                            &pictures, unmatched, &figures[0], &figures[1], &figures[2], &figures[3]);
        EXPECT_EQ(fields, 6) << report;
        EXPECT_GT(pictures, 100) << report;
        EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << report;
        return figures;
    }

    std::string dir;
    std::string port;
    ChildProcess simulator;
    ChildProcess player;
    ChildProcess xserver;
};

struct StreamCase {
    const char* media;
    const char* y4mHeader;
    bool audio;
};

void PrintTo(const StreamCase& stream, std::ostream* out)
{
    *out << stream.media;
}

class PresentedOutput : public DecoderAvTest, public ::testing::WithParamInterface<StreamCase> {};

// Every picture written is the source picture the model showed at that
// refresh (a repeat writes the previous one again, a dropped one is never
// written); the sound written is ffmpeg's decode of the frames played.
TEST_P(PresentedOutput, IsTheSourceDecodedInTheOrderTheModelPresentedIt)
{
    const StreamCase& stream = GetParam();
    std::string media = mediaPath(stream.media);
    startSimulator(media);
    ASSERT_NO_FATAL_FAILURE(
        playFor(8, {"ZENDRO_DECODER_VIDEO=y4m:" + dir + "/shown.y4m", "ZENDRO_DECODER_AUDIO=wav:" + dir + "/played.wav"}));

    std::string y4m = readFile(dir + "/shown.y4m");
    EXPECT_EQ(y4m.substr(0, y4m.find('\n')).rfind(stream.y4mHeader, 0), 0u) << y4m.substr(0, 80);
    expectPicturesAsPresented(media, frameHashes(dir + "/shown.y4m"), 150);
    if (stream.audio)
        expectSoundAsPlayed(100000);
}

INSTANTIATE_TEST_SUITE_P(Streams, PresentedOutput,
                         ::testing::Values(StreamCase{"pal.mpg", "YUV4MPEG2 W720 H576 F25:1 ", true},
                                           StreamCase{"ntsc.mpg", "YUV4MPEG2 W720 H480 F30000:1001 ", true},
                                           StreamCase{"videoonly.mpg", "YUV4MPEG2 W720 H576 F25:1 ", false}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                             std::string name = info.param.media;
                             return name.substr(0, name.find('.'));
                         });

// Over a minute and more, with the file looping (a sequence end, the clocks
// moved on) and the back-end's rings wrapping many times, the pictures and
// the sound stay those the model presented. The pictures go through a pipe
// to ffmpeg.
TEST_F(DecoderAvTest, LongPlayStaysInStepThroughTheLoops)
{
    std::string pipe = dir + "/shown.y4m";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    ChildProcess hashes = startProcess(
        {findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-i", pipe, "-map", "0:v", "-f", "framemd5", "-"});
    std::string media = mediaPath("pal.mpg");
    startSimulator(media);
    ASSERT_NO_FATAL_FAILURE(playFor(75, {"ZENDRO_DECODER_VIDEO=y4m:" + pipe,
                                         "ZENDRO_DECODER_AUDIO=wav:" + dir + "/played.wav"}));
    ASSERT_EQ(waitExit(hashes, TOOL_MS), 0) << readFile(hashes.stderrPath);
    std::map<std::string, std::string> model = summary();
    EXPECT_EQ(model["back-end events lost (queue full)"], "0");
    EXPECT_EQ(model["back-end decoding errors"], "0");
    expectPicturesAsPresented(media, hashesOf(readFile(hashes.stdoutPath)), 1700);
    expectSoundAsPlayed(1500000);
}

// On a private X server (Xvfb) with no further setting the stand-in opens a
// window at the display size (the PAL stream marked 4:3: non-square pixels);
// what it shows is the picture the model shows; closing it ends the player as
// SIGINT does.
TEST_F(DecoderAvTest, WindowShowsThePicturesAndClosingItEndsThePlayer)
{
    std::string media = palMarkedFourByThree(), err;
    xserver = startProcess({findProgram("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    ASSERT_TRUE(waitForText(xserver.stdoutPath, "\n", 20000)) << "Xvfb started";
    std::string display = ":" + wordsOf(readFile(xserver.stdoutPath)).at(0);
    startSimulator(media);
    ASSERT_NO_FATAL_FAILURE(startPlayer({"DISPLAY=" + display, "ZENDRO_DECODER_VIDEO=", "ZENDRO_DECODER_AUDIO=",
                                         "SDL_AUDIODRIVER=dummy"}));
    ASSERT_TRUE(waitForText(player.stdoutPath, "rua: window", 10000)) << readFile(player.stderrPath);
    std::string out = readFile(player.stdoutPath);
    std::string line = out.substr(out.find("rua: window"));
    line = line.substr(0, line.find('\n'));
    EXPECT_NE(line.find("\"zendro: MPEG-2 720x576 4:3 25.00 fps\" 768x576 at "), std::string::npos) << line;
    int x = -1, y = -1;
    ASSERT_EQ(sscanf(line.substr(line.find(" at ")).c_str(), " at %d,%d", &x, &y), 2) << line;

    sleep(2);
    int64_t grabFromUs = monotonicUs();
    std::string grab;
    ASSERT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-f", "x11grab", "-video_size",
                          "768x576", "-i", display + "+" + std::to_string(x) + "," + std::to_string(y), "-frames:v",
                          "1", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                         {}, TOOL_MS, &grab, &err),
              0)
        << err;
    int64_t grabToUs = monotonicUs();
    ASSERT_EQ(grab.size(), 768u * 576 * 3);

    ASSERT_TRUE(closeWindow(display, "zendro: "));
    EXPECT_EQ(waitExit(player, EXIT_MS), 31) << readFile(player.stderrPath);

    // The pictures shown while the grab ran, with a frame either side.
    size_t first = SIZE_MAX, last = 0;
    for (const auto& words : linesOf(readFile(dir + "/shown.log"))) {
        if (words.size() != 4 || words[0] != "show")
            continue;
        int64_t at = std::stoll(words[3]);
        if (at >= grabFromUs - 40000 && at <= grabToUs + 40000) {
            first = std::min<size_t>(first, std::stoul(words[1]));
            last = std::max<size_t>(last, std::stoul(words[1]));
        }
    }
    ASSERT_LE(first, last) << "pictures were shown while grabbing";
    size_t offset = sourcePicturesBeforeFeeding(media);
    std::string frames;
    ASSERT_EQ(runProcess({findProgram("ffmpeg"), "-hide_banner", "-v", "error", "-i", media, "-map", "0:v", "-vf",
                          "select='between(n," + std::to_string(offset + first) + "," + std::to_string(offset + last) +
                              ")',scale=768:576",
                          "-vsync", "0", "-pix_fmt", "rgb24", "-f", "rawvideo", "-"},
                         {}, TOOL_MS, &frames, &err),
              0)
        << err;
    ASSERT_EQ(frames.size(), grab.size() * (last - first + 1));
    double best = 0;
    for (size_t at = 0; at < frames.size(); at += grab.size())
        best = std::max(best, psnr(grab, frames.substr(at, grab.size())));
    EXPECT_GT(best, 30.0) << "pictures " << first << " to " << last;
}

// With no jitter on loopback the time from sending a picture to showing it
// is the latency the controller holds. Meanwhile a snapshot every 3 s at the
// display aspect ratio.
TEST_F(DecoderAvTest, SendToShowLatencyIsTheLatencyTheControllerHolds)
{
    std::string media = palMarkedFourByThree();
    startSimulator(media, {"--send-log", dir + "/send.log"});
    ASSERT_NO_FATAL_FAILURE(playFor(12, {"ZENDRO_DECODER_VIDEO=png:" + dir + "/snapshots", "ZENDRO_DECODER_AUDIO=none"}));
    stop(simulator);
    for (int shot = 1; shot <= 4; ++shot) {
        char name[32];
        snprintf(name, sizeof name, "/snapshots/snapshot-%03d.png", shot);
        std::string png = readFile(dir + name);
        ASSERT_GT(png.size(), 24u) << name;
        EXPECT_EQ(png.substr(1, 3), "PNG");
        EXPECT_EQ(png.substr(16, 8), std::string("\x00\x00\x03\x00\x00\x00\x02\x40", 8)) << "768x576";
    }
    EXPECT_EQ(readFile(dir + "/snapshots/snapshot-006.png"), "") << "one snapshot every 3 s";
    int unmatched = -1;
    double median = sendToShow(&unmatched)[1];
    // A picture whose packet carries no PTS has no send time (the send log
    // names pictures by the PTS they were sent with): those alone.
    std::vector<int64_t> stampedList = sourcePictureTimestamps(media);
    std::set<int64_t> stamped(stampedList.begin(), stampedList.end());
    int withoutPts = 0;
    for (const auto& words : linesOf(readFile(dir + "/shown.log")))
        withoutPts += words.size() == 4 && words[0] == "show" && !stamped.count(std::stoll(words[2]));
    EXPECT_EQ(unmatched, withoutPts);

    // The controller's own figure, in frames, from its reports once playing.
    std::vector<int> held;
    for (const auto& words : linesOf(readFile(player.stdoutPath))) {
        if (words.size() >= 3 && words[0] == "Average" && words[1] == "latency:")
            held.push_back(std::stoi(words[2]));
    }
    ASSERT_GE(held.size(), 2u) << readFile(player.stdoutPath);
    double frames = 0;
    for (size_t i = 1; i < held.size(); ++i)
        frames += held[i];
    frames /= double(held.size() - 1);
    double periodMs = atof(summary()["frame period"].c_str());
    // Each report truncates the average to whole frames (up to one frame
    // below), and its samples are taken as pictures arrive, each counted
    // from its arrival on (up to one frame above the mean over time).
    // Under ThreadSanitizer the input thread counts pictures late against
    // the display: the run checks the threads, the ASan run this figure.
    if (!UNDER_THREAD_SANITIZER) {
        EXPECT_NEAR(median, frames * periodMs, periodMs) << "controller: " << frames << " frames";
    }
}

// The RTP sender's log joins the pictures shown by their 32-bit timestamps,
// also across the timestamps' wrap, where the player's clock goes on past it.
TEST_F(DecoderAvTest, SendToShowLatencyOverRtpJoinsAcrossTheTimestampWrap)
{
    std::string reason;
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    player = startProcess({buildPath("quillet"), "-v", "239.255.0.1", "5000", "239.255.0.2", "5002"},
                          {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                           "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_PARAMS=" + dir + "/params",
                           "ZENDRO_DECODER_VIDEO=none", "ZENDRO_DECODER_AUDIO=none"});
    ASSERT_TRUE(waitGroupJoined("239.255.0.1", true, 10000));
    // The wrap comes about 2 s into playing.
    simulator = startProcess({buildPath("rtp-sender"), "--timestamp-start", "4294770000", "--send-log",
                              dir + "/send.log", mediaPath("pal.mpg"), "239.255.0.1", "5000", "239.255.0.2", "5002"});
    ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
    sleep(6);
    sendSignal(player, SIGINT);
    ASSERT_EQ(waitExit(player, EXIT_MS), 31) << readFile(player.stderrPath);
    stop(simulator);

    int unmatched = -1;
    std::vector<double> figures = sendToShow(&unmatched);
    EXPECT_EQ(unmatched, 0);
    EXPECT_GT(figures[0], 0) << "shown after sent";
    EXPECT_LT(figures[3], 2000) << "within the player's latency";
    bool wrapped = false;
    for (const auto& words : linesOf(readFile(dir + "/shown.log")))
        wrapped = wrapped || (words.size() == 4 && words[0] == "show" && std::stoll(words[2]) >= (int64_t(1) << 32));
    EXPECT_TRUE(wrapped) << "pictures after the wrap were shown";
}

}  // namespace
