// The real zendro against the encoder simulator on loopback, playing the
// ffmpeg-made streams in real time into the stand-in decoder, whose dump
// shows what reached it.
#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FedAudio.h"
#include "OSD.h"
#include "Process.h"
#include "StreamBuilder.h"

namespace {

// Also the limit for runs expected to end during startup, and for how long the supervisor thread
// waits for a connection. Runs that must first reach playing and then fail by themselves get
// START_MS + EXIT_MS.
const int START_MS = 30000;  // connection, analysis and prebuffering
const int EXIT_MS = 20000;
// From a stop signal to the exit: the threads asleep on the rings are woken,
// not left to their one-second wait slices.
const int STOP_MS = 1000;

Bytes readBytes(const std::string& path)
{
    std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

bool fileExists(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// One elementary stream of a test stream, as ffmpeg copies it out; kept per run.
const Bytes& sourceStream(const std::string& media, bool video)
{
    // Keyed by file and stream, as in "pal.mpg:v", so ffmpeg runs once per stream however many
    // tests ask for it. References into a std::map stay valid when other entries are added, so a
    // caller may keep the returned one.
    static std::map<std::string, Bytes> cache;
    std::string key = media + (video ? ":v" : ":a");
    auto found = cache.find(key);
    if (found != cache.end())
        return found->second;
    std::string out = makeTempDir("source") + (video ? "/stream.m2v" : "/stream.mp2");
    std::string err;
    int code = runProcess({"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", mediaPath(media),
                           "-map", video ? "0:v" : "0:a", "-c", "copy", "-f", video ? "mpeg2video" : "mp2", out},
                          {}, 120000, nullptr, &err);
    EXPECT_EQ(code, 0) << err;
    return cache[key] = readBytes(out);
}

size_t countOf(const std::string& text, const std::string& line)
{
    size_t count = 0;
    // Matches are found anywhere in the text, not only at line starts. Callers that mean a whole
    // line end put the newline into the pattern.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

// The first line of text that begins with `start`, or "".
std::string lineStarting(const std::string& text, const std::string& start)
{
    // The newline in the pattern ties the match to the start of a line; the step of one below
    // moves past it.
    size_t at = text.find("\n" + start);
    if (at == std::string::npos)
        return "";
    at += 1;
    // On a last line without a newline, find gives npos, and substr cuts the huge length down to
    // what is left.
    return text.substr(at, text.find('\n', at) - at);
}

// A verbose statistics line with every field in place.
bool hasStatisticsLine(const std::string& text)
{
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Eleven integers, two rates and four timestamps make the 17 conversions demanded below.
        // %n stores how far the scan got but is not counted in the return value.
        long f, d, w24, w8, vd, ad, vf, af;
        int v, a, vdad, consumed = 0;
        double ifps, ofps;
        long long pts[4];
        int fields = sscanf(line.c_str(),
                            "%ld(%ld)/(V:%d A:%d) FIFO(%ld/%ld) (Vd:%ld Ad:%ld Vd-Ad:%d VF:%ld AF:%ld) IFPS:%lg OFPS:%lg "
                            "rVPTS:%lld rAPTS:%lld VPTS:%lld APTS:%lld%n",
                            &f, &d, &v, &a, &w24, &w8, &vd, &ad, &vdad, &vf, &af, &ifps, &ofps, &pts[0], &pts[1],
                            &pts[2], &pts[3], &consumed);
        // Comparing the consumed length with the line's length rejects lines that carry anything
        // after the last timestamp, which the field count alone would let through.
        if (fields == 17 && size_t(consumed) == line.size())
            return true;
    }
    return false;
}

// The low-resolution rule: the picture coding extension after every picture
// header marks a progressive frame, top field first.
Bytes markedProgressive(Bytes video)
{
    static const uint8_t PICTURE[4] = {0, 0, 1, 0};
    static const uint8_t EXTENSION[4] = {0, 0, 1, 0xB5};
    auto from = video.begin();
    for (;;) {
        auto picture = std::search(from, video.end(), PICTURE, PICTURE + 4);
        if (picture == video.end())
            return video;
        // Looks only for the three-byte prefix, so it stops at whatever start code follows the
        // picture header. Only if that is the B5 extension are bits set.
        auto next = std::search(picture + 4, video.end(), PICTURE, PICTURE + 3);
        // The bits to set lie in bytes 7 and 8 counted from the start code, so nine bytes must be
        // left before they are touched.
        if (next == video.end() || video.end() - next < 9)
            return video;
        if (std::equal(EXTENSION, EXTENSION + 4, next)) {
            // Bit 7 of this byte is top_field_first and bit 0 is chroma_420_type, which MPEG-2
            // ties to progressive_frame, bit 7 of the next byte. A byte 0x02 becomes 0x83: the
            // bits already set survive.
            next[7] |= 0x81;
            next[8] |= 0x80;
        }
        // Goes on from the start code just found, not past it, since that may itself be the next
        // picture header.
        from = next;
    }
}

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own directory, so dumps, status files and the queue key of one test
        // cannot mix with another's. The two empty files are made up front; ftok, for one, needs
        // an existing file to derive a key from.
        dir = makeTempDir("playback");
        writeFile(dir + "/osd.ipc", "");
        writeFile(dir + "/params", "");
    }

    void TearDown() override
    {
        // An empty stdoutPath means that no player was started, so there is no output to show.
        if (HasFailure() && !lastPlayer.stdoutPath.empty())
            fprintf(stderr, "--- zendro standard output\n%s--- zendro standard error\n%s--- decoder dump in %s\n",
                    readFile(lastPlayer.stdoutPath).c_str(), readFile(lastPlayer.stderrPath).c_str(), dir.c_str());
        if (simulatorRunning) {
            sendSignal(simulator, SIGTERM);
            waitExit(simulator, 10000);
        }
        // A System V message queue outlives the process that made it, so it has to be removed
        // explicitly or it would stay in the system after the run.
        if (displayQueue != -1)
            msgctl(displayQueue, IPC_RMID, nullptr);
    }

    void startSimulator(const std::string& media, const std::vector<std::string>& options = {})
    {
        startSimulatorOnFile(mediaPath(media), options);
    }

    // Has to run before startPlayer, which passes on the port found here. Port 0 lets the kernel
    // pick a free one, so test runs side by side do not collide; the number chosen is then read
    // from the simulator's output.
    void startSimulatorOnFile(const std::string& path, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(path);
        simulator = startProcess(argv);
        simulatorRunning = true;
        ASSERT_TRUE(waitForText(simulator.stdoutPath, "listening on 127.0.0.1:", 10000));
        std::string out = readFile(simulator.stdoutPath);
        port = out.substr(out.find("127.0.0.1:") + 10);
        port = port.substr(0, port.find('\n'));
    }

    // Takes env by value because the fixture's own variables are appended to it. They point the
    // dump, the status files, the display queue key and the parameters into this test's directory.
    ChildProcess startPlayer(const std::vector<std::string>& options, std::vector<std::string> env = {})
    {
        std::vector<std::string> argv = {buildPath("zendro")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"-P", port, "127.0.0.1"});
        env.insert(env.end(), {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                               "ZENDRO_OSD_KEYFILE=" + dir + "/osd.ipc", "ZENDRO_PARAMS=" + dir + "/params"});
        // Kept as well as returned, so that TearDown can print the output of the most recent
        // player when a test fails.
        lastPlayer = startProcess(argv, env);
        return lastPlayer;
    }

    // Plays with -v until playback has run for `seconds`, then SIGINT: exit 31.
    ChildProcess playFor(int seconds, const std::vector<std::string>& env = {})
    {
        ChildProcess player = startPlayer({"-v", "-r", "3000"}, env);
        // Waiting for this line first makes the seconds count from the start of playback, however
        // long connecting and prebuffering took.
        EXPECT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
        sleep(seconds);
        sendSignal(player, SIGINT);
        EXPECT_EQ(waitExit(player, EXIT_MS), 31) << readFile(player.stderrPath);
        return player;
    }

    std::string statusValue(const std::string& key) { return readFile(dir + "/status/0/" + key); }

    // "name: value" lines of the stand-in decoder's summary, written when the device is released.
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

    // The dumped video is the source's elementary stream, after `transform`,
    // from one of its sequence headers on.
    void expectVideoFromASequenceHeader(const std::string& media, Bytes (*transform)(Bytes) = nullptr)
    {
        const Bytes& original = sourceStream(media, true);
        Bytes source = transform ? transform(original) : original;
        if (transform) {
            // If the transform changed nothing, the comparison below would pass just as well for a
            // player that never applied it.
            EXPECT_NE(source, original) << "the transform changes something in this stream";
        }
        Bytes fed = readBytes(dir + "/video.m2v");
        // Besides demanding a real amount of video, this keeps the accesses to the first 64 bytes
        // below within the buffer.
        ASSERT_GT(fed.size(), 100000u);
        ASSERT_TRUE(fed[0] == 0 && fed[1] == 0 && fed[2] == 1 && fed[3] == 0xB3) << "feeding starts at a sequence header";
        // The player may join at a later sequence header, so the place is found by content: 64
        // bytes reach beyond the header's fixed fields into what follows. From there on the whole
        // feed must match.
        auto start = std::search(source.begin(), source.end(), fed.begin(), fed.begin() + 64);
        ASSERT_NE(start, source.end()) << "the first fed bytes are no part of the source";
        // std::equal reads as many bytes from the source as were fed, so the rest of the source
        // must be at least that long. The feed may be shorter, as playback is stopped in
        // mid-stream.
        ASSERT_LE(fed.size(), size_t(source.end() - start));
        EXPECT_TRUE(std::equal(fed.begin(), fed.end(), start)) << "the video fed differs from the source";
    }

    std::string dir;
    ChildProcess lastPlayer;
    ChildProcess simulator;
    bool simulatorRunning = false;
    std::string port;
    int displayQueue = -1;
};

TEST_F(PlaybackTest, SteadyPlaybackFeedsTheSourceStreamsUnchanged)
{
    startSimulator("pal.mpg");
    ChildProcess player = playFor(10);
    std::string out = readFile(player.stdoutPath);
    EXPECT_NE(out.find("sigintSignaled:1 sighupSignaled:0\n"), std::string::npos) << out;

    expectVideoFromASequenceHeader("pal.mpg");

    // Audio: whole source frames in source order; a skipped frame is one the
    // parser dropped, a repeated one one it duplicated.
    std::vector<Bytes> source = audioFrames(sourceStream("pal.mpg", false));
    Bytes fedAudio = readBytes(dir + "/audio.mp2");
    std::vector<Bytes> fed = audioFrames(fedAudio);
    ASSERT_GT(fed.size(), 300u);
    size_t wholeBytes = 0;
    for (const Bytes& frame : fed)
        wholeBytes += frame.size();
    EXPECT_EQ(wholeBytes, fedAudio.size()) << "only whole frames are fed";
    auto first = std::find(source.begin(), source.end(), fed[0]);
    ASSERT_NE(first, source.end());
    // index is the source frame that the last fed frame was matched to. It only moves forward, so
    // frames fed out of order end in the FAIL below.
    size_t index = size_t(first - source.begin()), skipped = 0, repeated = 0;
    // A step drops or repeats up to 25 frames at once.
    const size_t MOST_FRAMES_PER_STEP = 25;
    for (size_t i = 1; i < fed.size(); ++i) {
        // The successor is tried before the repeat, so two identical neighbours in the source, as
        // silence may give, count as progress and not as a duplicate.
        if (index + 1 < source.size() && fed[i] == source[index + 1]) {
            index += 1;
            continue;
        }
        if (fed[i] == source[index]) {
            repeated += 1;
            continue;
        }
        // One ahead was already ruled out. With index 100 and a fed frame equal to source frame
        // 103, the search stops at 3: index becomes 103, and frames 101 and 102 are counted as
        // skipped.
        size_t ahead = 2;
        while (ahead <= MOST_FRAMES_PER_STEP + 1 && index + ahead < source.size() && fed[i] != source[index + ahead])
            ahead++;
        // The search ended at its limit or at the end of the source without a match. A step of 25
        // dropped frames lands 26 ahead, hence the + 1.
        if (ahead > MOST_FRAMES_PER_STEP + 1 || index + ahead >= source.size())
            FAIL() << "fed audio frame " << i << " does not follow source frame " << index;
        index += ahead;
        skipped += ahead - 1;
    }
    size_t drops = countOf(out, "Dropping audio frame\n"), duplicates = countOf(out, "Duplicating audio frame\n");
    // An adjustment made after the last fed frame is not in the dump yet.
    EXPECT_LE(skipped, drops);
    // One whole step of slack covers the frames that were logged but never reached the dump: with
    // 25 skipped, up to 50 logged drops pass and 51 fail.
    EXPECT_LE(drops, skipped + MOST_FRAMES_PER_STEP);
    EXPECT_LE(repeated, duplicates);
    EXPECT_LE(duplicates, repeated + MOST_FRAMES_PER_STEP);

    std::string err;
    // Decodes the whole dump and throws the pictures away. At this log level ffmpeg prints only
    // errors, so empty standard error means that it had none to report.
    EXPECT_EQ(runProcess({"/usr/bin/env", "ffmpeg", "-hide_banner", "-v", "error", "-i", dir + "/video.m2v", "-f",
                          "null", "-"},
                         {}, 120000, nullptr, &err),
              0);
    EXPECT_EQ(err, "") << "ffmpeg decodes the fed video without error";

    EXPECT_EQ(statusValue("Resolution"), "720x576");
    EXPECT_EQ(statusValue("Audio"), "yes");
    EXPECT_NE(statusValue("AudioFormat"), "");
    // A missing or unreadable value becomes 0 and fails the lower bounds below.
    int bitRate = atoi(statusValue("BitRate").c_str()), frameRate = atoi(statusValue("FrameRate").c_str());
    EXPECT_GT(bitRate, 2500) << "about 4 Mbit/s in units of 1024 bit/s";
    EXPECT_LT(bitRate, 8000);
    EXPECT_GE(frameRate, 20);
    EXPECT_LE(frameRate, 30);

    EXPECT_TRUE(hasStatisticsLine(out)) << out;
    EXPECT_NE(out.find("Average latency: "), std::string::npos);

    std::map<std::string, std::string> model = summary();
    // Ten seconds at 25 pictures a second are 250, so 200 leaves room for the start and the stop.
    EXPECT_GT(atoi(model["pictures shown"].c_str()), 200);
    EXPECT_LE(atoi(model["pictures dropped"].c_str()), 10);
}

// The name becomes the end of the test's name, where gtest takes only letters, digits and
// underscores. The options follow a test picture input on ffmpeg's command line, so they start
// with the sound input and go on with the output settings.
struct AudioStreamCase {
    const char* name;
    std::vector<std::string> ffmpegOptions;  // none: the project's pal.mpg
};

// gtest finds this by argument-dependent lookup and prints the name in its messages; without it,
// it would fall back on the raw bytes of the object.
void PrintTo(const AudioStreamCase& c, std::ostream* out)
{
    *out << c.name;
}

class AudioTimestampTest : public PlaybackTest, public testing::WithParamInterface<AudioStreamCase> {};

// Every timestamp fed with audio is the own time (as ffprobe reads it) of the
// frame that begins the feed. The player's clock starts at the stream's first
// timestamp and the simulator's first pass leaves them as they are in the file.
TEST_P(AudioTimestampTest, FedWithEachFramesOwnTimestamp)
{
    std::string media = mediaPath("pal.mpg");
    if (!GetParam().ffmpegOptions.empty()) {
        media = dir + "/source.mpg";
        std::vector<std::string> argv = {"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                                         "-threads", "1", "-f", "lavfi", "-i", "testsrc2=size=352x288:rate=25"};
        argv.insert(argv.end(), GetParam().ffmpegOptions.begin(), GetParam().ffmpegOptions.end());
        argv.push_back(media);
        std::string err;
        ASSERT_EQ(runProcess(argv, {}, 300000, nullptr, &err), 0) << err;
    }
    startSimulatorOnFile(media);
    playFor(6);
    FedAudioTimes fed = compareFedAudioTimes(dir, media);
    printf("audio PTS fed against the frame's own: %d timed feeds, %d off, average %.1f ms, largest %.1f ms\n",
           fed.timed, fed.off, fed.averageMs, fed.largestMs);
    EXPECT_EQ(fed.problem, "");
    // Without enough timed feeds, "none off" would also hold for a run that compared nothing.
    EXPECT_GT(fed.timed, 100);
    EXPECT_EQ(fed.off, 0);
}

// The made streams stress the time arithmetic in different ways. At 44100 Hz a frame of 1152
// samples lasts about 2351.02 ticks of the 90 kHz clock, not a whole number. At 48 kHz and 384
// kbit/s a frame is 144 * 384000 / 48000 = 1152 bytes, more than an 800-byte packet holds, so
// frames are split across packets.
INSTANTIATE_TEST_SUITE_P(
    Streams, AudioTimestampTest,
    testing::Values(AudioStreamCase{"pal", {}},
                    AudioStreamCase{"dvd44k128k",
                                    {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "20", "-c:v",
                                     "mpeg2video", "-b:v", "2M", "-g", "15", "-bf", "2", "-c:a", "mp2", "-b:a", "128k",
                                     "-ar", "44100", "-f", "dvd"}},
                    AudioStreamCase{"vob48k384kSmallPackets",
                                    {"-f", "lavfi", "-i", "sine=frequency=523:sample_rate=48000", "-t", "20", "-c:v",
                                     "mpeg2video", "-b:v", "3M", "-c:a", "mp2", "-b:a", "384k", "-packetsize", "800",
                                     "-f", "vob"}}),
    [](const testing::TestParamInfo<AudioStreamCase>& info) { return std::string(info.param.name); });

// A display process that made its queue and then stopped reading: the queue
// is full before the player starts. The genlock request at the switch to
// playing is dropped, playback goes on, and SIGINT still ends the run.
TEST_F(PlaybackTest, DisplayThatStoppedReadingCannotHoldThePlayer)
{
    // Uses the key file that startPlayer hands over in ZENDRO_OSD_KEYFILE. File and project number
    // together make the key, so both must agree with the player's for it to meet this queue.
    displayQueue = msgget(ftok((dir + "/osd.ipc").c_str(), 1), IPC_CREAT | 0666);
    ASSERT_NE(displayQueue, -1);
    msqid_ds info;
    ASSERT_EQ(msgctl(displayQueue, IPC_STAT, &info), 0);
    // Shrinks the queue to the size of one event, so the single filler below fills it completely.
    // msgsnd counts the payload without the leading type field, which is why the same constant
    // serves for both.
    info.msg_qbytes = OSD_EVENT_PAYLOAD;
    ASSERT_EQ(msgctl(displayQueue, IPC_SET, &info), 0);
    OSDQueueMessage filler{};
    filler.m_type = OSD_CLEAR_ALL;
    // IPC_NOWAIT makes a queue that does not take the filler fail the test at once and not block
    // it.
    ASSERT_EQ(msgsnd(displayQueue, &filler, OSD_EVENT_PAYLOAD, IPC_NOWAIT), 0);

    startSimulator("pal.mpg");
    ChildProcess player = playFor(3);
    std::string err = readFile(player.stderrPath);
    EXPECT_NE(err.find("Display queue full in ../common/OSD.cpp:sendEvent(): dropping events (first of type 4)"),
              std::string::npos)
        << err;
    // One line covers the whole run, however many events are dropped after the first.
    EXPECT_EQ(countOf(err, "Display queue full"), 1u) << err;
    EXPECT_GT(atoi(summary()["pictures shown"].c_str()), 25);
}

// Signals while the rings are under load: the simulator sends as fast as the
// player reads, so the input thread keeps meeting the video ring's fill limit
// and the feeders wait on the decoder. Each run still ends at once with its
// signal's code (SIGINT's when both came), the decoder released.
TEST_F(PlaybackTest, SignalsUnderLoadStopAtOnce)
{
    // signals are sent in the order listed, one right after the other. The last case sends SIGTERM
    // first, so its code 31 shows that SIGINT wins even when it comes second.
    struct Case {
        std::vector<int> signals;
        int code;
        const char* flags;
    } cases[] = {
        {{SIGINT}, 31, "sigintSignaled:1 sighupSignaled:0\n"},
        {{SIGTERM}, 32, "sigintSignaled:0 sighupSignaled:0\n"},
        {{SIGTERM, SIGINT}, 31, "sigintSignaled:1 sighupSignaled:0\n"},
    };
    // One simulator serves the three runs, each of which connects to it anew.
    startSimulator("pal.mpg", {"--fast"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The directory is shared by the runs, so a summary left by the previous one would
        // otherwise pass for proof that this one released the decoder.
        remove((dir + "/summary.txt").c_str());
        ChildProcess player = startPlayer({"-v"});
        ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto signalled = std::chrono::steady_clock::now();
        for (int sig : c.signals)
            sendSignal(player, sig);
        // The wait is much longer than STOP_MS on purpose: a slow stop still yields its exit code,
        // and the time check below then reports the delay separately.
        EXPECT_EQ(waitExit(player, EXIT_MS), c.code) << readFile(player.stderrPath);
        auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
        EXPECT_LT(stopMs.count(), STOP_MS);
        std::string out = readFile(player.stdoutPath);
        EXPECT_NE(out.find(c.flags), std::string::npos) << out;
        EXPECT_FALSE(summary().empty()) << "the decoder was not released";
    }
}

TEST_F(PlaybackTest, LowResolutionPicturesReachTheDecoderAsProgressiveFrames)
{
    startSimulator("lowres.mpg");
    playFor(4);
    // The expected stream is the source with the rule applied, so this also shows that nothing but
    // those bits was changed.
    expectVideoFromASequenceHeader("lowres.mpg", markedProgressive);
}

TEST_F(PlaybackTest, BurstyDeliveryRaisesTheTargets)
{
    startSimulator("videoonly.mpg", {"--burst-hold", "300"});
    ChildProcess player = playFor(8);
    std::string out = readFile(player.stdoutPath);

    long jitter = -1;
    double frames = -1, etherDelay = -1;
    int videoLatency = -1, audioLatency = -1;
    // lineStarting gives "" when the line is absent, and sscanf then returns EOF, so a missing
    // line fails here with the full output shown.
    ASSERT_EQ(sscanf(lineStarting(out, "Measured ethernet jitter is ").c_str(), "Measured ethernet jitter is %ldus",
                     &jitter),
              1)
        << out;
    EXPECT_GE(jitter, 200000) << "the 300 ms holds are measured";
    ASSERT_EQ(sscanf(lineStarting(out, "maxEthernetDiff:").c_str(),
                     "maxEthernetDiff:%lf etherDelay:%lf internalJitter:2 maxPTSDTSdiff:2", &frames, &etherDelay),
              2);
    // Jitter is in microseconds and a picture lasts 40000 of them at 25 a second: 280000 us are 7
    // frames.
    EXPECT_NEAR(frames, jitter / 40000.0, 0.001);
    EXPECT_NEAR(etherDelay, frames - 0.3, 0.001);
    ASSERT_EQ(sscanf(lineStarting(out, "Max VIDEO").c_str(), "Max VIDEO latency is: %d frame(s)", &videoLatency), 1);
    ASSERT_EQ(sscanf(lineStarting(out, "Max AUDIO").c_str(), "Max AUDIO latency is: %d frame(s)", &audioLatency), 1);
    // The cast cuts off the fraction, so the added 1.5 rounds and leaves one frame to spare. For
    // 280000 us etherDelay is 6.7, giving int(12.2) = 12 for video and int(10.2) = 10 for audio.
    EXPECT_EQ(videoLatency, int(etherDelay + 2 + 2 + 1.5));
    EXPECT_EQ(audioLatency, int(etherDelay + 2 + 1.5));
    // Follows from the smallest jitter accepted above: 200000 us are 5 frames, etherDelay is 4.7
    // and int(10.2) is 10.
    EXPECT_GE(videoLatency, 10);

    // The decoder holds about the target, and the holds never empty it.
    std::map<std::string, std::string> model = summary();
    double held = atof(model["held latency average"].c_str());
    // The target in frames times 40 ms, give or take four frames.
    EXPECT_NEAR(held, videoLatency * 40.0, 160.0) << readFile(dir + "/summary.txt");
    EXPECT_LE(atoi(model["pictures repeated"].c_str()), 3) << readFile(dir + "/summary.txt");
}

TEST_F(PlaybackTest, ImageInformationOnlyNeverOpensTheDecoder)
{
    startSimulator("pal.mpg");
    ChildProcess player = startPlayer({"-d"});
    EXPECT_EQ(waitExit(player, START_MS), 40);
    std::string out = readFile(player.stdoutPath);
    EXPECT_NE(out.find("disconnectAfterImageInformationDone: 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("RUA DMA info:"), std::string::npos);
    EXPECT_FALSE(fileExists(dir + "/video.m2v")) << "no decoder was opened";
}

TEST_F(PlaybackTest, DecoderThatDoesNotOpenEndsWithTwo)
{
    startSimulator("pal.mpg");
    ChildProcess player = startPlayer({}, {"ZENDRO_DECODER_FAULT=noopen"});
    // The exit code is the thread's result with the sign turned: -2 from the input thread ends the
    // process with 2.
    EXPECT_EQ(waitExit(player, START_MS), 2);
    std::string out = readFile(player.stdoutPath);
    EXPECT_NE(out.find("Input thread returned with -2.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("We are GO!"), std::string::npos);
}

TEST_F(PlaybackTest, DecoderWithAnUnusablePoolEndsWithTwo)
{
    startSimulator("pal.mpg");
    ChildProcess player = startPlayer({}, {"ZENDRO_DECODER_SLOTS=12"});
    EXPECT_EQ(waitExit(player, START_MS), 2);
    EXPECT_NE(readFile(player.stderrPath).find("Unusable DMA pool: 12 slots of 65536 bytes"), std::string::npos);
    // Unlike a device that does not open, this one was opened before it was refused, so its
    // summary must be there.
    EXPECT_TRUE(fileExists(dir + "/summary.txt")) << "the refused device was released";
}

TEST_F(PlaybackTest, DecoderRefusingEveryFeedEndsWithTen)
{
    startSimulator("pal.mpg");
    ChildProcess player = startPlayer({"-v"}, {"ZENDRO_DECODER_FAULT=refuse"});
    // The refusal shows only once feeding begins, after the full startup, so the limit covers both
    // phases.
    EXPECT_EQ(waitExit(player, START_MS + EXIT_MS), 10);
    std::string out = readFile(player.stdoutPath);
    EXPECT_NE(out.find("We are GO!"), std::string::npos);
    EXPECT_NE(out.find("Video thread returned with -10.\n"), std::string::npos) << out;
    EXPECT_EQ(atoi(summary()["video bytes fed"].c_str()), 0);
}

// The stall comes while playing, where reads wait for a batch at most 100 ms
// at a time: the silence is still counted to 5 s, not ended by such a wait.
// 1500000 bytes are about 2.7 s of this stream in real time.
TEST_F(PlaybackTest, SimulatorStallEndsWithTwentyTwo)
{
    startSimulator("pal.mpg", {"--stall-after", "1500000"});
    auto start = std::chrono::steady_clock::now();
    ChildProcess player = startPlayer({"-v"});
    EXPECT_EQ(waitExit(player, START_MS + EXIT_MS), 22);
    // The clock started before the player did, so startup is included. That can only lengthen the
    // time, which is harmless as only a lower bound is checked.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string out = readFile(player.stdoutPath);
    EXPECT_NE(out.find("Input thread returned with -22.\n"), std::string::npos);
    EXPECT_NE(out.find("Receiving in batches of "), std::string::npos) << "the stall came before playing";
    // 2.7 s of stream plus 5 s of silence, less half a second of tolerance: at least 7.2 s.
    EXPECT_GE(seconds, 2.7 + 4.5) << "ended before 5 s of silence";
}

// A supervisor on ZENDRO_SUPERVISOR answering every barrier, noting whether
// the decoder had been released (its summary written) when each arrived.
class Supervisor {
public:
    // The socket is listening before the constructor returns, so a player started afterwards can
    // connect even if the thread has not run yet. Create this object before the player.
    explicit Supervisor(const std::string& path, const std::string& releasedMarker)
    {
        m_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 1);
        // The marker path is captured by copy, because the thread outlives the constructor's
        // reference parameter.
        m_thread = std::thread([this, releasedMarker] { serve(releasedMarker); });
    }

    ~Supervisor()
    {
        // serve still uses the listener until it returns, so the thread is joined before the
        // descriptor is closed.
        m_thread.join();
        close(m_listener);
    }

    // Lines received, each followed by " (released)" when the marker file existed.
    std::vector<std::string> lines()
    {
        // Joining first means that the thread has finished writing m_lines, so no lock is needed.
        // Call this once the player has exited; before that it blocks until the connection closes
        // or goes quiet.
        m_thread.join();
        // An empty thread takes the place of the joined one, because joining a thread twice throws
        // and the destructor, or another call of lines, will join again.
        m_thread = std::thread([] {});
        return m_lines;
    }

private:
    void serve(const std::string& releasedMarker)
    {
        pollfd waiting = {m_listener, POLLIN, 0};
        // Without this limit, a player that never connects would leave accept, and with it every
        // join, waiting for ever.
        if (poll(&waiting, 1, START_MS) != 1)
            return;
        int fd = accept(m_listener, nullptr, nullptr);
        std::string line;
        for (;;) {
            pollfd reading = {fd, POLLIN, 0};
            char c;
            // Ends the loop after a minute without data or when the player closes its end, where
            // read returns 0. Reading byte by byte keeps the splitting into lines simple.
            if (poll(&reading, 1, 60000) != 1 || read(fd, &c, 1) != 1)
                break;
            if (c != '\n') {
                line += c;
                continue;
            }
            // The marker is looked up before the answer goes out, so the note describes the moment
            // when the barrier arrived and not what the player did after being let through.
            m_lines.push_back(line + (fileExists(releasedMarker) ? " (released)" : ""));
            line.clear();
            if (write(fd, "go\n", 3) != 3)
                break;
        }
        close(fd);
    }

    int m_listener;
    std::thread m_thread;
    std::vector<std::string> m_lines;
};

TEST_F(PlaybackTest, HangUpReleasesTheDecoderBeforeTheSwitchedBarrier)
{
    startSimulator("pal.mpg");
    Supervisor supervisor(dir + "/supervisor", dir + "/summary.txt");
    ChildProcess player = startPlayer({"-v"}, {"ZENDRO_SUPERVISOR=" + dir + "/supervisor"});
    ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS));
    sleep(2);
    sendSignal(player, SIGHUP);
    EXPECT_EQ(waitExit(player, EXIT_MS), 50) << readFile(player.stderrPath);
    // SWITCHED arrives twice: once at the start, while no summary exists, and once after the
    // hang-up, when it must. The player has exited by now, so its end of the connection is closed
    // and the list is complete.
    EXPECT_EQ(supervisor.lines(), std::vector<std::string>({"barrier 0 LAUNCHED", "barrier 1 SWITCHED",
                                                            "barrier 1 SWITCHED (released)"}));
    EXPECT_NE(readFile(player.stdoutPath).find("sigintSignaled:0 sighupSignaled:1\n"), std::string::npos);
}

}  // namespace
