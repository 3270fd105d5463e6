// Demultiplexer: program-stream packets cut anywhere, dispatch by stream_id,
// RTP datagrams, and the timestamp rule of both clocks.
#include <gtest/gtest.h>

#include <random>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "Demux.h"
#include "JitterMeter.h"
#include "Mpeg.h"
#include "PlayerState.h"
#include "StatusFiles.h"
#include "StreamBuilder.h"
#include "libcommon.h"

namespace {

// Status values published on the way go to a folder of this test's own.
const std::string STATUS_DIR = usePrivateStatusDir();

const int64_t PS_RANGE = PROGRAM_STREAM_RANGE;

struct Output {
    bool result = true;
    std::string out;
    std::vector<Block> video;
    std::vector<Block> audio;
};

// Fresh state with buffering open from the first unit, so that every unit and
// audio frame reaches the buffers.
void freshBufferingPlayer()
{
    resetPlayerState();
    setRunning(1);
    player.shared.phase = PHASE_PREBUFFERING;
    player.shared.streamSynced = true;
}

// Feeds the stream in chunks that end at the given cut positions; each chunk
// is its own allocation, so that a read past its end is caught.
Output runProgramStream(const Bytes& stream, const std::vector<size_t>& cuts)
{
    freshBufferingPlayer();
    Output out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    CapturedOutput stdoutCapture;
    for (size_t end : ends) {
        Bytes chunk(stream.begin() + from, stream.begin() + end);
        out.result = demuxInput(chunk.data(), uint32_t(chunk.size()), INPUT_PROGRAM_STREAM, nullptr);
        from = end;
        if (!out.result)
            break;
    }
    out.out = stdoutCapture.finish();
    out.video = drainBlocks(player.shared.videoBuffer);
    out.audio = drainBlocks(player.shared.audioBuffer);
    return out;
}

Output runWhole(const Bytes& stream)
{
    return runProgramStream(stream, {});
}

Bytes videoUnits(int firstTemporalReference, uint32_t seed)
{
    Bytes es = concat({pictureHeader(firstTemporalReference, 1), pictureCodingExtension()});
    for (int row = 1; row <= 3; ++row)
        append(es, slice(row, sliceContent(60 + 17 * row, seed + row)));
    return es;
}

Bytes audioFrames(int count, unsigned char seed)
{
    Bytes frames;
    for (int i = 0; i < count; ++i)
        append(frames, audioFrame(AudioFields(), 0, (unsigned char)(seed + i)));
    return frames;
}

// The video elementary stream and audio frames carried by sampleStream().
const Bytes& sampleVideo()
{
    static const Bytes es = concat({sequenceHeader(), sequenceExtension(), gopHeader(), videoUnits(2, 10),
                                    videoUnits(0, 20), videoUnits(1, 30), sequenceEnd()});
    return es;
}

Bytes sampleProgramStream()
{
    const Bytes& es = sampleVideo();
    size_t third = es.size() / 3;
    Bytes fakeUnits = concat({sequenceHeader(), Bytes{0, 0, 1, 0xE0, 0, 4}});
    Bytes padding(120, 0xFF);
    PesOptions withDts;
    withDts.pts = 903600;
    withDts.dts = 900000;
    withDts.stuffing = 3;
    return concat({
        packHeader(0), systemHeader(),
        pesPacket(0xBC, fakeUnits),  // program stream map: gathered by length, dropped
        pesPacket(0xE3, Bytes(es.begin(), es.begin() + third), 900000),
        pesPacket(0xD1, audioFrames(2, 1), 899000),
        pesPacket(0xBE, padding),
        packHeader(3600, 2),
        pesPacket(0xE0, Bytes(es.begin() + third, es.begin() + 2 * third)),  // no PTS
        pesPacket(0xC0, audioFrames(3, 7), 902456),
        pesPacket(0xE0, Bytes(es.begin() + 2 * third, es.end()), withDts),
        programEnd(),
    });
}

}  // namespace

TEST(DemuxTest, PacketKindsReachTheirParsers)
{
    Output out = runWhole(sampleProgramStream());
    ASSERT_TRUE(out.result);

    // The video units joined are the elementary stream up to the prefix of
    // the last start code (the sequence end stays open).
    const Bytes& es = sampleVideo();
    EXPECT_EQ(joinBlocks(out.video), Bytes(es.begin(), es.end() - 4));
    // The first PTS starts the clock at the raw value.
    ASSERT_FALSE(out.video.empty());
    EXPECT_EQ(out.video.front().pts, NO_TIMESTAMP) << "a sequence header carries no timestamp";

    // All frames but the last (no byte after it yet): two from 0xD1, two of
    // the three from 0xC0.
    ASSERT_EQ(out.audio.size(), 4u);
    Bytes frames = concat({audioFrames(2, 1), audioFrames(3, 7)});
    size_t frameLength = audioFrameLength(AudioFields());
    EXPECT_EQ(joinBlocks(out.audio), Bytes(frames.begin(), frames.end() - frameLength));
    // A packet's timestamp is its first frame's; the second frame of the first
    // packet, taken only when the next packet brings more bytes, keeps its own.
    EXPECT_EQ(out.audio[0].pts, 899000);
    EXPECT_EQ(out.audio[1].pts, 899000 + 2160);
    EXPECT_EQ(out.audio[2].pts, 902456);
    EXPECT_EQ(out.audio[3].pts, 902456 + 2160);
    EXPECT_EQ(player.demux.lastRawVideoPTS, 903600);
}

// A packet's timestamp goes to the picture header of the first access unit
// (a sequence header, GOP header or picture not preceded by one) that starts
// in the packet; every other unit carries none, whichever packet completes it.
TEST(DemuxTest, OnlyThePictureStartingInAPacketCarriesItsTimestamp)
{
    Output out = runWhole(sampleProgramStream());
    const Bytes& es = sampleVideo();
    size_t third = es.size() / 3;
    const size_t packetStarts[] = {0, third, 2 * third};
    const int64_t packetTimes[] = {900000, NO_TIMESTAMP, 903600};
    bool taken[3] = {};
    size_t offset = 0;
    size_t accessUnitStart = 0;
    bool accessUnitOpen = false;
    int pictures = 0;
    for (const Block& unit : out.video) {
        unsigned char code = es[offset + 3];
        if ((code == SEQUENCE_HEADER || code == GROUP_START || code == PICTURE_START) && !accessUnitOpen)
            accessUnitStart = offset;
        if (code == SEQUENCE_HEADER || code == GROUP_START)
            accessUnitOpen = true;
        int64_t expected = NO_TIMESTAMP;
        if (code == PICTURE_START) {
            accessUnitOpen = false;
            int packet = accessUnitStart >= packetStarts[2] ? 2 : accessUnitStart >= packetStarts[1] ? 1 : 0;
            if (!taken[packet])
                expected = packetTimes[packet];
            taken[packet] = true;
            pictures++;
        }
        EXPECT_EQ(unit.pts, expected) << "unit at " << offset;
        offset += unit.length;
    }
    EXPECT_EQ(pictures, 3);
}

// A small picture whose start code is cut by the packet boundary begins in
// the packet before: the next packet's timestamp belongs to the next picture.
TEST(DemuxTest, AStartCodeCutByAPacketBoundaryBelongsToThePacketBefore)
{
    Bytes first = videoUnits(0, 1);
    Bytes second = videoUnits(1, 2);
    Bytes third = videoUnits(2, 3);
    Bytes es = concat({sequenceHeader(), sequenceExtension(), gopHeader(), first, second, third, sequenceEnd()});
    size_t secondStart = es.size() - sequenceEnd().size() - third.size() - second.size();
    for (size_t cutInside = 1; cutInside <= 3; ++cutInside) {
        size_t cut = secondStart + cutInside;
        Bytes stream = concat({packHeader(0), pesPacket(0xE0, Bytes(es.begin(), es.begin() + cut), 900000),
                               pesPacket(0xE0, Bytes(es.begin() + cut, es.end()), 907200)});
        Output out = runWhole(stream);
        std::vector<int64_t> pictureTimes;
        size_t offset = 0;
        for (const Block& unit : out.video) {
            if (es[offset + 3] == PICTURE_START)
                pictureTimes.push_back(unit.pts);
            offset += unit.length;
        }
        EXPECT_EQ(pictureTimes, (std::vector<int64_t>{900000, NO_TIMESTAMP, 907200})) << "cut " << cutInside;
    }
}

TEST(DemuxTest, CutAtEveryPositionGivesTheSameOutput)
{
    Bytes stream = sampleProgramStream();
    Output whole = runWhole(stream);
    ASSERT_FALSE(whole.video.empty());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        Output out = runProgramStream(stream, {cut});
        ASSERT_TRUE(out.result) << "cut " << cut;
        ASSERT_EQ(out.video, whole.video) << "cut " << cut;
        ASSERT_EQ(out.audio, whole.audio) << "cut " << cut;
    }
}

TEST(DemuxTest, RandomCutsGiveTheSameOutput)
{
    Bytes stream = sampleProgramStream();
    Output whole = runWhole(stream);
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        std::vector<size_t> cuts;
        size_t at = 0;
        int maxChunk = seed % 2 ? 8 : 400;
        while (true) {
            at += random() % (maxChunk + 1);  // chunks of length 0 included
            if (at >= stream.size())
                break;
            cuts.push_back(at);
        }
        Output out = runProgramStream(stream, cuts);
        ASSERT_TRUE(out.result) << "seed " << seed;
        ASSERT_EQ(out.video, whole.video) << "seed " << seed;
        ASSERT_EQ(out.audio, whole.audio) << "seed " << seed;
    }
}

TEST(DemuxTest, EmptyChunkDoesNothing)
{
    freshBufferingPlayer();
    unsigned char nothing = 0;
    EXPECT_TRUE(demuxInput(&nothing, 0, INPUT_PROGRAM_STREAM, nullptr));
    EXPECT_EQ(player.demux.pesCount, 0);
    EXPECT_TRUE(player.demux.firstVideoPTS);
}

TEST(DemuxTest, ScannerFailureLeavesTheRestOfTheChunkUnread)
{
    freshBufferingPlayer();
    Bytes bad = concat({sequenceHeader(), Bytes{0, 0, 1, 0xBA, 1, 2}});
    Bytes chunk = concat({pesPacket(0xE0, bad, 90000), pesPacket(0xC0, audioFrames(2, 1), 90000)});
    CapturedOutput stdoutCapture;
    EXPECT_FALSE(demuxInput(chunk.data(), uint32_t(chunk.size()), INPUT_PROGRAM_STREAM, nullptr));
    std::string out = stdoutCapture.finish();
    EXPECT_NE(out.find("Error at offset 15\n"), std::string::npos) << out;
    EXPECT_EQ(player.audio.fill, 0u);
    EXPECT_TRUE(player.demux.firstAudioPTS);
}

// A jump that the packets after it confirm: those before the confirmation
// pass their payloads on without a timestamp, the confirming one stops the
// stream before its payload.
TEST(DemuxTest, ConfirmedTooEarlyWrapStopsBeforeThePayload)
{
    freshBufferingPlayer();
    Bytes stream = concat({pesPacket(0xE0, concat({sequenceHeader(), gopHeader()}), 5000000),
                           pesPacket(0xE0, pictureHeader(0, 1), 3999999), pesPacket(0xE0, pictureHeader(1, 2), 3996399),
                           pesPacket(0xE0, sequenceEnd(), 3992799)});
    CapturedOutput stdoutCapture;
    EXPECT_FALSE(demuxInput(stream.data(), uint32_t(stream.size()), INPUT_PROGRAM_STREAM, nullptr));
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(out, "Video wrap detected. Last PTS:5000000  New PTS:3992799\nToo early wrap detected, bailing out\n");
    EXPECT_EQ(player.demux.videoPTS, 5000000);
    EXPECT_EQ(player.demux.lastRawVideoPTS, 5000000);
    // Sequence header, GOP header and the first picture, all on the clock
    // before the jump; the second picture waits for a start code that never came.
    std::vector<Block> units = drainBlocks(player.shared.videoBuffer);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0].bytes, sequenceHeader());
    EXPECT_EQ(units[2].pts, 5000000);
}

struct TimestampCase {
    const char* name;
    int64_t range;
    int64_t last;
    int64_t raw;
    bool held;  // a step beyond the stray limit: taken only once raw + 1 and raw + 2 confirm it
    bool accepted;
    int64_t clockStep;  // when accepted, to raw
    bool wrapMessage;
};

class TimestampRuleTest : public testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampRuleTest, FollowsTheClock)
{
    const TimestampCase& c = GetParam();
    for (bool video : {true, false}) {
        resetPlayerState();
        const int64_t clockBefore = 777777777;
        int64_t& clock = video ? player.demux.videoPTS : player.demux.audioPTS;
        int64_t& last = video ? player.demux.lastRawVideoPTS : player.demux.lastRawAudioPTS;
        (video ? player.demux.firstVideoPTS : player.demux.firstAudioPTS) = false;
        clock = clockBefore;
        last = c.last;
        CapturedOutput stdoutCapture;
        int64_t raw = c.raw;
        if (c.held) {
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(takeTimestamp(video, (c.raw + k) % c.range, c.range), TIMESTAMP_IGNORED);
                EXPECT_EQ(clock, clockBefore);
            }
            raw = (c.raw + 2) % c.range;
        }
        TimestampOutcome outcome = takeTimestamp(video, raw, c.range);
        std::string out = stdoutCapture.finish();
        EXPECT_EQ(outcome, c.accepted ? TIMESTAMP_TAKEN : TIMESTAMP_FAILED);
        std::string message = std::string(video ? "Video" : "Audio") + " wrap detected. Last PTS:" +
                              std::to_string(c.last) + "  New PTS:" + std::to_string(raw) + "\n";
        std::string expected = c.wrapMessage ? message : "";
        if (!c.accepted)
            expected += "Too early wrap detected, bailing out\n";
        EXPECT_EQ(out, expected);
        int64_t step = c.clockStep + (c.held ? 2 : 0);
        EXPECT_EQ(clock, c.accepted ? clockBefore + step : clockBefore);
        EXPECT_EQ(last, c.accepted ? raw : c.last);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimestampRuleTest,
    testing::Values(
        TimestampCase{"ForwardAtLimit", PS_RANGE, 5000000, 5999998, true, true, 999998, false},
        TimestampCase{"BackwardAtLimit", PS_RANGE, 5000000, 4000000, true, true, -1000000, false},
        TimestampCase{"BackwardStep", PS_RANGE, 5000000, 4999000, false, true, -1000, false},
        TimestampCase{"AtStrayLimit", PS_RANGE, 5000000, 5045000, false, true, 45000, false},
        TimestampCase{"OneBeyondBackward", PS_RANGE, 5000000, 3999997, true, false, 0, true},
        TimestampCase{"OneBeyondForward", PS_RANGE, 5000000, 5999999, true, false, 0, true},
        TimestampCase{"ProgramStreamWrap", PS_RANGE, PS_RANGE - 256, 256, false, true, 512, true},
        TimestampCase{"RtpWrap", RTP_RANGE, RTP_RANGE - 256, 256, false, true, 512, true},
        TimestampCase{"ProgramStreamWindowEdge", PS_RANGE, 0x1FFF0BDBF, 0, true, true, 1000001, true},
        TimestampCase{"ProgramStreamBelowWindow", PS_RANGE, 0x1FFF0BDBE, 0, true, false, 0, true},
        TimestampCase{"RtpWindowEdge", RTP_RANGE, 0xFFF0BDBF, 0, true, true, 1000001, true},
        TimestampCase{"RtpBelowWindow", RTP_RANGE, 0xFFF0BDBE, 0, true, false, 0, true},
        TimestampCase{"ProgramStreamReverseWrap", PS_RANGE, 100, PS_RANGE - 100, false, true, -200, true},
        TimestampCase{"RtpReverseWrap", RTP_RANGE, 100, RTP_RANGE - 100, false, true, -200, true},
        TimestampCase{"ReverseWrapBelowWindow", PS_RANGE, 100, PS_RANGE - 2000000, true, false, 0, true},
        // An RTP value cannot lie in the program-stream window.
        TimestampCase{"RtpValueNotInProgramStreamWindow", PS_RANGE, 100, RTP_RANGE - 100, true, false, 0, true}),
    [](const testing::TestParamInfo<TimestampCase>& info) { return std::string(info.param.name); });

// A timestamp far from its neighbours counts as none, however often the same
// stray value comes back; the next ordinary one is followed as before.
TEST(DemuxTest, StrayTimestampsCountAsNone)
{
    resetPlayerState();
    player.config.verbose = true;
    CapturedOutput stdoutCapture;
    ASSERT_EQ(takeTimestamp(true, 9000000, RTP_RANGE), TIMESTAMP_TAKEN);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(takeTimestamp(true, 9000000 - 25 * 90000, RTP_RANGE), TIMESTAMP_IGNORED);  // 25 s back
        EXPECT_EQ(takeTimestamp(true, 9000000 + k * 3600, RTP_RANGE), TIMESTAMP_TAKEN);
    }
    EXPECT_EQ(takeTimestamp(true, 9000000 + 20 * 90000, RTP_RANGE), TIMESTAMP_IGNORED);  // 20 s on, once
    EXPECT_EQ(takeTimestamp(true, 9000000 + 5 * 3600, RTP_RANGE), TIMESTAMP_TAKEN);
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(player.demux.videoPTS, 9000000 + 5 * 3600);
    EXPECT_NE(out.find("Video timestamp 6750000 is -25.0 s off its neighbours: taken as none\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("wrap"), std::string::npos) << out;

    // A stray program-stream PES passes its payload on without a timestamp:
    // the audio frame in it is timed by the frame before it.
    resetPlayerState();
    player.audio.present = true;
    Bytes frames = audioFrames(2, 1);
    Bytes stream = concat({pesPacket(0xC0, frames, 900000), pesPacket(0xC0, frames, 900000 - 25 * 90000)});
    ASSERT_TRUE(demuxInput(stream.data(), uint32_t(stream.size()), INPUT_PROGRAM_STREAM, nullptr));
    EXPECT_EQ(player.demux.audioPTS, 900000);
    EXPECT_EQ(player.demux.lastRawAudioPTS, 900000);
}

// A sender that stamps only some pictures leaves up to a second between its
// timestamps: a step beyond the stray limit that the time between the
// arrivals explains is taken; the same step without that time, or a stray
// 25 s back however late it comes, counts as none.
TEST(DemuxTest, AStepThatTheArrivalsExplainIsNoStray)
{
    const int64_t SECOND_US = 1000000;
    const struct {
        const char* name;
        int64_t step;       // 90 kHz
        int64_t elapsedUs;  // between the arrivals of the two values
        TimestampOutcome expected;
    } cases[] = {
        {"0.9 s on, 0.9 s later", 81000, 900000, TIMESTAMP_TAKEN},
        {"1.2 s on, 1 s later", 108000, SECOND_US, TIMESTAMP_TAKEN},
        {"0.9 s on, at once", 81000, 0, TIMESTAMP_IGNORED},
        {"0.9 s on, 2 s later", 81000, 2 * SECOND_US, TIMESTAMP_IGNORED},
        {"25 s back, 1 s later", -25 * 90000, SECOND_US, TIMESTAMP_IGNORED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        player.demux.chunkArrival = 50 * SECOND_US;
        ASSERT_EQ(takeTimestamp(true, 9000000, RTP_RANGE), TIMESTAMP_TAKEN);
        // Every datagram of the stamped picture repeats its value: the first arrival counts.
        player.demux.chunkArrival += 300000;
        ASSERT_EQ(takeTimestamp(true, 9000000, RTP_RANGE), TIMESTAMP_TAKEN);
        player.demux.chunkArrival = 50 * SECOND_US + c.elapsedUs;
        EXPECT_EQ(takeTimestamp(true, 9000000 + c.step, RTP_RANGE), c.expected);
        EXPECT_EQ(player.demux.videoPTS, c.expected == TIMESTAMP_TAKEN ? 9000000 + c.step : 9000000);
    }
}

// A track that falls silent while the other goes on resumes with its
// timestamps as far on as the pause lasted, wherever the pause lies around
// the wrap: the arrivals tell a pause from a wrap, and the clock moves on by
// the pause's length. A jump that the arrivals contradict still waits for
// confirmation.
TEST(DemuxTest, APauseContinuesTheClockByItsLengthAroundTheWrap)
{
    const int64_t SECOND = CLOCK_HZ;
    const int64_t SECOND_US = 1000000;
    const struct {
        const char* name;
        int64_t range;
        int64_t last;
        int64_t raw;
        int64_t elapsedUs;
        TimestampOutcome expected;
        int64_t step;
        bool wrapMessage;
    } cases[] = {
        {"12 s across the wrap", PS_RANGE, PS_RANGE - 7 * SECOND, 5 * SECOND, 12 * SECOND_US, TIMESTAMP_TAKEN,
         12 * SECOND, true},
        {"20 s from 15 s before the wrap", PS_RANGE, PS_RANGE - 15 * SECOND, 5 * SECOND, 20 * SECOND_US,
         TIMESTAMP_TAKEN, 20 * SECOND, true},
        {"12 s ending 5 s before the wrap", PS_RANGE, PS_RANGE - 17 * SECOND, PS_RANGE - 5 * SECOND,
         12 * SECOND_US, TIMESTAMP_TAKEN, 12 * SECOND, false},
        {"20 s ending 5 s before the wrap", PS_RANGE, PS_RANGE - 25 * SECOND, PS_RANGE - 5 * SECOND,
         20 * SECOND_US, TIMESTAMP_TAKEN, 20 * SECOND, false},
        {"20 s across the RTP wrap", RTP_RANGE, RTP_RANGE - 15 * SECOND, 5 * SECOND, 20 * SECOND_US,
         TIMESTAMP_TAKEN, 20 * SECOND, true},
        {"20 s on 1 s later, before the wrap", PS_RANGE, PS_RANGE - 25 * SECOND, PS_RANGE - 5 * SECOND,
         SECOND_US, TIMESTAMP_IGNORED, 0, false},
        {"20 s on 1 s later, across the wrap", PS_RANGE, PS_RANGE - 15 * SECOND, 5 * SECOND, SECOND_US,
         TIMESTAMP_IGNORED, 0, false},
    };
    for (const auto& c : cases) {
        for (bool video : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (video ? ", video" : ", audio"));
            resetPlayerState();
            player.config.verbose = true;
            player.demux.chunkArrival = 50 * SECOND_US;
            ASSERT_EQ(takeTimestamp(video, c.last, c.range), TIMESTAMP_TAKEN);
            player.demux.chunkArrival += c.elapsedUs;
            CapturedOutput stdoutCapture;
            EXPECT_EQ(takeTimestamp(video, c.raw, c.range), c.expected);
            std::string out = stdoutCapture.finish();
            EXPECT_EQ(video ? player.demux.videoPTS : player.demux.audioPTS, c.last + c.step);
            EXPECT_EQ(out.find("wrap detected") != std::string::npos, c.wrapMessage) << out;
            if (c.expected == TIMESTAMP_TAKEN) {
                std::string moved =
                    "timestamps paused: the clock moves on " + std::to_string(c.step / SECOND) + ".0 s\n";
                EXPECT_NE(out.find(moved), std::string::npos) << out;
            }
        }
    }
}

// A stream joined between its last audio timestamp before the wrap and its
// first video one after it (or the other way round): the clock that starts
// second starts on the other's lap of the counter, where that brings the two
// within the audio gate's limits; a clock that even then lies far from the
// other (another timestamp base) starts on its own value.
TEST(DemuxTest, AClockJoinedAcrossTheWrapStartsOnTheOthersLap)
{
    const struct {
        const char* name;
        int64_t range;
        bool videoFirst;
        int64_t firstRaw;
        int64_t secondRaw;
        int64_t secondClock;
    } cases[] = {
        {"audio before the wrap, video after", PS_RANGE, true, 200, PS_RANGE - 1000, -1000},
        {"video after the wrap, audio before", PS_RANGE, false, PS_RANGE - 9000, 20000, PS_RANGE + 20000},
        {"RTP video before the wrap, audio after", RTP_RANGE, true, RTP_RANGE - 5000, 3000, RTP_RANGE + 3000},
        {"same side of the wrap", PS_RANGE, true, 1000, 500, 500},
        {"5.6 s apart across the wrap", PS_RANGE, true, 200, PS_RANGE - 500000, PS_RANGE - 500000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        ASSERT_EQ(takeTimestamp(c.videoFirst, c.firstRaw, c.range), TIMESTAMP_TAKEN);
        ASSERT_EQ(takeTimestamp(!c.videoFirst, c.secondRaw, c.range), TIMESTAMP_TAKEN);
        EXPECT_EQ(c.videoFirst ? player.demux.audioPTS : player.demux.videoPTS, c.secondClock);
        EXPECT_EQ(c.videoFirst ? player.demux.lastRawAudioPTS : player.demux.lastRawVideoPTS, c.secondRaw);
    }
}

// ffmpeg stamps every picture that had no timestamp in its source with one
// value from before the stream's start. The clock passes it over, and so
// must the jitter meter: its arrival says nothing of the network.
TEST(DemuxTest, StrayRtpTimestampsAreNoJitter)
{
    freshBufferingPlayer();
    player.config.verbose = true;
    const uint32_t START = 9000000;
    const uint32_t STALE = START - 2 * 90000;
    const int64_t START_US = 50000000;
    CapturedOutput stdoutCapture;
    RtpPacket packet;
    for (int k = 0; k < 100; ++k) {  // four seconds of pictures, each on time
        setRtpPacket(packet, uint16_t(k + 1), k % 4 == 3 ? STALE : START + uint32_t(k) * 3600,
                     pictureHeader(k % 12, P_PICTURE));
        player.demux.chunkArrival = START_US + k * 40000;
        ASSERT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
        measureArrivalJitter(player.demux.chunkArrival);
    }
    std::string out = stdoutCapture.finish();
    EXPECT_NE(out.find("off its neighbours: taken as none"), std::string::npos) << out;
    EXPECT_EQ(player.jitter.ethernetJitter, 0);
}

TEST(DemuxTest, FirstTimestampStartsTheClock)
{
    resetPlayerState();
    EXPECT_EQ(takeTimestamp(true, 8589934000LL, PS_RANGE), TIMESTAMP_TAKEN);
    EXPECT_EQ(player.demux.videoPTS, 8589934000LL);
    EXPECT_EQ(player.demux.lastRawVideoPTS, 8589934000LL);
    EXPECT_FALSE(player.demux.firstVideoPTS);
    EXPECT_TRUE(player.demux.firstAudioPTS);
    // Across the wrap and on: the clock never wraps.
    EXPECT_EQ(takeTimestamp(true, 400, PS_RANGE), TIMESTAMP_TAKEN);
    EXPECT_EQ(player.demux.videoPTS, 8589934000LL + 992);
}

TEST(DemuxTest, RtpFirstDatagramStartsTheClockOnly)
{
    freshBufferingPlayer();
    RtpPacket packet;
    Bytes es = concat({sequenceHeader(), gopHeader(), pictureHeader(0, 1)});
    setRtpPacket(packet, 1, 0xFFFFFF00u, es);
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
    EXPECT_EQ(player.demux.videoPTS, 0xFFFFFF00LL);
    EXPECT_EQ(player.scan.shift, 0xFFFFFFFFu);  // the payload never reached the scanner

    setRtpPacket(packet, 2, 0x100, es);  // across the 32-bit wrap
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
    EXPECT_EQ(player.demux.videoPTS, 0xFFFFFF00LL + 0x200);
    setRtpPacket(packet, 3, 0x100 + 3600, sequenceEnd());
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));

    // The audio starts on the video's lap: the video clock passed the wrap.
    Bytes frames = audioFrames(3, 1);
    setRtpPacket(packet, 1, 5000, frames);
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_AUDIO, &packet));
    EXPECT_EQ(player.demux.audioPTS, RTP_RANGE + 5000);
    EXPECT_EQ(player.audio.fill, 0u);
    setRtpPacket(packet, 2, 6000, frames);
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_AUDIO, &packet));
    EXPECT_EQ(player.demux.audioPTS, RTP_RANGE + 6000);

    std::vector<Block> units = drainBlocks(player.shared.videoBuffer);
    ASSERT_EQ(units.size(), 3u);  // the second datagram's units, completed by the third
    EXPECT_EQ(joinBlocks(units), es);
    // The picture carries the timestamp of the datagram it starts in.
    EXPECT_EQ(units[0].pts, NO_TIMESTAMP);
    EXPECT_EQ(units[2].pts, 0xFFFFFF00LL + 0x200);
    std::vector<Block> audio = drainBlocks(player.shared.audioBuffer);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].pts, RTP_RANGE + 6000);
}

// Audio datagrams as RTP senders pack them: whole frames up to the payload
// limit, stamped with the first frame's time, and frames larger than the limit
// in fragments that all carry the frame's time and say where in the frame
// they begin. A datagram that begins inside a frame gives its time to no
// frame that starts in it.
TEST(DemuxTest, RtpAudioFramesCarryTheirOwnTime)
{
    freshBufferingPlayer();
    AudioFields big;  // 384 kbit/s at 32 kHz: 1728 bytes, 3240 ticks
    big.bitRateIndex = 14;
    big.samplingFrequency = 2;
    const int64_t T = 10000, SMALL = 2160, LARGE = 3240;
    Bytes s0 = audioFrame(AudioFields(), 0, 1), s1 = audioFrame(AudioFields(), 0, 2);
    Bytes s2 = audioFrame(AudioFields(), 0, 3), s3 = audioFrame(AudioFields(), 0, 4);
    Bytes b0 = audioFrame(big, 0, 5), b1 = audioFrame(big, 0, 6);
    ASSERT_EQ(b0.size(), 1728u);
    struct Datagram {
        uint32_t timestamp;
        uint16_t fragmentOffset;
        Bytes payload;
    };
    const int64_t b0Time = T + 4 * SMALL, b1Time = b0Time + LARGE;
    const Datagram datagrams[] = {
        {uint32_t(T - 1), 0, Bytes(100, 0)},  // starts the clock only
        {uint32_t(T), 0, concat({s0, s1})},
        {uint32_t(T + 2 * SMALL), 0, concat({s2, s3})},
        {uint32_t(b0Time), 0, Bytes(b0.begin(), b0.begin() + 1400)},
        {uint32_t(b0Time), 1400, Bytes(b0.begin() + 1400, b0.end())},
        {uint32_t(b1Time), 0, Bytes(b1.begin(), b1.begin() + 1400)},
        // Not as the RTP rules for MPEG audio have it, but seen: the rest of
        // a frame and the next frame in one datagram with the first one's time.
        {uint32_t(b1Time), 1400, concat({Bytes(b1.begin() + 1400, b1.end()), s0})},
        {uint32_t(b1Time + LARGE + SMALL), 0, s1},
    };
    RtpPacket packet;
    uint16_t seq = 1;
    for (const Datagram& d : datagrams) {
        setRtpPacket(packet, seq++, d.timestamp, d.payload);
        packet.datagram[14] = (unsigned char)(d.fragmentOffset >> 8);
        packet.datagram[15] = (unsigned char)d.fragmentOffset;
        ASSERT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_AUDIO, &packet));
    }
    std::vector<Block> audio = drainBlocks(player.shared.audioBuffer);
    const int64_t expected[] = {T, T + SMALL, T + 2 * SMALL, T + 3 * SMALL, b0Time, b1Time, b1Time + LARGE};
    ASSERT_EQ(audio.size(), 7u);
    for (size_t i = 0; i < audio.size(); ++i)
        EXPECT_EQ(audio[i].pts, expected[i]) << "frame " << i;
    EXPECT_EQ(joinBlocks(audio), concat({s0, s1, s2, s3, b0, b1, s0}));
}

TEST(DemuxTest, RtpScannerFailureIsTheResult)
{
    freshBufferingPlayer();
    RtpPacket packet;
    setRtpPacket(packet, 1, 1000, {});
    EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
    setRtpPacket(packet, 2, 2000, Bytes{0, 0, 1, 0xB3, 0, 0, 1, 0xE0});
    CapturedOutput stdoutCapture;
    EXPECT_FALSE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
    EXPECT_EQ(stdoutCapture.finish(), "Error at offset 7\n");
}

// Each bad packet is followed by a good video and a good audio packet, which
// must come through untouched.
struct BadPacketCase {
    const char* name;
    Bytes packet;
};

class BadPacketTest : public testing::TestWithParam<BadPacketCase> {};

TEST_P(BadPacketTest, IsDroppedAndTheStreamGoesOn)
{
    Bytes good = concat({sequenceHeader(), gopHeader(), videoUnits(0, 5), sequenceEnd()});
    Bytes frames = audioFrames(2, 3);
    Bytes stream = concat({pesPacket(0xE0, sequenceEnd(), 1000), GetParam().packet, pesPacket(0xE0, good, 4600),
                           pesPacket(0xC0, frames, 2000)});
    for (size_t chunkSize : {size_t(1), size_t(2), size_t(3), size_t(7), stream.size()}) {
        std::vector<size_t> cuts;
        for (size_t at = chunkSize; at < stream.size(); at += chunkSize)
            cuts.push_back(at);
        Output out = runProgramStream(stream, cuts);
        ASSERT_TRUE(out.result) << "chunks of " << chunkSize;
        // The first unit is the sequence end of the first packet, completed by the good packet.
        ASSERT_FALSE(out.video.empty());
        Bytes units = joinBlocks(out.video);
        EXPECT_EQ(Bytes(units.begin() + 4, units.end()), Bytes(good.begin(), good.end() - 4));
        ASSERT_GE(out.video.size(), 4u);
        EXPECT_EQ(out.video[3].bytes[3], PICTURE_START);
        EXPECT_EQ(out.video[3].pts, 4600);
        ASSERT_EQ(out.audio.size(), 1u);
        EXPECT_EQ(out.audio[0].pts, 2000);
    }
}

namespace {

Bytes badPes(unsigned char id, const Bytes& payload, int64_t pts, int packetLength, int headerDataLength)
{
    PesOptions options;
    options.pts = pts;
    options.packetLength = packetLength;
    options.headerDataLength = headerDataLength;
    return pesPacket(id, payload, options);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, BadPacketTest,
    testing::Values(BadPacketCase{"LengthZero", badPes(0xE0, Bytes{1, 2, 3}, 9000000, 0, -1)},
                    BadPacketCase{"ShorterThanFixedHeader", badPes(0xE0, {}, -1, 2, -1)},
                    BadPacketCase{"ShorterThanItsHeaderData", badPes(0xE0, Bytes(8, 0x22), 9000000, 7, -1)},
                    BadPacketCase{"HeaderDataPastThePacket", badPes(0xC0, Bytes(8, 0x22), 9000000, -1, 40)},
                    BadPacketCase{"PtsFlagWithoutRoomForIt", badPes(0xE0, Bytes(8, 0x22), 9000000, -1, 2)},
                    BadPacketCase{"StreamIdAboveAudioAndVideo", pesPacket(0xF0, Bytes(20, 0x33), 9000000)},
                    BadPacketCase{"ZeroRuns", Bytes{0, 0, 0, 0, 0, 1, 0xBA, 0, 0, 0, 1, 0xBB, 0, 0}}),
    [](const testing::TestParamInfo<BadPacketCase>& info) { return std::string(info.param.name); });

TEST(DemuxTest, RandomAndMutatedInputStaysInBounds)
{
    Bytes sample = sampleProgramStream();
    for (unsigned seed = 1; seed <= 150; ++seed) {
        std::mt19937 random(seed);
        Bytes stream = sample;
        if (seed % 3 == 0) {
            for (auto& b : stream)
                b = (unsigned char)random();
        } else {
            for (int i = 0; i < 20; ++i)
                stream[random() % stream.size()] = (unsigned char)random();
        }
        std::vector<size_t> cuts;
        for (size_t at = random() % 50; at < stream.size(); at += 1 + random() % 300)
            cuts.push_back(at);
        CapturedOutput stderrCapture(STDERR_FILENO);
        runProgramStream(stream, cuts);
        stderrCapture.finish();
        EXPECT_GE(player.demux.pesCount, 0);
        EXPECT_LE(player.demux.pesCount, 6 + 65535);
        EXPECT_LE(player.scan.videoUnitLength, VIDEO_UNIT_BYTES);
    }
}

namespace {

// Picture headers of the given temporal references and coding types (1 I,
// 2 P, 3 B), each with its coding extension.
Bytes pictures(std::initializer_list<std::pair<int, int>> list)
{
    Bytes es;
    for (const auto& picture : list)
        append(es, concat({pictureHeader(picture.first, picture.second), pictureCodingExtension()}));
    return es;
}

}  // namespace

// A sender that packs several small pictures into a datagram may give it the
// time of any picture in it (GStreamer's payloader: the last stamped one's).
// The temporal references tell which: the time goes to the picture it fits,
// and a sender that stamps the first picture keeps its times where they are.
namespace {

struct Datagram {
    uint32_t timestamp;
    Bytes payload;
};

// The RTP datagrams through the demultiplexer in order; the pictures that
// reached the ring with a time: temporal reference and time after `base`.
std::vector<std::pair<int, int64_t>> stampedPictures(const std::vector<Datagram>& datagrams, int64_t base)
{
    freshBufferingPlayer();
    player.config.multicastMode = true;
    RtpPacket packet;
    uint16_t sequence = 1;
    for (const Datagram& d : datagrams) {
        setRtpPacket(packet, sequence++, d.timestamp, d.payload);
        EXPECT_TRUE(demuxInput(nullptr, 0, INPUT_RTP_VIDEO, &packet));
    }
    std::vector<std::pair<int, int64_t>> stamped;
    for (const Block& unit : drainBlocks(player.shared.videoBuffer)) {
        if (unit.bytes.size() > 5 && unit.bytes[3] == PICTURE_START && unit.pts != NO_TIMESTAMP)
            stamped.push_back({unit.bytes[4] << 2 | unit.bytes[5] >> 6, unit.pts - base});
    }
    return stamped;
}

const uint32_t I_TIME = 900000;
const uint32_t FRAME = 3600;

}  // namespace

TEST(DemuxTest, APackedDatagramsTimeGoesToThePictureItFits)
{
    const std::vector<Datagram> datagrams = {
        {I_TIME - FRAME, pictures({{1, 3}})},  // starts the clock only
        {I_TIME, concat({sequenceHeader(), gopHeader(), pictures({{2, 1}})})},
        {I_TIME + FRAME, pictures({{0, 3}, {1, 3}, {5, 2}, {3, 3}, {4, 3}})},          // B3's time
        {I_TIME + 7 * FRAME, pictures({{8, 2}, {6, 3}, {7, 3}, {11, 2}, {9, 3}})},     // B9's time
        {I_TIME + 12 * FRAME, concat({pictures({{10, 3}}), sequenceHeader(), gopHeader(), pictures({{2, 1}})})},
        {I_TIME + 10 * FRAME, pictures({{0, 3}, {1, 3}})},  // B0's, the first
        {I_TIME + 19 * FRAME,  // B9's
         concat({pictures({{5, 2}, {3, 3}, {4, 3}, {8, 2}, {6, 3}, {7, 3}, {11, 2}, {9, 3}, {10, 3}}),
                 sequenceHeader(), gopHeader(), pictures({{2, 1}})})},
        // The next GOP's I picture came without a time: its B3 is timed
        // across the GOP header from the pictures before.
        {I_TIME + 25 * FRAME, pictures({{0, 3}, {1, 3}, {5, 2}, {3, 3}})},
        {I_TIME + 26 * FRAME, sequenceEnd()},
    };
    std::vector<std::pair<int, int64_t>> expected = {
        {2, 0}, {3, FRAME}, {9, 7 * FRAME}, {2, 12 * FRAME}, {0, 10 * FRAME}, {9, 19 * FRAME}, {3, 25 * FRAME}};
    EXPECT_EQ(stampedPictures(datagrams, I_TIME), expected);
}

// A time that fits no picture of its datagram (the GOP before was seen only
// in part, say) is lost, and the next one is taken as it comes.
TEST(DemuxTest, ATimeThatFitsNoPictureOfItsDatagramStartsAfresh)
{
    const std::vector<Datagram> datagrams = {
        {I_TIME - FRAME, pictures({{1, 3}})},  // starts the clock only
        {I_TIME, concat({sequenceHeader(), gopHeader(), pictures({{2, 1}})})},
        {I_TIME + 10 * FRAME, pictures({{0, 3}, {1, 3}})},
        {I_TIME + 11 * FRAME, pictures({{5, 2}})},
        {I_TIME + 12 * FRAME, sequenceEnd()},
    };
    std::vector<std::pair<int, int64_t>> expected = {{2, 0}, {5, 11 * FRAME}};
    EXPECT_EQ(stampedPictures(datagrams, I_TIME), expected);
}
