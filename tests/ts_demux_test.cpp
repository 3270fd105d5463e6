// Transport-stream demultiplexer: the program stream's output from the same
// PES packets in TS, cut anywhere; the program chosen from the PAT and PMTs;
// continuity losses, garbage between packets, a PMT that moves the streams;
// the PCR as the jitter meter's clock and its discontinuity; a program
// without MPEG video.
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

const std::string STATUS_DIR = usePrivateStatusDir();

const int PMT_PID = 0x1000;
const int VIDEO_PID = 0x100;
const int AUDIO_PID = 0x101;
const int AC3_PID = 0x102;

struct Output {
    bool result = true;
    std::string out;
    std::string err;
    Bytes video;  // every unit, then the one left open
    std::vector<Block> videoUnits;
    std::vector<Block> audio;
};

void freshBufferingPlayer()
{
    resetPlayerState();
    setRunning(1);
    player.shared.phase = PHASE_PREBUFFERING;
    player.shared.streamSynced = true;
}

// Feeds the stream in chunks ending at the cuts, each its own allocation.
Output run(const Bytes& stream, int kind, const std::vector<size_t>& cuts = {})
{
    freshBufferingPlayer();
    Output out;
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    CapturedOutput stdoutCapture;
    CapturedOutput stderrCapture(STDERR_FILENO);
    size_t from = 0;
    for (size_t end : ends) {
        Bytes chunk(stream.begin() + from, stream.begin() + end);
        out.result = demuxInput(chunk.data(), uint32_t(chunk.size()), kind, nullptr);
        from = end;
        if (!out.result)
            break;
    }
    out.err = stderrCapture.finish();
    out.out = stdoutCapture.finish();
    out.videoUnits = drainBlocks(player.shared.videoBuffer);
    out.video = joinBlocks(out.videoUnits);
    append(out.video, Bytes(player.scan.videoUnit, player.scan.videoUnit + player.scan.videoUnitLength));
    out.audio = drainBlocks(player.shared.audioBuffer);
    return out;
}

Bytes pictureUnits(int temporalReference, int type, uint32_t seed, int slices)
{
    Bytes es = concat({pictureHeader(temporalReference, type), pictureCodingExtension()});
    for (int row = 1; row <= slices; ++row)
        append(es, slice(row, sliceContent(150 + 37 * row, seed + row)));
    return es;
}

Bytes frames(int count, unsigned char seed)
{
    Bytes all;
    for (int i = 0; i < count; ++i)
        append(all, audioFrame(AudioFields(), 0, (unsigned char)(seed + i)));
    return all;
}

// The PES packets of a small stream: a GOP of three pictures, the middle one
// without a timestamp, a video packet of open length (as a transport stream
// allows), audio packets between them.
struct SamplePes {
    unsigned char streamId;
    Bytes pes;
};

std::vector<SamplePes> samplePes()
{
    PesOptions openLength;
    openLength.pts = 907200;
    openLength.dts = 903600;
    openLength.packetLength = 0;
    Bytes last = pictureUnits(1, B_PICTURE, 30, 8);
    Bytes openPes = pesPacket(0xE0, last, openLength);
    return {
        {0xE0, pesPacket(0xE0, concat({sequenceHeader(), sequenceExtension(), gopHeader(),
                                       pictureUnits(2, I_PICTURE, 10, 6)}), 900000)},
        {0xC0, pesPacket(0xC0, frames(3, 1), 899000)},
        {0xE0, pesPacket(0xE0, pictureUnits(0, B_PICTURE, 20, 5))},
        {0xC0, pesPacket(0xC0, frames(2, 9), 905480)},
        {0xE0, openPes},
        {0xC0, pesPacket(0xC0, frames(2, 17), 909800)},
        {0xE0, pesPacket(0xE0, concat({pictureUnits(5, P_PICTURE, 40, 3), sequenceEnd()}), 918000)},
    };
}

// The same packets as a program stream; the video packet of open length
// carries its true length there.
Bytes sampleProgramStream()
{
    Bytes stream = concat({packHeader(0), systemHeader()});
    for (const SamplePes& p : samplePes()) {
        Bytes pes = p.pes;
        if (pes[4] == 0 && pes[5] == 0) {
            size_t length = pes.size() - 6;
            pes[4] = (unsigned char)(length >> 8);
            pes[5] = (unsigned char)length;
        }
        append(stream, pes);
    }
    return concat({stream, programEnd()});
}

struct Counters {
    int pat = 0, pmt = 0, video = 0, audio = 0, other = 0;
};

Bytes programTables(Counters& c, int version = 0, int videoPid = VIDEO_PID, int audioPid = AUDIO_PID)
{
    return concat({tsSectionPackets(TS_PAT_PID, patSection({{1, PMT_PID}}), &c.pat),
                   tsSectionPackets(PMT_PID,
                                    pmtSection(1, videoPid,
                                               {{STREAM_TYPE_MPEG2_VIDEO, videoPid},
                                                {STREAM_TYPE_MPEG1_AUDIO, audioPid},
                                                {STREAM_TYPE_AC3, AC3_PID}},
                                               version),
                                    &c.pmt)});
}

// The sample as a transport stream, with AC-3 packets to pass over and a
// PCR on each video packet.
Bytes sampleTransportStream()
{
    Counters c;
    Bytes stream = programTables(c);
    int64_t pcr = 880000;
    for (const SamplePes& p : samplePes()) {
        bool video = isVideoStream(p.streamId);
        TsPesOptions options;
        if (video)
            options.pcr = pcr += 3600;
        append(stream, tsPesPackets(video ? VIDEO_PID : AUDIO_PID, p.pes, video ? &c.video : &c.audio, options));
        append(stream, tsPesPackets(AC3_PID, pesPacket(0xBD, Bytes(300, 0x0B), 900000), &c.other));
    }
    return stream;
}

void expectSameOutput(const Output& ts, const Output& ps, const std::string& what)
{
    ASSERT_TRUE(ts.result) << what << ts.out << ts.err;
    ASSERT_EQ(ts.video, ps.video) << what;
    ASSERT_EQ(ts.videoUnits, ps.videoUnits) << what;
    ASSERT_EQ(ts.audio, ps.audio) << what;
}

}  // namespace

// The program stream's handling, from the same packets: the same units with
// the same timestamps, the same audio frames with theirs; the streams and
// programs passed over are named.
TEST(TsDemuxTest, GivesWhatTheProgramStreamGives)
{
    Output ps = run(sampleProgramStream(), INPUT_PROGRAM_STREAM);
    ASSERT_TRUE(ps.result);
    ASSERT_GT(ps.videoUnits.size(), 20u);
    ASSERT_EQ(ps.audio.size(), 6u);
    Output ts = run(sampleTransportStream(), INPUT_TRANSPORT_STREAM);
    expectSameOutput(ts, ps, "whole");
    EXPECT_NE(ts.out.find("Transport stream: program 1 (PMT version 0): video PID 256 (stream type 0x02)\n"),
              std::string::npos)
        << ts.out;
    EXPECT_NE(ts.out.find("Transport stream: audio PID 257 (stream type 0x03)\n"), std::string::npos);
    EXPECT_NE(ts.out.find("Transport stream: passing over PID 258 (stream type 0x81, AC-3)\n"), std::string::npos);
    EXPECT_EQ(ts.err, "");
    EXPECT_EQ(player.demux.lastRawVideoPTS, 918000);
}

TEST(TsDemuxTest, CutAnywhereGivesTheSameOutput)
{
    Bytes stream = sampleTransportStream();
    Output whole = run(stream, INPUT_TRANSPORT_STREAM);
    for (size_t cut = 1; cut < 2 * TS_PACKET_BYTES + 2; ++cut)
        expectSameOutput(run(stream, INPUT_TRANSPORT_STREAM, {cut}), whole, "cut " + std::to_string(cut));
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 random(seed);
        std::vector<size_t> cuts;
        for (size_t at = random() % 300; at < stream.size(); at += random() % (seed % 2 ? 9 : 700))
            cuts.push_back(at);
        expectSameOutput(run(stream, INPUT_TRANSPORT_STREAM, cuts), whole, "seed " + std::to_string(seed));
    }
}

// A lost packet is reported as a lost datagram is; the video after it goes
// on from the next start code, the audio from the next PES packet. A packet
// that comes twice is taken once.
TEST(TsDemuxTest, ALossCutsToTheNextStartCode)
{
    Bytes stream = sampleTransportStream();
    Output clean = run(stream, INPUT_TRANSPORT_STREAM);
    // The first video PES: PAT, PMT, then its packets from 2 on.
    const size_t lost = 4;
    Bytes packet = tsPacketAt(stream, lost);
    ASSERT_EQ(packet[2], VIDEO_PID & 0xFF);
    ASSERT_EQ(packet[1] & 0x40, 0) << "a packet inside the PES";
    Output out = run(withoutTsPacket(stream, lost), INPUT_TRANSPORT_STREAM);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.err, "Video packet lost! Got 3, expected 2.\n");

    // The bytes the packet carried, found in the clean output, and what
    // follows them up to the next start code, are gone; nothing else.
    Bytes carried(packet.end() - 184, packet.end());
    auto at = std::search(clean.video.begin(), clean.video.end(), carried.begin(), carried.end());
    ASSERT_NE(at, clean.video.end());
    const Bytes prefix = {0, 0, 1};
    auto next = std::search(at + 184, clean.video.end(), prefix.begin(), prefix.end());
    Bytes expected(clean.video.begin(), at);
    expected.insert(expected.end(), next, clean.video.end());
    EXPECT_EQ(out.video, expected);
    EXPECT_EQ(out.audio, clean.audio);

    // An audio packet lost: that PES packet's frames are gone, the rest stay.
    size_t audioAt = 0;
    for (size_t i = 0; i * TS_PACKET_BYTES < stream.size(); ++i) {
        Bytes p = tsPacketAt(stream, i);
        if ((p[1] & 0x1F) == (AUDIO_PID >> 8) && p[2] == (AUDIO_PID & 0xFF) && (p[1] & 0x40)) {
            audioAt = i + 1;  // the second packet of the first audio PES
            break;
        }
    }
    Output noAudio = run(withoutTsPacket(stream, audioAt), INPUT_TRANSPORT_STREAM);
    EXPECT_EQ(noAudio.err, "Audio packet lost! Got 2, expected 1.\n");
    EXPECT_EQ(noAudio.video, clean.video);
    ASSERT_EQ(noAudio.audio.size(), clean.audio.size() - 3);
    EXPECT_TRUE(std::equal(noAudio.audio.begin(), noAudio.audio.end(), clean.audio.begin() + 3));

    // Each packet twice: the copies are passed over.
    Bytes doubled;
    for (size_t i = 0; i * TS_PACKET_BYTES < stream.size(); ++i) {
        append(doubled, tsPacketAt(stream, i));
        append(doubled, tsPacketAt(stream, i));
    }
    Output twice = run(doubled, INPUT_TRANSPORT_STREAM);
    expectSameOutput(twice, clean, "doubled");
    EXPECT_EQ(twice.err, "");
}

// Garbage between packets, a stray sync byte in it too, is passed over to the
// next packet that the one after it confirms.
TEST(TsDemuxTest, ResynchronisesAfterGarbage)
{
    Bytes stream = sampleTransportStream();
    Output clean = run(stream, INPUT_TRANSPORT_STREAM);
    // The stray sync byte's packet would end on the next packet's second byte.
    Bytes garbage(250, 0x5A);
    garbage[63] = TS_SYNC_BYTE;
    Bytes dirty;
    size_t packets = stream.size() / TS_PACKET_BYTES;
    for (size_t i = 0; i < packets; ++i) {
        append(dirty, tsPacketAt(stream, i));
        if (i % 7 == 3)
            append(dirty, garbage);
    }
    Output out = run(dirty, INPUT_TRANSPORT_STREAM);
    expectSameOutput(out, clean, "garbage");
    EXPECT_NE(out.err.find("Transport stream: 250 bytes passed over to the next sync byte\n"), std::string::npos)
        << out.err;
    // Garbage before the first packet too.
    expectSameOutput(run(concat({garbage, stream}), INPUT_TRANSPORT_STREAM), clean, "leading garbage");
}

// A new PMT version that moves video and audio to other PIDs is followed;
// packets left on the old PIDs are passed over.
TEST(TsDemuxTest, FollowsAPmtThatMovesTheStreams)
{
    std::vector<SamplePes> pes = samplePes();
    Counters c;
    Bytes stream = programTables(c);
    Counters moved;
    for (size_t i = 0; i < pes.size(); ++i) {
        bool video = isVideoStream(pes[i].streamId);
        bool after = i >= 3;
        if (i == 3)
            append(stream, programTables(c, 1, 0x200, 0x201));
        int pid = (video ? VIDEO_PID : AUDIO_PID) + (after ? 0x100 : 0);
        int* counter = video ? (after ? &moved.video : &c.video) : (after ? &moved.audio : &c.audio);
        append(stream, tsPesPackets(pid, pes[i].pes, counter));
        if (after)
            append(stream, tsPesPackets(video ? VIDEO_PID : AUDIO_PID, pes[i].pes, video ? &c.video : &c.audio));
    }
    Output expected = run(sampleTransportStream(), INPUT_TRANSPORT_STREAM);
    Output out = run(stream, INPUT_TRANSPORT_STREAM);
    expectSameOutput(out, expected, "moved");
    EXPECT_EQ(out.err, "");
    EXPECT_NE(out.out.find("Transport stream: program 1 (PMT version 1): video PID 512 (stream type 0x02)\n"),
              std::string::npos)
        << out.out;
}

// The first program of the PAT that holds MPEG video plays, even when its PMT
// comes after the other's; a stream whose programs hold none ends the run,
// naming what they hold.
TEST(TsDemuxTest, ChoosesTheFirstProgramWithMpegVideo)
{
    Counters c;
    int h264 = 0;
    Bytes pat = tsSectionPackets(TS_PAT_PID, patSection({{1, 0x1000}, {2, 0x1010}, {3, 0x1020}}), &c.pat);
    Bytes avc = tsSectionPackets(
        0x1000, pmtSection(1, 0x300, {{STREAM_TYPE_H264, 0x300}, {STREAM_TYPE_AAC, 0x301}}), &h264);
    Bytes mpeg = tsSectionPackets(
        0x1010, pmtSection(2, VIDEO_PID, {{STREAM_TYPE_MPEG2_VIDEO, VIDEO_PID}, {STREAM_TYPE_MPEG2_AUDIO, AUDIO_PID}}),
        &c.pmt);
    Bytes es = concat({sequenceHeader(), gopHeader(), pictureUnits(0, I_PICTURE, 1, 4)});
    Bytes pes = pesPacket(0xE0, es, 90000);
    Bytes stream = concat({pat, mpeg, tsPesPackets(VIDEO_PID, pes, &c.video), avc, mpeg,
                           tsPesPackets(VIDEO_PID, pes, &c.video), tsPesPackets(VIDEO_PID, pes, &c.video)});
    Output out = run(stream, INPUT_TRANSPORT_STREAM);
    ASSERT_TRUE(out.result) << out.out;
    // The packet before program 1's PMT is not taken: the choice waits for it.
    EXPECT_EQ(out.video, concat({es, es}));
    EXPECT_NE(out.out.find("Transport stream: program 2 (PMT version 0): video PID 256 (stream type 0x02)\n"),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("Transport stream: audio PID 257 (stream type 0x04)\n"), std::string::npos);
    EXPECT_NE(out.out.find("Transport stream: passing over program 1\n"), std::string::npos);
    EXPECT_NE(out.out.find("Transport stream: passing over program 3\n"), std::string::npos);

    int counter = 0;
    Bytes onlyAvc = concat({tsSectionPackets(TS_PAT_PID, patSection({{1, 0x1000}}), &counter), avc,
                            tsPesPackets(0x300, pes, &counter)});
    Output refused = run(onlyAvc, INPUT_TRANSPORT_STREAM);
    EXPECT_FALSE(refused.result);
    EXPECT_TRUE(player.ts.noMpegVideo);
    EXPECT_NE(refused.out.find("No MPEG-1/2 video in the transport stream: program 1 holds stream type 0x1B (H.264)\n"),
              std::string::npos)
        << refused.out;
    EXPECT_TRUE(refused.video.empty());
}

// The PCR is the clock the arrivals are measured against, as the SCR is.
TEST(TsDemuxTest, ThePcrIsTheJitterMetersClock)
{
    freshBufferingPlayer();
    player.shared.phase = PHASE_ANALYSING;
    Counters c;
    Bytes tables = programTables(c);
    CapturedOutput stdoutCapture;
    ASSERT_TRUE(demuxInput(tables.data(), uint32_t(tables.size()), INPUT_TRANSPORT_STREAM, nullptr));
    const int64_t START_US = 10000000;
    // Chunks 40 ms of PCR apart; the fifth comes 30 ms late.
    for (int k = 0; k < 10; ++k) {
        TsPesOptions options;
        options.pcr = 900000 + k * 3600;
        Bytes chunk = tsPesPackets(VIDEO_PID, pesPacket(0xE0, Bytes(100, 0x11)), &c.video, options);
        player.demux.chunkArrival = START_US + k * 40000 + (k == 4 ? 30000 : 0);
        ASSERT_TRUE(demuxInput(chunk.data(), uint32_t(chunk.size()), INPUT_TRANSPORT_STREAM, nullptr));
        measureArrivalJitter(player.demux.chunkArrival);
    }
    EXPECT_EQ(player.jitter.ethernetJitter, 30000);
    EXPECT_FALSE(player.jitter.fromGaps);
}

// At the discontinuity indicator the clocks take the next timestamps as a
// confirmed step, at once; without it a step of 5 s waits for confirmation.
// The jitter meter follows the PCR afresh from there.
TEST(TsDemuxTest, ADiscontinuityRestartsTheClocks)
{
    for (bool discontinuity : {false, true}) {
        SCOPED_TRACE(discontinuity ? "with the indicator" : "without");
        freshBufferingPlayer();
        Counters c;
        Bytes stream = programTables(c);
        TsPesOptions before;
        before.pcr = 890000;
        append(stream, tsPesPackets(VIDEO_PID, pesPacket(0xE0, sequenceHeader(), 900000), &c.video, before));
        append(stream, tsPesPackets(AUDIO_PID, pesPacket(0xC0, frames(1, 1), 900000), &c.audio));
        TsPesOptions after;
        after.pcr = 890000 + 450000;
        after.discontinuity = discontinuity;
        append(stream, tsPesPackets(VIDEO_PID, pesPacket(0xE0, gopHeader(), 1350000), &c.video, after));
        append(stream, tsPesPackets(AUDIO_PID, pesPacket(0xC0, frames(1, 2), 1350000), &c.audio));
        Output out = run(stream, INPUT_TRANSPORT_STREAM);
        ASSERT_TRUE(out.result);
        EXPECT_EQ(player.demux.videoPTS, discontinuity ? 1350000 : 900000);
        EXPECT_EQ(player.demux.audioPTS, discontinuity ? 1350000 : 900000);
        EXPECT_EQ(out.out.find("clock restarts") != std::string::npos, discontinuity) << out.out;
        EXPECT_EQ(out.err, "") << "the counter may jump at the indicator";
    }
}

TEST(TsDemuxTest, TellsATransportStreamByItsSyncBytes)
{
    Bytes stream = sampleTransportStream();
    EXPECT_TRUE(startsTransportStream(stream.data(), 3 * TS_PACKET_BYTES));
    EXPECT_TRUE(startsTransportStream(stream.data(), 1));
    EXPECT_FALSE(startsTransportStream(stream.data() + 1, 3 * TS_PACKET_BYTES));
    Bytes ps = sampleProgramStream();
    EXPECT_FALSE(startsTransportStream(ps.data(), uint32_t(ps.size())));
    Bytes skewed = concat({tsPacketAt(stream, 0), Bytes{0}, tsPacketAt(stream, 1)});
    EXPECT_FALSE(startsTransportStream(skewed.data(), uint32_t(skewed.size())));

    EXPECT_TRUE(isTransportStreamDatagram(stream.data(), 7 * TS_PACKET_BYTES));
    EXPECT_FALSE(isTransportStreamDatagram(stream.data(), 7 * TS_PACKET_BYTES - 1));
    EXPECT_FALSE(isTransportStreamDatagram(stream.data(), 0));
    RtpPacket rtp;
    setRtpPacket(rtp, 1, 1, Bytes(TS_PACKET_BYTES * 2 - 16, 0x47));
    EXPECT_FALSE(isTransportStreamDatagram(rtp.datagram, TS_PACKET_BYTES * 2)) << "an RTP header is no sync byte";
}
