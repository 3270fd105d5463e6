// Audio frame parser: synchronisation, header tests, frame lengths, the
// "more than the frame" rule, drops and duplicates, the audio position.
#include <gtest/gtest.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "AudioParser.h"
#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "PlayerState.h"
#include "StatusFiles.h"
#include "StreamBuilder.h"
#include "libcommon.h"

namespace {

// What one run of the parser left behind. Because the log is opened with LOG_PERROR, err holds the
// syslog lines as well as direct error output. The blocks are drained from the audio buffer, so a
// second run in the same test sees only the frames written since the first.
struct Parsed {
    std::string out;
    std::string err;
    std::vector<Block> blocks;
};

// The parser keeps its state in the global player, so bytes held after one parse() call are still
// there for the next one in the same test. Tests rely on this to split a frame over calls.
class AudioParserTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The reset has to come first: it would wipe the running flag, sync flag and frame rate
        // set below. Without the running flag the parser only stores bytes, and without
        // streamSynced it consumes frames but writes none.
        resetPlayerState();
        setRunning(1);
        player.shared.streamSynced = true;
        player.analysis.frameRate = 25;
        usePrivateStatusDir();
        // LOG_PERROR copies each syslog message to standard error with the "zendro-test: " prefix,
        // which is how tests check syslog through the captured stream.
        openlog("zendro-test", LOG_PERROR, LOG_USER);
    }
    void TearDown() override { closelog(); }

    // Hands each part to the parser in its own call (and allocation), as a
    // packet with the timestamp held in audioPTS.
    Parsed parse(const std::vector<Bytes>& calls)
    {
        std::vector<Packet> packets;
        // Every part gets the same value of audioPTS and counts as a timed packet, even when that
        // value is 0. A test needing packets without a timestamp calls parsePackets() instead.
        for (const Bytes& call : calls)
            packets.push_back({call, player.demux.audioPTS});
        return parsePackets(packets);
    }

public:
    struct Packet {
        Bytes bytes;
        int64_t pts;  // NO_PTS: none
    };
    // INT64_MIN leaves 0 and small negative values usable as real times. The constant has no
    // definition outside the class, so use it by value; binding a reference to it, as EXPECT_EQ
    // does, can fail to link.
    static const int64_t NO_PTS = INT64_MIN;

protected:

    // Packets as the demultiplexer hands them over: a timestamp goes to
    // audioPTS before the call.
    Parsed parsePackets(const std::vector<Packet>& packets)
    {
        Parsed p;
        CapturedOutput stdoutCapture;
        CapturedOutput stderrCapture(STDERR_FILENO);
        for (const Packet& packet : packets) {
            // The copy lives for one call only, so a parser that kept a pointer into its input
            // would be reading freed memory by the next packet.
            Bytes copy = packet.bytes;
            // A packet without a timestamp leaves the older audioPTS in place; only the false
            // third argument of parseAudio() tells the parser that the value is not this packet's.
            if (packet.pts != NO_PTS)
                player.demux.audioPTS = packet.pts;
            // The length is narrowed to 16 bits, so a packet may hold at most 65535 bytes; 65536
            // would arrive as 0.
            parseAudio(copy.data(), uint16_t(copy.size()), packet.pts != NO_PTS);
        }
        p.out = stdoutCapture.finish();
        p.err = stderrCapture.finish();
        p.blocks = drainBlocks(player.shared.audioBuffer);
        return p;
    }
};

AudioFields layerTwo()
{
    return AudioFields();  // 48000 Hz, 192 kbit/s, no padding: 576 bytes
}

// The arguments are raw header field values. layerField 3 is Layer I, 2 is Layer II and 1 is Layer
// III; samplingFrequency 0, 1 and 2 mean 44.1, 48 and 32 kHz, and 3 is reserved.
AudioFields fields(int layerField, int bitRateIndex, int samplingFrequency, int paddingBit, int id = 1)
{
    AudioFields f;
    f.id = id;
    f.layerField = layerField;
    f.bitRateIndex = bitRateIndex;
    f.samplingFrequency = samplingFrequency;
    f.paddingBit = paddingBit;
    return f;
}

// A Layer I header with protection_bit 1 has 0xFF as its second byte, a sync
// candidate of its own.
AudioFields unprotected(AudioFields f)
{
    f.protectionBit = 0;
    return f;
}

// A complete frame is written only once a byte follows it, and this supplies that byte. It is not
// 0xFF, so it cannot begin a syncword, and it stays in the accumulator as a fill of 1.
const Bytes ONE_MORE = {0xAB};

// Over RTP, datagrams lost: the frame held whole before the gap goes on, a
// cut one is dropped, datagrams that continue a cut frame are passed over,
// and the time up to the next frame's timestamp is filled with silent frames
// of the stream's format, each at its own time.
TEST_F(AudioParserTest, LostDatagramsAreFilledWithSilentFramesAtTheirTimes)
{
    const int64_t T = 900000, FRAME = 2160;  // 48 kHz Layer II
    Bytes a = audioFrame(layerTwo(), 0, 1), b = audioFrame(layerTwo(), 0, 2), e = audioFrame(layerTwo(), 0, 5),
          f = audioFrame(layerTwo(), 0, 6);
    // a and b arrive, b held whole until more bytes come; then datagrams
    // with frames c and d are lost.
    Parsed before = parsePackets({{a, T}, {b, T + FRAME}});
    ASSERT_EQ(before.blocks.size(), 1u);
    // A datagram that continues a frame whose start was lost is passed over.
    player.demux.audioPTS = T + 3 * FRAME;
    audioDatagramsLost(false, false);
    EXPECT_TRUE(player.audio.awaitFrameStart);
    // e starts a frame at its own timestamp: c's and d's time is filled.
    player.demux.audioPTS = T + 4 * FRAME;
    audioDatagramsLost(true, true);
    Parsed after = parsePackets({{e, T + 4 * FRAME}, {f, T + 5 * FRAME}});
    std::vector<int64_t> times;
    for (const Block& block : after.blocks)
        times.push_back(block.pts);
    EXPECT_EQ(times, (std::vector<int64_t>{T + FRAME, T + 2 * FRAME, T + 3 * FRAME, T + 4 * FRAME}));
    ASSERT_EQ(after.blocks.size(), 4u);
    EXPECT_EQ(after.blocks[0].bytes, b);
    EXPECT_EQ(after.blocks[3].bytes, e);
    for (int silent : {1, 2}) {
        const Bytes& frame = after.blocks[silent].bytes;
        ASSERT_EQ(frame.size(), a.size());
        EXPECT_EQ(frame[0], 0xFF);
        EXPECT_EQ(frame[1], a[1] | 0x01) << "no CRC";
        EXPECT_EQ(frame[2], a[2]);
        EXPECT_TRUE(std::all_of(frame.begin() + 4, frame.end(), [](unsigned char byte) { return byte == 0; }));
    }
}

}  // namespace

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The message is matched up to its newline and must therefore be the complete text.
struct HeaderCase {
    const char* name;
    AudioFields refused;          // a frame with this header comes first (576 bytes given)
    const char* message;          // on standard error and syslog
};

class AudioHeaderTest : public AudioParserTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(AudioHeaderTest, RefusedHeaderIsSkippedToTheNextFrame)
{
    const HeaderCase& c = GetParam();
    // The length is given outright because a refused header yields no usable frame length. The
    // parser has to search for the next syncword, which it finds exactly 576 bytes on.
    Bytes bad = audioFrame(c.refused, 576);
    Bytes good = audioFrame(layerTwo(), 0, 9);
    Parsed p = parse({concat({bad, good, ONE_MORE})});
    EXPECT_NE(p.err.find(std::string("main[parseAudio()]:")), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(std::string("> ") + c.message + "\n"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find(std::string("zendro-test: ") + c.message + "\n"), std::string::npos) << p.err;  // syslog
    EXPECT_NE(p.out.find("Audio: Out of sync, skipped 576 bytes\n"), std::string::npos) << p.out;
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].bytes, good);
    EXPECT_EQ(player.audio.fill, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioHeaderTest,
    testing::Values(HeaderCase{"IdZero", fields(2, 10, 1, 0, 0), "Audio: MPEG 1/2 audio frames required"},
                    HeaderCase{"FreeFormat", fields(2, 0, 1, 0), "Audio: Free format not supported"},
                    HeaderCase{"LayerThree", fields(1, 10, 1, 0), "Audio: Only layer 1 or 2 is supported. Got layer 3"},
                    HeaderCase{"LayerFieldZero", fields(0, 10, 1, 0),
                               "Audio: Only layer 1 or 2 is supported. Got layer 4"},
                    HeaderCase{"ReservedSampleRate", fields(2, 10, 3, 0), "Audio: Illegal sample rate"},
                    HeaderCase{"BitRateIndex15", fields(2, 15, 1, 0), "Audio: Zero frame size"},
                    HeaderCase{"BitRateIndex15Padded", unprotected(fields(3, 15, 1, 1)), "Audio: Zero frame size"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(AudioParserTest, ReservedSampleRateClearsTheStoredRate)
{
    parse({concat({audioFrame(layerTwo()), ONE_MORE})});
    EXPECT_EQ(player.audio.sampleRate, 48000);
    // The byte left from the first call lies before this header, so the parser must resynchronise
    // first. Refusing the header then has to overwrite the 48000 stored earlier.
    parse({concat({audioFrame(fields(2, 10, 3, 0), 100), Bytes(10, 0)})});
    EXPECT_EQ(player.audio.sampleRate, 0);
}

TEST_F(AudioParserTest, OutOfSyncSkipsThreeBytes)
{
    Bytes frame = audioFrame(layerTwo());
    ASSERT_EQ(frame.size(), 576u);
    // The 0xFF among the garbage is followed by 0x34, whose upper four bits are not all set, so it
    // must be skipped as no syncword.
    Bytes stream = concat({Bytes{0x12, 0xFF, 0x34}, frame});
    Parsed p = parse({stream});  // exactly 3 + 576 bytes: not more than the frame
    // The format is announced as soon as the header is accepted, although the frame itself is
    // still waiting for a byte behind it.
    EXPECT_EQ(p.out, "Audio: Out of sync, skipped 3 bytes\nAudio format: 192Kbit/s 48.0KHz\n");
    EXPECT_TRUE(p.blocks.empty());
    p = parse({ONE_MORE});
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].bytes, frame);
    EXPECT_EQ(p.out, "");
    // A kbit counts as 1024 bits here: 192 << 10 is 196608, not 192000.
    EXPECT_EQ(player.audio.bitRate, 192 << 10);
    EXPECT_TRUE(player.audio.present);
    EXPECT_EQ(readStatus(0, "Audio"), "yes");
    EXPECT_EQ(readStatus(0, "AudioFormat"), audioSourceTypeString[1]);
}

TEST_F(AudioParserTest, FormatIsAnnouncedOnce)
{
    player.config.statusId = 3;
    Bytes first = audioFrame(fields(3, 1, 0, 1));
    Bytes other = audioFrame(fields(2, 14, 2, 0));
    Parsed p = parse({concat({first, other, first, ONE_MORE})});
    EXPECT_EQ(p.out, "Audio format: 32Kbit/s 44.1KHz\n");
    EXPECT_NE(p.err.find("zendro-test: Audio format: 32Kbit/s 44.1KHz\n"), std::string::npos) << p.err;
    EXPECT_EQ(p.blocks.size(), 3u);
    EXPECT_EQ(player.audio.bitRate, 32 << 10);     // the first header's
    EXPECT_EQ(player.audio.sampleRate, 44100);      // the latest header's
    EXPECT_EQ(readStatus(3, "Audio"), "yes");
}

TEST_F(AudioParserTest, FrameLengths)
{
    struct Case {
        AudioFields header;
        size_t length;
        const char* format;
    };
    const Case cases[] = {
        {fields(3, 1, 0, 1), 36, "Audio format: 32Kbit/s 44.1KHz\n"},    // (8 + 1) x 4
        {fields(3, 14, 2, 0), 672, "Audio format: 448Kbit/s 32.0KHz\n"}, // 168 x 4
        {fields(2, 10, 1, 0), 576, "Audio format: 192Kbit/s 48.0KHz\n"},
        {fields(2, 14, 2, 1), 1729, "Audio format: 384Kbit/s 32.0KHz\n"},
        {fields(2, 1, 0, 0), 104, "Audio format: 32Kbit/s 44.1KHz\n"},  // 104.48 truncated
    };
    for (const Case& c : cases) {
        // The format is announced only once per player state, so each case needs a fresh state to
        // see its own announcement.
        resetPlayerState();
        setRunning(1);
        player.shared.streamSynced = true;
        Bytes frame = audioFrame(c.header, c.length);
        // The second frame checks the length of the first: if that were a byte off, the next
        // header would not be where the parser looks. For the first case, 12 x 32000 / 44100 is
        // 8.7, cut to 8 slots, plus one for padding, times 4 bytes gives 36.
        Parsed p = parse({concat({frame, frame, ONE_MORE})});
        EXPECT_EQ(p.out, c.format);
        ASSERT_EQ(p.blocks.size(), 2u) << c.length;
        EXPECT_EQ(p.blocks[0].length, c.length);
        EXPECT_EQ(p.blocks[1].bytes, frame);
    }
}

TEST_F(AudioParserTest, ACompleteFrameWaitsForOneMoreByte)
{
    Bytes frame = audioFrame(layerTwo());
    player.demux.audioPTS = 1000;
    EXPECT_TRUE(parse({frame}).blocks.empty());
    EXPECT_EQ(player.audio.fill, 576u);
    player.demux.audioPTS = 2000;  // the next packet's timestamp is not the frame's
    Parsed p = parse({ONE_MORE});
    ASSERT_EQ(p.blocks.size(), 1u);
    // The frame began in the packet timed 1000 and keeps that time, even though the packet that
    // completes it has set audioPTS to 2000.
    EXPECT_EQ(p.blocks[0].pts, 1000);
    EXPECT_EQ(player.audio.fill, 1u);
}

// Frames with their own times, cut into packets as a test chooses; the
// frames' times as the rule gives them: a packet's timestamp belongs to the
// first frame that starts in it, every other frame is the frame before it
// plus that frame's duration.
struct FrameTimes {
    Bytes stream;  // the frames, then one byte more
    std::vector<AudioParserTest::Packet> packets;
    std::vector<int64_t> expected;
};

// Builds the packets and, independently of the parser, the time each frame should get. packetBytes
// must return at least 1, or the loop would not advance. timed is asked once for each packet in
// which a frame starts, and not for the others.
FrameTimes cutIntoPackets(const AudioFields& header, double ticks, const std::vector<int64_t>& own,
                          const std::function<size_t()>& packetBytes, const std::function<bool()>& timed)
{
    FrameTimes t;
    std::vector<size_t> starts;
    for (size_t i = 0; i < own.size(); ++i) {
        starts.push_back(t.stream.size());
        append(t.stream, audioFrame(header, 0, (unsigned char)i));
    }
    t.stream.push_back(0xAB);
    t.expected.resize(own.size());
    size_t frame = 0;
    // Kept as a double so that fractions add up: a 44.1 kHz frame lasts about 2351.02 ticks, and
    // rounding at every frame would drift. If the first packet has no timestamp, the count starts
    // from 0.
    double next = 0;
    for (size_t at = 0; at < t.stream.size();) {
        size_t end = std::min(t.stream.size(), at + packetBytes());
        AudioParserTest::Packet packet = {Bytes(t.stream.begin() + at, t.stream.begin() + end),
                                          AudioParserTest::NO_PTS};
        // The frame index runs on across packets, and a frame belongs to the packet holding its
        // first byte. With 576-byte frames and 1000-byte packets, frames 0 and 1 start in the
        // first packet and frames 2 and 3 in the second.
        for (bool first = true; frame < own.size() && starts[frame] < end; ++frame, first = false) {
            if (first && timed())
                packet.pts = own[frame];
            bool ownTime = first && packet.pts != AudioParserTest::NO_PTS;
            t.expected[frame] = ownTime ? own[frame] : llround(next);
            // A timestamp restarts the count and discards the accumulated fraction; otherwise the
            // count just moves on by one duration.
            next = (ownTime ? own[frame] : next) + ticks;
        }
        t.packets.push_back(packet);
        at = end;
    }
    return t;
}

// The packets are cut across the frames in several ways and carry the
// timestamp of the first frame starting in them, all of them or only some;
// the frames' own times jump halfway.
TEST_F(AudioParserTest, EachFrameCarriesTheTimeOfThePacketItStartsIn)
{
    const int64_t FIRST = 900000, JUMP = 900;
    const int FRAMES = 12;
    struct Case {
        const char* name;
        AudioFields header;
        double ticks;         // duration of one frame
        size_t packetBytes;
        int timedEvery;       // of the packets in which a frame starts, every n-th has a timestamp
    };
    // With every other packet timed, frame 6 starts in an untimed packet and is expected at 900000
    // + 6 x 2160 = 912960, without the jump. Frame 7 opens the next timed packet and gets 916020,
    // jump included. With only the first packet timed, the jump never shows.
    const Case cases[] = {
        {"frames straddle packets", layerTwo(), 2160, 2048, 1},
        {"packets smaller than a frame", layerTwo(), 2160, 250, 1},
        {"one frame per packet", layerTwo(), 2160, 576, 1},
        {"one byte more than a frame", layerTwo(), 2160, 577, 1},
        {"every other packet timed", layerTwo(), 2160, 1000, 2},
        {"only the first packet timed", layerTwo(), 2160, 700, 1000},
        {"44.1 kHz, a fraction of a tick per frame", fields(2, 10, 0, 0), 1152 * 90000 / 44100.0, 900, 3},
        {"Layer I", fields(3, 10, 1, 0), 720, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        setRunning(1);
        player.shared.streamSynced = true;
        std::vector<int64_t> own;
        for (int i = 0; i < FRAMES; ++i)
            own.push_back(FIRST + llround(i * c.ticks) + (i >= FRAMES / 2 ? JUMP : 0));
        // Counts the packets in which a frame starts, from 0, so the first of them has a timestamp
        // in every case.
        int framePackets = 0;
        FrameTimes t = cutIntoPackets(
            c.header, c.ticks, own, [&] { return c.packetBytes; },
            [&] { return framePackets++ % c.timedEvery == 0; });
        Parsed p = parsePackets(t.packets);
        ASSERT_EQ(p.blocks.size(), size_t(FRAMES));
        for (int i = 0; i < FRAMES; ++i)
            EXPECT_EQ(p.blocks[i].pts, t.expected[i]) << "frame " << i;
    }
}

// Twenty minutes of 44.1 kHz audio in packets of random sizes, a third of
// them without timestamp, the source's clock stepping now and then: no frame
// time drifts or goes astray over the run.
TEST_F(AudioParserTest, FrameTimesHoldOverTwentyMinutesOfRandomPackets)
{
    const double TICKS = 1152 * 90000 / 44100.0;
    const int FRAMES = 46000;
    // The fixed seed makes every run use the same packet sizes, gaps and clock steps.
    std::mt19937 random(7);
    std::vector<int64_t> own;
    int64_t step = 0;
    for (int i = 0; i < FRAMES; ++i) {
        // At every thousandth frame the source clock moves by -90 to +90 ticks, at most one
        // millisecond. The cast comes before the subtraction so that the result can be negative.
        if (i % 1000 == 999)
            step += int64_t(random() % 181) - 90;
        // The start lies just below 2^33 (8589934592), which the times pass at frame 398. The
        // expected values carry on upwards there, so a parser that wrapped at 33 bits would fail.
        own.push_back(8589000000LL + llround(i * TICKS) + step);
    }
    FrameTimes t = cutIntoPackets(
        fields(2, 10, 0, 0), TICKS, own, [&] { return size_t(1 + random() % 3000); },
        [&] { return random() % 3 != 0; });
    // The collector is attached before parsing begins, unlike parsePackets(), which drains the
    // buffer afterwards. This run writes 46000 frames of 626 bytes, about 28.8 MB.
    BlockCollector collector(player.shared.audioBuffer);
    for (const Packet& packet : t.packets) {
        if (packet.pts != NO_PTS)
            player.demux.audioPTS = packet.pts;
        parseAudio(packet.bytes.data(), uint16_t(packet.bytes.size()), packet.pts != NO_PTS);
    }
    std::vector<Block> blocks = collector.finish();
    ASSERT_EQ(blocks.size(), size_t(FRAMES));
    // Mismatches are counted instead of checked one by one, so a drift gives one failure and not
    // thousands.
    int wrong = 0;
    for (int i = 0; i < FRAMES; ++i)
        wrong += blocks[i].pts != t.expected[i];
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(blocks.back().pts, t.expected.back());
    // Timestamps waiting for a frame must not pile up, even though many small packets contain no
    // frame start.
    EXPECT_LE(player.audio.packetTimeCount, 2u);
}

TEST_F(AudioParserTest, FramesSplitAcrossCalls)
{
    Bytes stream;
    for (int i = 0; i < 6; ++i)
        append(stream, audioFrame(layerTwo(), 0, (unsigned char)i));
    // The sizes cut inside the four header bytes, just after them, and one byte to either side of
    // a frame, where the cut moves by a byte with every frame.
    for (size_t n : {1, 2, 3, 4, 5, 575, 577, 1000}) {
        resetPlayerState();
        setRunning(1);
        player.shared.streamSynced = true;
        std::vector<Bytes> calls;
        for (size_t at = 0; at < stream.size(); at += n)
            calls.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + n));
        Parsed p = parse(calls);
        ASSERT_EQ(p.blocks.size(), 5u) << n;
        // The stream has no byte after its sixth frame, so that frame stays in the accumulator and
        // the output is the stream less its last 576 bytes.
        EXPECT_EQ(joinBlocks(p.blocks), Bytes(stream.begin(), stream.end() - 576)) << n;
    }
}

TEST_F(AudioParserTest, DropsAndDuplicates)
{
    player.config.verbose = true;
    // A marker value: dropped frames must leave lastFramePTS alone, so 777 is still there after
    // both drops. Each drop moves adjustAudio one step towards 0, from -2 to -1 to 0.
    player.audio.lastFramePTS = 777;
    player.latency.adjustAudio = -2;
    player.demux.audioPTS = 1000;
    Bytes a = audioFrame(layerTwo(), 0, 1);
    Bytes b = audioFrame(layerTwo(), 0, 2);
    Bytes c = audioFrame(layerTwo(), 0, 3);
    Parsed p = parse({concat({a, b, ONE_MORE})});
    EXPECT_TRUE(p.blocks.empty());
    EXPECT_EQ(player.latency.adjustAudio, 0);
    EXPECT_EQ(player.audio.lastFramePTS, 777);
    EXPECT_EQ(p.out, "Audio format: 192Kbit/s 48.0KHz\nDropping audio frame\nDropping audio frame\n");

    // Discards the byte left from the previous call, so the next frame starts at the front of the
    // accumulator and no resync message mixes into the output.
    player.audio.fill = 0;
    player.demux.audioPTS = 2000;
    p = parse({concat({a, ONE_MORE})});
    EXPECT_EQ(player.audio.lastFramePTS, 2000);
    player.audio.fill = 0;
    // This is 3600 ticks after the last frame, not one duration of 2160. The first copy is thus
    // seen to take lastFramePTS, 2000, and not 5600 - 2160 = 3440.
    player.demux.audioPTS = 5600;
    player.latency.adjustAudio = 1;
    p = parse({concat({b, c, ONE_MORE})});
    EXPECT_EQ(p.out, "Duplicating audio frame\n");
    ASSERT_EQ(p.blocks.size(), 3u);  // b twice, then c
    EXPECT_EQ(p.blocks[0].bytes, b);
    EXPECT_EQ(p.blocks[0].pts, 2000);
    EXPECT_EQ(p.blocks[1].bytes, b);
    EXPECT_EQ(p.blocks[1].pts, 5600);
    EXPECT_EQ(p.blocks[2].bytes, c);
    EXPECT_EQ(p.blocks[2].pts, 5600 + 2160);  // the second frame to start in the packet
    EXPECT_EQ(player.latency.adjustAudio, 0);
    EXPECT_EQ(player.audio.lastFramePTS, 5600 + 2160);
}

TEST_F(AudioParserTest, NothingIsWrittenBeforeSync)
{
    player.shared.streamSynced = false;
    player.demux.audioPTS = 4000;
    player.latency.adjustAudio = -1;
    Bytes frame = audioFrame(layerTwo());
    Parsed p = parse({concat({frame, frame, frame, ONE_MORE})});
    EXPECT_TRUE(p.blocks.empty());
    EXPECT_EQ(player.latency.adjustAudio, 0);
    // Before sync the pending drop is still used up and frame times still advance, ending at 8320;
    // only the writing and the display position wait.
    EXPECT_EQ(player.audio.lastFramePTS, 4000 + 2 * 2160);  // the third frame's time
    EXPECT_EQ(player.audio.fill, 1u);
    EXPECT_EQ(player.audio.framePosition, 0);
}

// A frame's display position: the latest picture with a timestamp of its own
// plus the frame's own time after that picture's.
TEST_F(AudioParserTest, AudioPositionFollowsTheFramesOwnTime)
{
    struct Case {
        int64_t audioPTS;
        int64_t videoPTS;
        int videoPosition;
        double frameRate;
        int expected;
    };
    // The position is the picture's plus (audioPTS - videoPTS) x frameRate / 90000, truncated
    // after the sum. The first case gives 10 + 3600 x 25 / 90000 = 11. Just under half a frame
    // early gives about 9.5 and so 9, while from position 0 the small negative sum becomes 0.
    const Case cases[] = {
        {903600, 900000, 10, 25, 11},
        {900000, 900000, 10, 25, 10},
        {896400, 900000, 10, 25, 9},
        {900000 + 1799, 900000, 10, 25, 10},    // 10.4998: truncated
        {900000 - 1799, 900000, 10, 25, 9},     // 9.5002
        {900000 - 1799, 900000, 0, 25, 0},      // -0.4998: toward zero
        {903600, 900000, 0, 29.970029830932617, 1},
        {903600, 900000, 10, 0, 10},            // no frame rate
    };
    player.shared.streamSynced = true;
    Bytes frame = audioFrame(layerTwo());
    for (const Case& c : cases) {
        player.demux.audioPTS = 1;  // the packet clock does not matter
        player.analysis.videoPositionPTS = c.videoPTS;
        player.analysis.videoFramePosition = c.videoPosition;
        player.analysis.frameRate = c.frameRate;
        // Calls the writer directly with a whole frame and its time, so neither the accumulator
        // nor the packet times take part.
        writeAudioFrame(frame.data(), uint16_t(frame.size()), c.audioPTS);
        EXPECT_EQ(player.audio.framePosition, c.expected) << c.audioPTS << " " << c.frameRate;
    }
}

TEST_F(AudioParserTest, WriteRefusesAFrameWithoutSyncword)
{
    // The syncword is twelve set bits; FF E0 has only eleven, so the frame is refused. The second
    // call below passes a single byte, too short to hold a syncword at all.
    Bytes notAFrame = {0xFF, 0xE0, 1, 2};
    CapturedOutput stderrCapture(STDERR_FILENO);
    writeAudioFrame(notAFrame.data(), uint16_t(notAFrame.size()), 5);
    writeAudioFrame(notAFrame.data(), 1, 5);
    std::string err = stderrCapture.finish();
    EXPECT_NE(err.find("main[writeAudioFrame()]:"), std::string::npos) << err;
    EXPECT_NE(err.find("> Audio stream error!!!!\n"), std::string::npos) << err;
    EXPECT_NE(err.find("zendro-test: Audio stream error!!!!\n"), std::string::npos) << err;
    EXPECT_TRUE(drainBlocks(player.shared.audioBuffer).empty());
}

TEST_F(AudioParserTest, SyncwordInTheLastBytesHeld)
{
    Bytes frame = audioFrame(layerTwo());
    Bytes garbage(40, 0x11);
    // The syncword arrives in the last two bytes of the first call: not found yet.
    Parsed p = parse({concat({garbage, Bytes(frame.begin(), frame.begin() + 2)})});
    EXPECT_EQ(p.out, "");
    // All 42 bytes are kept and nothing is reported yet. The 40 garbage bytes are skipped only in
    // the next call, when the header can be read.
    EXPECT_EQ(player.audio.fill, 42u);
    p = parse({concat({Bytes(frame.begin() + 2, frame.end()), ONE_MORE})});
    EXPECT_EQ(p.out, "Audio: Out of sync, skipped 40 bytes\nAudio format: 192Kbit/s 48.0KHz\n");
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].bytes, frame);
}

TEST_F(AudioParserTest, AccumulatorNeverOverflows)
{
    Bytes frame = audioFrame(layerTwo());
    // 65535 is the largest length parseAudio() can be given. Repeated input of that size without a
    // syncword forces the parser to discard bytes in order to stay within the accumulator.
    Bytes noSync(65535, 0x00);
    Bytes endsInFF = noSync;
    // The last byte could be the first half of a syncword, so it must survive the discarding; the
    // next call starts with the frame's second byte.
    endsInFF.back() = 0xFF;
    std::vector<Bytes> calls = {noSync, noSync, noSync, endsInFF,
                                concat({Bytes(frame.begin() + 1, frame.end()), ONE_MORE})};
    Parsed p = parse(calls);
    EXPECT_LE(player.audio.fill, uint32_t(AUDIO_ACCUMULATOR_BYTES));
    ASSERT_EQ(p.blocks.size(), 1u);  // the syncword split over the last two calls survived
    EXPECT_EQ(p.blocks[0].bytes, frame);
    EXPECT_EQ(player.audio.fill, 1u);
}

TEST_F(AudioParserTest, StoppedPlayerKeepsTheBytes)
{
    setRunning(0);
    Bytes frame = audioFrame(layerTwo());
    parse({concat({frame, ONE_MORE})});
    // While the player is stopped the bytes are stored but not examined: 576 and the one after,
    // with no header read and so no audio reported present.
    EXPECT_EQ(player.audio.fill, 577u);
    EXPECT_FALSE(player.audio.present);
}

TEST_F(AudioParserTest, RandomBytesStayInBounds)
{
    Bytes good = concat({audioFrame(layerTwo(), 0, 1), audioFrame(fields(3, 1, 0, 1), 0, 2)});
    for (unsigned seed = 1; seed <= 200; ++seed) {
        resetPlayerState();
        setRunning(1);
        player.shared.streamSynced = true;
        std::mt19937 random(seed);
        std::vector<Bytes> calls;
        for (int i = 0; i < 30; ++i) {
            // Three seeds in four give chunks of 0 to 3 bytes, including empty calls; seeds
            // divisible by 4 give up to 2999.
            Bytes call(random() % (seed % 4 ? 4 : 3000));  // chunks of 0 to 3 bytes, or larger
            for (auto& b : call) {
                unsigned r = random() % 6;
                // A third of the bytes are 0xFF and another sixth have their upper four bits set,
                // so false syncwords are frequent and the header checks are exercised far more
                // than by uniform noise.
                b = r < 2 ? 0xFF : r == 2 ? (unsigned char)(0xF0 | (random() & 15)) : (unsigned char)random();
            }
            if (i % 5 == 0)
                append(call, good);
            calls.push_back(call);
        }
        Parsed p = parse(calls);
        EXPECT_LE(player.audio.fill, uint32_t(AUDIO_ACCUMULATOR_BYTES));
        // How many frames come out depends on the noise, so only what must hold for every block is
        // checked: it starts with the twelve-bit syncword.
        for (const Block& block : p.blocks) {
            EXPECT_EQ(block.bytes[0], 0xFF);
            EXPECT_EQ(block.bytes[1] & 0xF0, 0xF0);
        }
    }
}
