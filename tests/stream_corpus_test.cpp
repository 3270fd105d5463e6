// Every valid stream plays: the real zendro plays each clip of the corpus
// (ffmpeg-made, scripts/make-corpus.sh) from the encoder simulator in real
// time into the stand-in decoder; a subset goes through rtp-sender into
// quillet; synthetic streams cover what ffmpeg does not write; chunked bodies
// come from the simulator and from ffmpeg's own HTTP server. The decoder's dump
// shows the fed video equal to the source's elementary stream from the sync
// point and the fed audio made of the source's frames.
#include <gtest/gtest.h>
#include <ftw.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FedStreams.h"
#include "MediaTools.h"
#include "PrivateNetwork.h"
#include "Process.h"
#include "StreamBuilder.h"

namespace {

// Runs a player process against a stream source, then compares the dump the player leaves in the
// test's folder with the streams that were sent. StreamPlayTest holds what a run shares: the
// folder, the port and the two child processes. Over HTTP the source starts first, because the
// player's command line needs its port; over multicast the player joins first and the sender
// follows. Most tests then interrupt the player once it has played a while and read the dump after
// its exit, while the end-of-stream and malformed-body tests wait for it to stop by itself.
// TearDown ends leftover children and deletes their folders.
const int START_MS = 90000;  // connection, analysis of one GOP (12 s for GOP 300), sync, prebuffering
const int EXIT_MS = 20000;
const int PLAY_SECONDS = 3;

int removeEntry(const char* path, const struct stat*, int, FTW*)
{
    // A result other than 0 stops the nftw walk, so one entry that can't be removed leaves the
    // rest of the tree in place.
    return remove(path);
}

void removeTree(const std::string& dir)
{
    // FTW_DEPTH visits a folder after its contents, since remove() deletes only empty folders.
    // FTW_PHYS keeps the walk from following symbolic links out of the tree.
    nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// The folder of a child's captured output.
void removeChildFolder(const ChildProcess& child)
{
    // An empty path means that the child was not started or has been reset, so there is no folder
    // to delete. Otherwise the whole folder around the captured output goes, so read the logs
    // before calling this.
    if (!child.stdoutPath.empty())
        removeTree(child.stdoutPath.substr(0, child.stdoutPath.rfind('/')));
}

// One run of the player against a source, with the decoder's dump in a folder of its own.
class StreamPlayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir("corpus");
        writeFile(dir + "/params", "");
    }

    void TearDown() override
    {
        // The logs must be printed first: the loop below deletes the folders they lie in.
        if (HasFailure() && !player.stdoutPath.empty())
            fprintf(stderr, "--- player standard output\n%s--- player standard error\n%s",
                    readFile(player.stdoutPath).c_str(), readFile(player.stderrPath).c_str());
        for (ChildProcess* child : {&player, &source}) {
            // A wait of 0 ms only asks whether the child has ended; -1 means it still runs. A test
            // that failed half-way leaves its children like that, and they have to be gone before
            // the folder the player writes to is removed.
            if (child->pid > 0 && waitExit(*child, 0) == -1) {
                sendSignal(*child, SIGKILL);
                waitExit(*child, 5000);
            }
            removeChildFolder(*child);
        }
        removeTree(dir);
    }

    std::vector<std::string> playerEnvironment()
    {
        // Every path lies in the test's own folder, so runs share no files and TearDown removes
        // them all at once.
        return {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                "ZENDRO_OSD_KEYFILE=" + dir + "/no-display", "ZENDRO_PARAMS=" + dir + "/params"};
    }

    void startSimulator(const std::string& file, const std::vector<std::string>& options = {})
    {
        // Port 0 lets the system pick a free port, so tests running side by side don't collide.
        // The number chosen is read back from the simulator's output.
        std::vector<std::string> argv = {buildPath("encoder-sim"), "--port", "0"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(file);
        source = startProcess(argv);
        ASSERT_TRUE(waitForText(source.stdoutPath, "listening on 127.0.0.1:", 10000));
        std::string out = readFile(source.stdoutPath);
        port = out.substr(out.find("127.0.0.1:") + 10);
        port = port.substr(0, port.find('\n'));
    }

    void startZendro()
    {
        // Needs port to be set, by startSimulator or by the test itself.
        player = startProcess({buildPath("zendro"), "-v", "-r", "3000", "-P", port, "127.0.0.1"}, playerEnvironment());
    }

    // Plays until playback has run for PLAY_SECONDS, then SIGINT: exit 31.
    void playUntilInterrupted()
    {
        // The play time counts from this message, not from the process start, so a slow analysis
        // of a long GOP doesn't shorten it.
        ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
        sleep(PLAY_SECONDS);
        sendSignal(player, SIGINT);
        // A player that reached the end of its stream exits with 14 instead, so 31 also shows that
        // the stream lasted until the signal.
        EXPECT_EQ(waitExit(player, EXIT_MS), 31);
    }

    void expectFedStreams(const std::string& videoSource, const std::string& audioSource, size_t keptLength = 0)
    {
        // Call this only after the player has exited, when the dump files are complete. An empty
        // audioSource skips the audio comparison.
        expectVideoFromTheSyncPoint(videoSource, readFile(dir + "/video.m2v"), keptLength);
        if (!audioSource.empty())
            expectAudioFrames(audioSource, readFile(dir + "/audio.mp2"), readFile(player.stdoutPath));
    }

    std::string dir;
    std::string port;
    ChildProcess player;
    ChildProcess source;
};

// --- The corpus, from the encoder simulator.

class CorpusTest : public StreamPlayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CorpusTest, PlaysWithTheSourceStreamsFed)
{
    std::string media = mediaPath(std::string("corpus/") + GetParam() + ".mpg");
    ASSERT_FALSE(readFile(media).empty()) << "corpus missing: make media";
    startSimulator(media);
    startZendro();
    playUntilInterrupted();
    expectFedStreams(extractElementaryStream(media, "v"), extractElementaryStream(media, "a:0"));
    std::string out = readFile(player.stdoutPath);
    // The dump can match although the player complained about a GOP, so its output is searched as
    // well.
    EXPECT_EQ(out.find("GOP checksum failed"), std::string::npos);
}

// Base names of files in the media folder's corpus/. A name added here becomes a test of its own
// and needs its .mpg there.
const char* const CORPUS[] = {
    "bf0-32khz",      "bf1-44khz",    "bf3-mono-32k",   "closed-gop-384k", "intra-only",
    "gop300",         "small-b",      "mpeg1-video",    "interlaced-tff",  "interlaced-bff-2997",
    "size-544x576",   "size-704x576", "film-23976",     "dvd-with-ac3",
};

std::string clipName(const testing::TestParamInfo<const char*>& info)
{
    // GoogleTest allows only letters, digits and underscores in these names: "bf0-32khz" becomes
    // "bf0_32khz". Two clips must not differ only in '-' against '_', or their test names would
    // clash.
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(CORPUS), clipName);

// --- A subset through rtp-sender into quillet, in a private network namespace.

class CorpusMulticastTest : public CorpusTest {};

TEST_P(CorpusMulticastTest, PlaysWithTheSourceStreamsFed)
{
    std::string reason;
    // Entered before the processes start, because children inherit the network namespace. The
    // fixed groups and ports below rely on it.
    if (!enterPrivateNetwork(&reason))
        GTEST_SKIP() << "no private network namespace: " << reason;
    std::string media = mediaPath(std::string("corpus/") + GetParam() + ".mpg");
    ASSERT_FALSE(readFile(media).empty()) << "corpus missing: make media";
    player = startProcess({buildPath("quillet"), "-v", "239.1.1.1", "5000", "239.1.1.2", "5002"}, playerEnvironment());
    // The sender waits for the join: datagrams sent to a group nobody has joined are lost, and the
    // player would miss the beginning.
    ASSERT_TRUE(waitGroupJoined("239.1.1.1", true, 20000)) << readFile(player.stdoutPath);
    source = startProcess({buildPath("rtp-sender"), media, "239.1.1.1", "5000", "239.1.1.2", "5002"});
    playUntilInterrupted();
    expectFedStreams(extractElementaryStream(media, "v"), extractElementaryStream(media, "a:0"));
}

// CorpusMulticastTest takes only the fixture from CorpusTest. The TEST_P of the base suite is not
// run again for these clips.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusMulticastTest,
                         testing::Values("small-b", "bf3-mono-32k", "interlaced-bff-2997", "mpeg1-video"), clipName);

// --- Synthetic streams, for what ffmpeg does not write.

struct SyntheticStream {
    // Used unchanged as the test's name, so letters, digits and underscores only.
    const char* name;
    int gopLength;             // a multiple of 3: I or P, then two B pictures
    int frames;
    bool fieldPictures;        // two picture headers per frame
    bool sequenceHeaderOnce;   // only in front of the first GOP
    int audioLayerField;       // 3 Layer I, 2 Layer II
};

struct SyntheticFiles {
    // The multiplexed file the simulator sends; video and audio below hold the same payload bytes
    // without packets, as the expected result.
    Bytes programStream;
    Bytes video;
    Bytes audio;
    size_t keptLength;  // sequence header and its extension
};

// 720x576 at 25 frames per second: each frame one video packet with PTS and
// DTS after a pack header, the audio frames due by then in one audio packet.
SyntheticFiles buildSynthetic(const SyntheticStream& spec)
{
    SyntheticFiles files;
    // Times are in 90 kHz ticks: the stream starts at 1 s, and a frame lasts 90000 / 25 = 3600.
    const int64_t START = 90000, FRAME = 3600;
    AudioFields audioFields;
    audioFields.layerField = spec.audioLayerField;
    audioFields.bitRateIndex = spec.audioLayerField == 3 ? 6 : 10;  // 192 kbit/s either way
    const int64_t audioTicks = (spec.audioLayerField == 3 ? 384 : 1152) * 90000 / 48000;
    int64_t audioTime = 0;
    int audioCount = 0;
    Bytes sequence = concat({sequenceHeader(), sequenceExtension()});
    files.keptLength = sequence.size();
    for (int frame = 0; frame < spec.frames; ++frame) {
        int gop = frame / spec.gopLength, position = frame % spec.gopLength;
        int temporalReference = position % 3 == 0 ? std::min(position + 2, spec.gopLength - 1) : position - 1;
        int type = position == 0 ? 1 : position % 3 == 0 ? 2 : 3;
        Bytes payload;
        if (position == 0 && (gop == 0 || !spec.sequenceHeaderOnce))
            append(payload, sequence);
        if (position == 0)
            append(payload, gopHeader());
        for (int field = 0; field < (spec.fieldPictures ? 2 : 1); ++field) {
            append(payload, pictureHeader(temporalReference, type == 1 && field == 1 ? 2 : type));
            // Picture structure: 1 and 2 for the two fields of a frame, 3 for a whole frame
            // picture.
            append(payload, pictureCodingExtension(spec.fieldPictures ? 1 + field : 3));
            // The number passed differs for every slice of the stream: frame 0, field 1, row 4
            // gives 8, and frame 1, field 0, row 1 gives 9.
            for (int row = 1; row <= 4; ++row)
                append(payload, slice(row, sliceContent(300, uint32_t(frame * 8 + field * 4 + row))));
        }
        append(files.video, payload);
        int64_t dts = START + frame * FRAME;
        // The extra frame keeps the PTS from falling before the DTS. Frame 0 has DTS 90000 and PTS
        // 90000 + 3 * 3600 = 100800; frame 1, a B picture, has 93600 for both.
        int64_t pts = START + (gop * spec.gopLength + temporalReference + 1) * FRAME;
        // The pack's clock runs 18000 ticks, 200 ms, ahead of the decoding time. START is larger
        // than that, so the first value stays positive.
        append(files.programStream, packHeader(uint64_t(dts - 18000)));
        PesOptions options;
        options.pts = pts;
        options.dts = dts;
        append(files.programStream, pesPacket(0xE0, payload, options));
        Bytes audio;
        // Taken before the loop advances audioTime, as a packet's PTS belongs to its first audio
        // frame.
        int64_t audioPts = START + audioTime;
        for (; audioTime < (frame + 1) * FRAME; audioTime += audioTicks)
            append(audio, audioFrame(audioFields, 0, (unsigned char)(1 + audioCount++ % 200)));
        append(files.audio, audio);
        append(files.programStream, pesPacket(0xC0, audio, audioPts));
    }
    append(files.programStream, programEnd());
    return files;
}

class SyntheticStreamTest : public StreamPlayTest, public ::testing::WithParamInterface<SyntheticStream> {};

TEST_P(SyntheticStreamTest, PlaysWithTheSourceStreamsFed)
{
    const SyntheticStream& spec = GetParam();
    SyntheticFiles files = buildSynthetic(spec);
    std::string file = dir + "/stream.mpg";
    writeFile(file, std::string(files.programStream.begin(), files.programStream.end()));
    startSimulator(file);
    startZendro();
    playUntilInterrupted();
    std::string video(files.video.begin(), files.video.end()), audio(files.audio.begin(), files.audio.end());
    // The length is passed only where the sequence header is not repeated; the other streams carry
    // it in each GOP.
    expectFedStreams(video, audio, spec.sequenceHeaderOnce ? files.keptLength : 0);
    std::string out = readFile(player.stdoutPath);
    EXPECT_EQ(out.find("GOP checksum failed"), std::string::npos) << out;
    // Field pictures put two picture headers under one PTS, which the player must accept without
    // this message.
    EXPECT_EQ(out.find("Two picture headers at the same timestamp"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Synthetic, SyntheticStreamTest,
    testing::Values(SyntheticStream{"fields_once_layer1", 12, 1500, true, true, 3},
                    SyntheticStream{"frames_once", 12, 1500, false, true, 2},
                    SyntheticStream{"gop300_stamped", 300, 1000, false, false, 2}),
    [](const testing::TestParamInfo<SyntheticStream>& info) { return std::string(info.param.name); });

// --- Chunked and length-framed bodies.

class ChunkedBodyTest : public StreamPlayTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ChunkedBodyTest, PlaysByteExact)
{
    std::string media = mediaPath("corpus/mpeg1-video.mpg");
    ASSERT_FALSE(readFile(media).empty()) << "corpus missing: make media";
    // The parameter is the simulator's option list, so each instance differs only in how the body
    // is cut into chunks.
    startSimulator(media, GetParam());
    startZendro();
    playUntilInterrupted();
    expectFedStreams(extractElementaryStream(media, "v"), extractElementaryStream(media, "a:0"));
}

// With chunks of 1 byte every start code is split, and with 7 the cuts drift through the stream.
// The extensions after ';' are not body bytes and must not reach the dump.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkedBodyTest,
                         testing::Values(std::vector<std::string>{"--chunked", "1"},
                                         std::vector<std::string>{"--chunked", "7"},
                                         std::vector<std::string>{"--chunked", "1000", "--chunk-extension", ";a=b"},
                                         std::vector<std::string>{"--chunked", "4096", "--chunk-extension",
                                                                  " ; name=\"quoted value\""}));

TEST_F(StreamPlayTest, ChunkedBodyEndsAfterItsLastChunkAndTrailers)
{
    std::string media = mediaPath("corpus/small-b.mpg");
    startSimulator(media, {"--once", "--chunked", "4096", "--chunk-extension", ";x=1", "--trailer", "X-Sum: 0",
                           "--trailer", "X-More: yes"});
    startZendro();
    ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
    // No signal is sent: the player has to find the end itself. The 30 s count from the start of
    // playback, so the rest of the clip must play out within them.
    EXPECT_EQ(waitExit(player, 30000), 14);
    EXPECT_NE(readFile(player.stderrPath).find("EOF."), std::string::npos);
    expectVideoFromTheSyncPoint(extractElementaryStream(media, "v"), readFile(dir + "/video.m2v"));
}

TEST_F(StreamPlayTest, MalformedChunkSizesEndWithFourteenAndAMessage)
{
    // Not hexadecimal, signed, too large for 64 bits (20 digits are 80 bits), and overlong. The
    // last one's size, hexadecimal 800, equals the real 2048, so only the line's length can be
    // refused.
    const std::string lines[] = {"zz", "-10", "FFFFFFFFFFFFFFFFFFFF", "800;" + std::string(1100, 'e')};
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 30));
        startSimulator(mediaPath("corpus/small-b.mpg"), {"--chunked", "2048", "--chunk-size-line", line});
        startZendro();
        EXPECT_EQ(waitExit(player, 30000), 14);
        std::string err = readFile(player.stderrPath);
        EXPECT_NE(err.find("> Malformed chunked body: "), std::string::npos) << err;
        sendSignal(source, SIGTERM);
        waitExit(source, 10000);
        removeChildFolder(source);
        removeChildFolder(player);
        // TearDown knows only the current pair, so each round cleans up after itself and clears
        // both. A failure's log is therefore added to the message above, not left to TearDown.
        source = player = ChildProcess();
    }
}

TEST_F(StreamPlayTest, ContentLengthEndsTheStream)
{
    startSimulator(mediaPath("corpus/small-b.mpg"), {"--content-length", "300000"});
    startZendro();
    EXPECT_EQ(waitExit(player, 30000), 14);
    // This ending is reported on standard output, while the chunked body's "EOF." is looked for on
    // standard error.
    EXPECT_NE(readFile(player.stdoutPath).find("End of the HTTP body"), std::string::npos);
}

// --- ffmpeg's own HTTP server as the encoder: it answers with a chunked body.

bool tcpListening(const std::string& port)
{
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X ", atoi(port.c_str()));
    std::istringstream lines(readFile("/proc/net/tcp"));
    for (std::string line; std::getline(lines, line);) {
        if (line.find(std::string("0100007F") + hex) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(StreamPlayTest, FfmpegHttpServerPlays)
{
    std::string media = mediaPath("corpus/small-b.mpg");
    // Without the simulator nothing reports a port, so a closed one is chosen up front for both
    // processes.
    port = std::to_string(closedLoopbackPort());
    // "-c copy" keeps the coded pictures unchanged, so the dump can be compared with the clip.
    // "-re" sends in real time, and "-stream_loop 3" plays the clip four times over.
    source = startProcess({findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                           "-stream_loop", "3", "-i", media, "-c", "copy", "-f", "vob", "-content_type", "video/mpeg",
                           "-listen", "1", "http://127.0.0.1:" + port + "/kiro-cgi/mpeg2/video.cgi"});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!tcpListening(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop ends on success or after 20 s; this tells which.
    ASSERT_TRUE(tcpListening(port));
    startZendro();
    playUntilInterrupted();
    expectVideoFromTheSyncPoint(extractElementaryStream(media, "v"), readFile(dir + "/video.m2v"));
}

}  // namespace
