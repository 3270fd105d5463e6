// Transport streams from peers nobody here wrote, inside a private network
// namespace: nginx serving a .ts recording as video/mp2t at a path of its
// own, ffmpeg's HTTP server, ffmpeg's and GStreamer's muxers to UDP
// multicast (TTL 0), bare and in RTP. Each plays with sound, the video fed equal to the
// source's from the sync point on. Then the faults, as recordings served by
// nginx: lost packets, garbage between packets, a PMT that moves the
// streams, a PCR discontinuity, an H.264 program. The transport streams are
// made from the test media by ffmpeg at test time, into the test's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FedStreams.h"
#include "MediaTools.h"
#include "PlayerRun.h"
#include "PrivateNetwork.h"
#include "Process.h"
#include "StreamBuilder.h"
#include "WebServer.h"

namespace {

const int START_MS = 30000;
const int EXIT_MS = 60000;
const int PLAY_SECONDS = 6;
const char GROUP[] = "239.3.6.1";
const char PORT[] = "5000";
const int VIDEO_PID = 0x100;
const int AUDIO_PID = 0x101;
const int PMT_PID = 0x1000;

Bytes readBytes(const std::string& path)
{
    std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

void writeBytes(const std::string& path, const Bytes& bytes)
{
    writeFile(path, std::string(bytes.begin(), bytes.end()));
}

// ffmpeg's transport stream of a file, streams copied, with output options.
std::string makeTransportStream(const std::string& input, const std::string& output,
                                const std::vector<std::string>& options = {})
{
    std::vector<std::string> argv = {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), {"-i", input, "-c", "copy"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-f", "mpegts", output});
    std::string err;
    EXPECT_EQ(runProcess(argv, {}, 120000, nullptr, &err), 0) << err;
    return output;
}

int pidOf(const Bytes& stream, size_t index)
{
    return (stream[index * 188 + 1] & 0x1F) << 8 | stream[index * 188 + 2];
}

class TsPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        enterPrivateNetworkWithMedia();
        dir = makeTempDir("ts-peer");
        writeFile(dir + "/params", "");
    }

    void TearDown() override
    {
        if (HasFailure() && !player.stdoutPath.empty())
            fprintf(stderr, "--- player standard output\n%s--- player standard error\n%s",
                    readFile(player.stdoutPath).substr(0, 20000).c_str(), readFile(player.stderrPath).c_str());
        for (ChildProcess* child : {&player, &sender}) {
            if (child->pid > 0 && isRunning(*child)) {
                sendSignal(*child, SIGKILL);
                waitExit(*child, 5000);
            }
        }
    }

    void startPlayer(const std::string& program, const std::string& url)
    {
        player = startProcess({buildPath(program), "-v", "-r", "2000", url},
                              {"ZENDRO_DECODER_DUMP=" + dir, "ZENDRO_STATUS_DIR=" + dir + "/status",
                               "ZENDRO_OSD_KEYFILE=" + dir + "/no-display", "ZENDRO_PARAMS=" + dir + "/params"});
    }

    // Plays for PLAY_SECONDS once playing, then SIGINT: 31.
    void playUntilInterrupted()
    {
        ASSERT_TRUE(waitForText(player.stdoutPath, "We are GO!", START_MS)) << readFile(player.stdoutPath);
        sleep(PLAY_SECONDS);
        sendSignal(player, SIGINT);
        EXPECT_EQ(waitExit(player, EXIT_MS), 31);
    }

    // The video fed is the source's from the sync point on, the audio whole
    // source frames in order, some of them played.
    void expectSourceStreamsFed(const std::string& source)
    {
        expectVideoFromTheSyncPoint(extractElementaryStream(source, "v"), readFile(dir + "/video.m2v"));
        expectAudioFrames(extractElementaryStream(source, "a:0"), readFile(dir + "/audio.mp2"),
                          readFile(player.stdoutPath));
        EXPECT_GT(summaryFigure(readFile(dir + "/summary.txt"), "audio frames played"), 100);
    }

    std::string status(const std::string& key) { return readFile(dir + "/status/0/" + key); }

    // A recording served by nginx as video/mp2t at a path of its own, played
    // from its URL to the end: the exit code.
    int playRecording(const std::string& file)
    {
        WebServer nginx("nginx", "ts-nginx", file, "/recordings/stream.ts");
        if (!nginx.start(nginxConfiguration(nginx, "video/mp2t ts;"), {"-c", "{}", "-p", nginx.dir})) {
            ADD_FAILURE() << nginx.errors();
            return -1;
        }
        startPlayer("zendro", "http://127.0.0.1:" + std::to_string(nginx.port) + "/recordings/stream.ts");
        int code = waitExit(player, EXIT_MS + START_MS);
        accessLog = readFile(nginx.dir + "/logs/access.log");
        return code;
    }

    struct MulticastPeer {
        std::string url;  // quillet's argument
        std::vector<std::string> argv;
    };

    // GStreamer's transport-stream muxer over the file's streams, into `sink`
    // (elements after "!"), paced by its clock.
    std::vector<std::string> gstreamerMux(const std::string& media, const std::vector<std::string>& sink)
    {
        std::vector<std::string> argv = {findProgram("gst-launch-1.0"), "-q", "filesrc", "location=" + media, "!",
                                         "mpegpsdemux", "name=d", "d.", "!", "queue", "!", "mpegvideoparse", "!",
                                         "mpegtsmux", "name=m", "alignment=7", "!"};
        argv.insert(argv.end(), sink.begin(), sink.end());
        argv.insert(argv.end(), {"d.", "!", "queue", "!", "mpegaudioparse", "!", "m."});
        return argv;
    }

    // Each peer sends pal.mpg to the group, quillet plays it until SIGINT
    // (31): told once what the group carries, nothing lost or dropped,
    // video and audio fed as the source's, the five status values.
    void playFromMulticastPeers(const std::vector<MulticastPeer>& peers, const std::string& carriage)
    {
        for (const MulticastPeer& peer : peers) {
            SCOPED_TRACE(peer.argv[0] + " into " + peer.url);
            ASSERT_FALSE(peer.argv[0].empty()) << "peer missing";
            TearDown();
            dir = makeTempDir("ts-udp");
            writeFile(dir + "/params", "");
            startPlayer("quillet", peer.url);
            ASSERT_TRUE(waitGroupJoined(GROUP, true, 10000));
            sender = startProcess(peer.argv);
            playUntilInterrupted();
            EXPECT_NE(out().find(carriage), std::string::npos) << out();
            EXPECT_EQ(out().find("The video group carries", out().find(carriage) + 1), std::string::npos);
            EXPECT_EQ(err().find("packet lost"), std::string::npos) << err();
            EXPECT_NE(out().find("Datagrams at the end: RTPV(dup:0 late:0 gaps:0 lost:0 other:0)"), std::string::npos);
            expectSourceStreamsFed(mediaPath("pal.mpg"));
            EXPECT_EQ(status("Resolution"), "720x576");
            EXPECT_EQ(status("Audio"), "yes");
            EXPECT_NE(status("AudioFormat"), "");
            EXPECT_GT(atoi(status("BitRate").c_str()), 1000) << status("BitRate");
            EXPECT_GT(atoi(status("FrameRate").c_str()), 0) << status("FrameRate");
        }
    }

    std::string out() { return readFile(player.stdoutPath); }
    std::string err() { return readFile(player.stderrPath); }

    std::string dir;
    std::string accessLog;
    ChildProcess player;
    ChildProcess sender;
};

// Played to its end: every picture from the one it starts at shown, the
// last ones too.
TEST_F(TsPeerTest, NginxRecordingAtItsOwnPathPlaysEveryPictureToItsEnd)
{
    std::string ts = makeTransportStream(mediaPath("pal.mpg"), dir + "/pal.ts");
    ASSERT_EQ(playRecording(ts), 14) << out() << err();
    EXPECT_NE(accessLog.find("\"GET /recordings/stream.ts HTTP/1.1\" 200"), std::string::npos) << accessLog;
    EXPECT_NE(out().find("Played out in "), std::string::npos);
    std::vector<int64_t> source = pictureDisplayTimes(ts);
    std::set<int64_t> ordered(source.begin(), source.end());
    ASSERT_EQ(ordered.size(), source.size()) << "two pictures at one time";
    ASSERT_EQ(source.size(), sourcePictureTimestamps(ts).size());
    std::map<int64_t, std::string> shown = displayedPictures(dir + "/shown.log");
    ASSERT_FALSE(shown.empty());
    int64_t first = shown.begin()->first;
    EXPECT_LE(size_t(std::distance(ordered.begin(), ordered.find(first))), 24u) << "more than two GOPs missed";
    size_t missing = 0, dropped = 0;
    for (auto at = ordered.find(first); at != ordered.end(); ++at) {
        auto found = shown.find(*at);
        missing += found == shown.end();
        dropped += found != shown.end() && found->second == "drop";
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(dropped, 0u);
    expectSourceStreamsFed(ts);
}

// ffmpeg's HTTP server at a path of its own, the body announced as
// video/mpeg: its sync bytes tell it is a transport stream.
TEST_F(TsPeerTest, FfmpegHttpServerAtAPathOfItsOwn)
{
    uint16_t port = closedLoopbackPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/live/stream.ts?camera=1";
    sender = startProcess({findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i",
                           mediaPath("pal.mpg"), "-c", "copy", "-f", "mpegts", "-content_type", "video/mpeg", "-listen",
                           "1", url});
    ASSERT_TRUE(waitListening(port, 20000)) << readFile(sender.stderrPath);
    startPlayer("zendro", url);
    playUntilInterrupted();
    EXPECT_NE(out().find("GET /live/stream.ts?camera=1 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(out().find("The body is an MPEG-2 transport stream\n"), std::string::npos);
    expectSourceStreamsFed(mediaPath("pal.mpg"));
}

// Transport streams over UDP multicast, seven packets to a datagram, into
// quillet's one URL argument: video and audio from the one group.
TEST_F(TsPeerTest, FfmpegAndGStreamerOverUdpMulticast)
{
    std::string media = mediaPath("pal.mpg");
    std::string target = std::string(GROUP) + ":" + PORT;
    playFromMulticastPeers({
        {"udp://@" + target,
         {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", media, "-c", "copy",
          "-f", "mpegts", "udp://" + target + "?ttl=0&pkt_size=1316"}},
        {"rtp://@" + target,
         gstreamerMux(media, {"udpsink", std::string("host=") + GROUP, std::string("port=") + PORT, "ttl-mc=0",
                              "auto-multicast=true"})},
    }, "The video group carries an MPEG-2 transport stream\n");
}

// A transport stream in RTP (payload type 33) from ffmpeg's and GStreamer's
// payloaders: through the sender check and the reorder stage, the RTP
// timestamp (a transmission clock) left aside for the stream's own PCR.
TEST_F(TsPeerTest, FfmpegAndGStreamerTransportStreamInRtp)
{
    std::string media = mediaPath("pal.mpg");
    std::string target = std::string(GROUP) + ":" + PORT;
    playFromMulticastPeers({
        {"rtp://@" + target,
         {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", media, "-c", "copy",
          "-f", "rtp_mpegts", "rtp://" + target + "?ttl=0"}},
        {"udp://@" + target,
         gstreamerMux(media, {"rtpmp2tpay", "!", "udpsink", std::string("host=") + GROUP, std::string("port=") + PORT,
                              "ttl-mc=0", "auto-multicast=true"})},
    }, "The video group carries an MPEG-2 transport stream in RTP\n");
}

// A transport stream in RTP from rtp-sender, at the pace of its PCR, through
// network faults: datagrams reordered and sent twice are mended by the
// reorder stage (the streams fed as the source's, nothing reported lost);
// a lost datagram is reported once by its sequence number, and the
// continuity counters tell what each stream lost in it.
TEST_F(TsPeerTest, TransportStreamInRtpThroughNetworkFaults)
{
    std::string ts = makeTransportStream(mediaPath("pal.mpg"), dir + "/pal.ts");
    struct Fault {
        std::vector<std::string> options;
        bool lossy;
    };
    // Sequence numbers from 1000 on, so that the reorder stage's loss lines
    // tell themselves from the continuity counters' (0 to 15).
    const Fault faults[] = {{{"--reorder", "7", "--duplicate", "11"}, false},
                            {{"--loss-every", "300", "--seq-start", "1000"}, true}};
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.options[0]);
        TearDown();
        dir = makeTempDir("ts-rtp-faults");
        writeFile(dir + "/params", "");
        startPlayer("quillet", std::string("rtp://@") + GROUP + ":" + PORT);
        ASSERT_TRUE(waitGroupJoined(GROUP, true, 10000));
        std::vector<std::string> argv = {buildPath("rtp-sender")};
        argv.insert(argv.end(), fault.options.begin(), fault.options.end());
        argv.insert(argv.end(), {ts, GROUP, PORT});
        sender = startProcess(argv);
        playUntilInterrupted();
        size_t end = out().find("Datagrams at the end: ");
        ASSERT_NE(end, std::string::npos) << out();
        std::string figures = out().substr(end);
        EXPECT_NE(out().find("The video group carries an MPEG-2 transport stream in RTP\n"), std::string::npos);
        if (!fault.lossy) {
            EXPECT_EQ(err().find("packet lost"), std::string::npos) << err();
            EXPECT_EQ(figures.find("RTPV(dup:0 "), std::string::npos) << figures;
            EXPECT_NE(figures.find(" late:0 gaps:0 lost:0 other:0)"), std::string::npos) << figures;
            expectSourceStreamsFed(ts);
            continue;
        }
        std::string errors = err();
        int gaps = atoi(figures.c_str() + figures.find("gaps:") + 5);
        EXPECT_GT(gaps, 5) << figures;
        EXPECT_NE(figures.find("gaps:" + std::to_string(gaps) + " lost:" + std::to_string(gaps)), std::string::npos)
            << figures;
        int reported = 0, continuity = 0;
        for (size_t at = errors.find("packet lost! Got"); at != std::string::npos;
             at = errors.find("packet lost! Got", at + 1)) {
            reported++;
            continuity += atoi(errors.c_str() + at + 17) < 16;
        }
        EXPECT_EQ(reported - continuity, gaps) << "each gap reported once\n" << errors;
        EXPECT_GE(continuity, gaps) << "each lost datagram held video or audio packets\n" << errors;
        EXPECT_GT(summaryFigure(readFile(dir + "/summary.txt"), "audio frames played"), 100);
    }
}

// --- The stream corpus as transport streams (ffmpeg -c copy -f mpegts),
// each a recording played to its end: fed as its program-stream form is.

class TsCorpusTest : public TsPeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TsCorpusTest, PlaysAsItsProgramStreamFormDoes)
{
    std::string media = mediaPath(std::string("corpus/") + GetParam() + ".mpg");
    ASSERT_FALSE(readFile(media).empty()) << "corpus missing: make media";
    EXPECT_EQ(playRecording(makeTransportStream(media, dir + "/clip.ts")), 14) << out() << err();
    EXPECT_NE(out().find("Played out in "), std::string::npos);
    EXPECT_EQ(err().find("packet lost"), std::string::npos) << err();
    expectVideoFromTheSyncPoint(extractElementaryStream(media, "v"), readFile(dir + "/video.m2v"));
    expectAudioFrames(extractElementaryStream(media, "a:0"), readFile(dir + "/audio.mp2"), out());
}

INSTANTIATE_TEST_SUITE_P(Corpus, TsCorpusTest,
                         testing::Values("bf0-32khz", "bf1-44khz", "bf3-mono-32k", "closed-gop-384k", "intra-only",
                                         "gop300", "small-b", "mpeg1-video", "interlaced-tff", "interlaced-bff-2997",
                                         "size-544x576", "size-704x576", "film-23976", "dvd-with-ac3"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 name += isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

// --- Faults, in a 6 s recording (its pictures' last GOP cut with it).

class TsFaultTest : public TsPeerTest {
protected:
    void SetUp() override
    {
        TsPeerTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        clip = makeTransportStream(mediaPath("pal.mpg"), dir + "/clip.ts", {"-t", "6"});
        stream = readBytes(clip);
        ASSERT_GT(stream.size(), 188u * 1000);
    }

    std::string clip;
    Bytes stream;
};

// A packet lost in every 500: each loss reported, the video going on from
// the next start code, the audio from the next PES packet; the recording
// plays to its end.
TEST_F(TsFaultTest, ContinuityLossIsReportedAndPlaysOn)
{
    Bytes lossy;
    size_t lost = 0;
    for (size_t i = 0; i * 188 < stream.size(); ++i) {
        if (i % 500 == 499 && (pidOf(stream, i) == VIDEO_PID || pidOf(stream, i) == AUDIO_PID)) {
            ++lost;
            continue;
        }
        append(lossy, tsPacketAt(stream, i));
    }
    ASSERT_GT(lost, 2u);
    writeBytes(dir + "/lossy.ts", lossy);
    EXPECT_EQ(playRecording(dir + "/lossy.ts"), 14) << out() << err();
    std::string errors = err();
    size_t reported = 0;
    for (size_t at = errors.find("packet lost! Got"); at != std::string::npos; at = errors.find("packet lost!", at + 1))
        ++reported;
    EXPECT_EQ(reported, lost) << err();
    std::set<int64_t> pictures;
    for (int64_t pts : pictureDisplayTimes(clip))
        pictures.insert(pts);
    EXPECT_GT(displayedPictures(dir + "/shown.log").size(), pictures.size() * 3 / 4);
    EXPECT_GT(summaryFigure(readFile(dir + "/summary.txt"), "audio frames played"), 100);
}

// Garbage between packets, with stray sync bytes in it: passed over, and
// nothing of the stream lost.
TEST_F(TsFaultTest, GarbageBetweenPacketsIsPassedOver)
{
    // A stray sync byte whose packet would end on the next packets' second
    // bytes; no other sync byte.
    Bytes garbage(250);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = (unsigned char)(i * 37 % 256 == 0x47 ? 0x46 : i * 37);
    garbage[63] = 0x47;
    Bytes dirty;
    for (size_t i = 0; i * 188 < stream.size(); ++i) {
        append(dirty, tsPacketAt(stream, i));
        if (i % 50 == 49)
            append(dirty, garbage);
    }
    writeBytes(dir + "/dirty.ts", dirty);
    EXPECT_EQ(playRecording(dir + "/dirty.ts"), 14) << out() << err();
    EXPECT_NE(err().find("bytes passed over to the next sync byte"), std::string::npos);
    EXPECT_EQ(err().find("packet lost"), std::string::npos) << err();
    expectSourceStreamsFed(clip);
}

// The recording again after itself, its streams moved to other PIDs by a new
// PMT version, its clock on: followed, nothing lost.
TEST_F(TsFaultTest, APmtThatMovesTheStreamsIsFollowed)
{
    // ffmpeg numbers the streams from the start PID given.
    std::string movedFile =
        makeTransportStream(clip, dir + "/moved.ts", {"-output_ts_offset", "6", "-mpegts_start_pid", "336"});
    Bytes part = readBytes(movedFile);
    setTsSectionVersion(part, PMT_PID, 1);
    writeBytes(dir + "/joined.ts", concat({stream, part}));
    EXPECT_EQ(playRecording(dir + "/joined.ts"), 14) << out() << err();
    EXPECT_NE(out().find("Transport stream: program 1 (PMT version 1): video PID 336 (stream type 0x02)\n"),
              std::string::npos)
        << out();
    EXPECT_EQ(err().find("packet lost"), std::string::npos) << err();
    expectSourceStreamsFed(clip);
}

// The recording again after itself, its clock 10 s on, with the
// discontinuity indicator: the clocks restart there and it plays on.
TEST_F(TsFaultTest, APcrDiscontinuityRestartsTheClocks)
{
    Bytes part = readBytes(makeTransportStream(clip, dir + "/later.ts", {"-output_ts_offset", "16"}));
    for (size_t at = 0; at + 188 <= part.size(); at += 188) {
        if ((part[at + 3] & 0x20) && part[at + 4] > 0 && (part[at + 5] & 0x10)) {
            part[at + 5] |= 0x80;
            break;
        }
    }
    writeBytes(dir + "/joined.ts", concat({stream, part}));
    EXPECT_EQ(playRecording(dir + "/joined.ts"), 14) << out() << err();
    EXPECT_NE(out().find("Transport stream: the program's clock restarts (discontinuity indicator)\n"),
              std::string::npos);
    EXPECT_EQ(out().find("Too early wrap"), std::string::npos);
    // The audio frames around the step may be lined up anew: the video is checked whole.
    expectVideoFromTheSyncPoint(extractElementaryStream(clip, "v"), readFile(dir + "/video.m2v"));
    EXPECT_GT(summaryFigure(readFile(dir + "/summary.txt"), "audio frames played"), 200);
}

// H.264 is no video the box decodes: the run ends with 17, naming it.
TEST_F(TsFaultTest, AnH264ProgramEndsTheRunNamingIt)
{
    std::string file = dir + "/h264.ts";
    std::vector<std::string> argv = {findProgram("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v", "libx264",
                                     "-f", "mpegts", file};
    std::string ffmpegErr;
    ASSERT_EQ(runProcess(argv, {}, 120000, nullptr, &ffmpegErr), 0) << ffmpegErr;
    EXPECT_EQ(playRecording(file), 17) << out() << err();
    EXPECT_NE(out().find("No MPEG-1/2 video in the transport stream: program 1 holds stream type 0x1B (H.264)\n"),
              std::string::npos)
        << out();
}

}  // namespace
