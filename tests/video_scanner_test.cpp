// Start-code scanner: units cut at the right bytes however the stream is
// split, system codes and oversized units refused, never a read past a chunk.
#include <gtest/gtest.h>

#include <random>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "PlayerState.h"
#include "StreamBuilder.h"
#include "VideoScanner.h"
#include "libcommon.h"

namespace {

// These tests feed hand-built MPEG-2 byte streams to scanVideoStartCodes() in chosen chunks and
// compare the units that reach videoBuffer with the ones put in. scan() does the common work: it
// resets the global player, passes the chunks in order, then collects the result of the last call,
// the drained units and the text printed to stdout. A unit is handed on only when the next start
// code is accepted, so the streams close with a sequence end that itself stays open. The fixed
// cases cover split prefixes, surplus zeros, refused codes and the size limit; the last two tests
// use seeded random streams, so a failing seed can be repeated.
struct ScanResult {
    bool result = true;
    std::vector<Bytes> units;
    std::string out;
};

// Every unit handed on reaches videoBuffer (buffering open from the start).
ScanResult scan(const Bytes& stream, const std::vector<size_t>& cuts)
{
    // The reset comes at the start and not at the end, so a test can still read player.scan after
    // scan() returns.
    resetPlayerState();
    setRunning(1);
    player.shared.phase = PHASE_PREBUFFERING;
    player.shared.streamSynced = true;
    ScanResult r;
    // Cuts are ascending offsets no larger than the stream. The stream size is added as the last
    // end, so cuts {4} on 10 bytes give chunks 0-4 and 4-10, and equal neighbours give an empty
    // chunk.
    std::vector<size_t> ends = cuts;
    ends.push_back(stream.size());
    size_t from = 0;
    CapturedOutput stdoutCapture;
    for (size_t end : ends) {
        Bytes chunk(stream.begin() + from, stream.begin() + end);
        // The length is passed as 16 bits, so a test must keep each chunk below 65536 bytes or the
        // scanner would see a shortened one.
        r.result = scanVideoStartCodes(chunk.data(), uint16_t(chunk.size()));
        from = end;
        // Stopping here keeps the failing result; a later call would overwrite it.
        if (!r.result)
            break;
    }
    r.out = stdoutCapture.finish();
    for (const Block& block : drainBlocks(player.shared.videoBuffer))
        r.units.push_back(block.bytes);
    return r;
}

// The end itself is left out because scan() adds it: size 8 with n 4 gives {4}, size 10 gives {4,
// 8}. n must not be 0, or the loop would not end.
std::vector<size_t> everyNBytes(size_t size, size_t n)
{
    std::vector<size_t> cuts;
    for (size_t at = n; at < size; at += n)
        cuts.push_back(at);
    return cuts;
}

// The stream mixes the awkward cases: junk ending in two zeros before the first prefix, two spare
// zeros after the first slice, the highest slice code AF, and a B9 unit with no content.
Bytes sampleStream()
{
    return concat({Bytes{0x47, 0x11, 0, 0}, sequenceHeader(), sequenceExtension(), gopHeader(), pictureHeader(0, 1),
                   pictureCodingExtension(), slice(1, sliceContent(300, 1)), Bytes{0, 0}, slice(2, sliceContent(50, 2)),
                   userData("cc:1234567890"), slice(0xAF, sliceContent(3, 3)), Bytes{0, 0, 1, 0xB9},
                   pictureHeader(1, 2), sequenceEnd()});
}

// Where each unit of sampleStream() starts; the last is the sequence end.
std::vector<Bytes> sampleUnits()
{
    return {sequenceHeader(),
            sequenceExtension(),
            gopHeader(),
            pictureHeader(0, 1),
            pictureCodingExtension(),
            concat({slice(1, sliceContent(300, 1)), Bytes{0, 0}}),
            slice(2, sliceContent(50, 2)),
            userData("cc:1234567890"),
            slice(0xAF, sliceContent(3, 3)),
            Bytes{0, 0, 1, 0xB9},
            pictureHeader(1, 2)};
}

// A unit of the given total length with no zero pair inside.
Bytes longUnit(size_t length, bool withZeros)
{
    // The start code counts towards the length, so the body gets length - 4 bytes. A length below
    // 4 would wrap around, as size_t is unsigned.
    Bytes unit = {0, 0, 1, 0xB2};
    Bytes body = withZeros ? sliceContent(length - 4, 9) : Bytes(length - 4, 0x11);
    return concat({unit, body});
}

// Over RTP, after lost datagrams: the unit the gap cut is dropped (kept when
// the datagram before the gap ended a slice), and nothing goes on before the
// next start code; when the gap crossed into another picture (another
// temporal reference or timestamp), nothing before the next picture header.
TEST(VideoScannerTest, AfterALossTheDecoderGetsNothingBeforeAStartCode)
{
    const uint32_t END_OF_SLICE = 1u << 11;
    const Bytes first = slice(1, sliceContent(300, 1)), cut = slice(2, sliceContent(300, 2)),
                third = slice(3, sliceContent(300, 3)), fourth = slice(4, sliceContent(300, 4));
    const Bytes picture = pictureHeader(0, 1), nextPicture = pictureHeader(1, 3);
    struct Case {
        const char* name;
        uint32_t headerBefore;  // RFC 2250 header of the datagram before the gap
        uint32_t headerAfter;   // and of the one after it
        uint32_t timestampAfter;
        std::vector<Bytes> units;  // after the picture header
    };
    const uint32_t TR0 = 0, TR1 = 1u << 16;
    const Case cases[] = {
        {"within a picture", TR0, TR0, 3600, {first, fourth, nextPicture}},
        {"the slice before the gap was whole", TR0 | END_OF_SLICE, TR0, 3600, {first, cut, fourth, nextPicture}},
        {"into another picture", TR0, TR1, 3600, {first, nextPicture}},
        {"another timestamp", TR0, TR0, 7200, {first, nextPicture}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetPlayerState();
        setRunning(1);
        player.shared.phase = PHASE_PREBUFFERING;
        player.shared.streamSynced = true;
        // Before the gap: the picture, a slice and all of the next (or the
        // first half of it); after: the second half of a slice, another,
        // then a picture.
        Bytes cutShort(cut.begin(), cut.begin() + 150);
        Bytes before = concat({picture, first, c.headerBefore & END_OF_SLICE ? cut : cutShort});
        Bytes after = concat({Bytes(third.begin() + 150, third.end()), fourth, nextPicture, Bytes{0, 0, 1, 0xB7}});
        noteVideoDatagram(c.headerBefore, 3600, 0, before.data(), uint16_t(before.size()));
        ASSERT_TRUE(scanVideoStartCodes(before.data(), uint16_t(before.size())));
        noteVideoDatagram(c.headerAfter, c.timestampAfter, 2, after.data(), uint16_t(after.size()));
        ASSERT_TRUE(scanVideoStartCodes(after.data(), uint16_t(after.size())));
        std::vector<Bytes> units;
        for (const Block& block : drainBlocks(player.shared.videoBuffer))
            units.push_back(block.bytes);
        ASSERT_FALSE(units.empty());
        EXPECT_EQ(units.front(), picture);
        EXPECT_EQ(std::vector<Bytes>(units.begin() + 1, units.end()), c.units);
    }
}

}  // namespace

TEST(VideoScannerTest, CutsUnitsAtTheirStartCodes)
{
    ScanResult r = scan(sampleStream(), {});
    ASSERT_TRUE(r.result);
    EXPECT_EQ(r.units, sampleUnits());
    EXPECT_EQ(player.scan.videoUnitLength, 4);  // the sequence end stays open
}

TEST(VideoScannerTest, SplitAtEveryPointGivesTheSameUnits)
{
    Bytes stream = sampleStream();
    std::vector<Bytes> expected = sampleUnits();
    // Cut 0 and a cut at the stream size are included, which makes the first or the last chunk
    // empty.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        ScanResult r = scan(stream, {cut});
        ASSERT_TRUE(r.result) << "cut " << cut;
        ASSERT_EQ(r.units, expected) << "cut " << cut;
    }
    for (size_t n : {1, 2, 3}) {
        ScanResult r = scan(stream, everyNBytes(stream.size(), n));
        ASSERT_EQ(r.units, expected) << "chunks of " << n;
    }
}

TEST(VideoScannerTest, StartCodeSplitInsideItsPrefix)
{
    // 00 | 00 01 B3, 00 00 | 01 B3, 00 00 01 | B3, as three calls too.
    Bytes stream = concat({gopHeader(), sequenceHeader(), sequenceEnd()});
    // Index of the first zero of the sequence header's prefix. The scanner has to carry a
    // half-seen prefix from one call to the next.
    size_t at = gopHeader().size();
    for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
             {at + 1}, {at + 2}, {at + 3}, {at + 1, at + 2}, {at + 1, at + 2, at + 3}}) {
        ScanResult r = scan(stream, cuts);
        EXPECT_EQ(r.units, (std::vector<Bytes>{gopHeader(), sequenceHeader()}));
    }
}

TEST(VideoScannerTest, ZerosBeforeAPrefixStayWithTheUnitBefore)
{
    // Six zeros stand before the 01. Only the last two belong to the prefix, so the GOP unit keeps
    // the other four.
    Bytes stream = concat({gopHeader(), Bytes{0, 0, 0, 0}, sequenceHeader(), Bytes{0}, sequenceEnd()});
    ScanResult r = scan(stream, {});
    EXPECT_EQ(r.units,
              (std::vector<Bytes>{concat({gopHeader(), Bytes{0, 0, 0, 0}}), concat({sequenceHeader(), Bytes{0}})}));
}

TEST(VideoScannerTest, ValuesAboveB9AreSystemCodes)
{
    for (int value : {0xB9, 0xBA, 0xBB, 0xBC, 0xC0, 0xE0, 0xFF}) {
        Bytes stream =
            concat({Bytes{0x55}, sequenceHeader(), Bytes{0, 0, 1, (unsigned char)value, 0x44}, sequenceEnd()});
        // Index of the value byte: one junk byte, the header, then 00 00 01. With a header of N
        // bytes that is N + 4. Cutting there makes the value byte the first of the second chunk.
        size_t offset = 1 + sequenceHeader().size() + 3;
        ScanResult whole = scan(stream, {});
        ScanResult split = scan(stream, {offset});
        if (value == 0xB9) {
            EXPECT_TRUE(whole.result);
            EXPECT_EQ(whole.units, (std::vector<Bytes>{sequenceHeader(), Bytes{0, 0, 1, 0xB9, 0x44}}));
            EXPECT_EQ(whole.out, "");
            continue;
        }
        EXPECT_FALSE(whole.result) << value;
        EXPECT_EQ(whole.out, "Error at offset " + std::to_string(offset) + "\n");
        EXPECT_FALSE(split.result);
        EXPECT_EQ(split.out, "Error at offset 0\n");  // the offset within the chunk
        EXPECT_EQ(whole.units, std::vector<Bytes>{});  // the open sequence header was never completed
    }
}

// The limit counts the start code: 32765 bytes pass and 32766 fail. It must hold in one call (n =
// 0) as well as when the length adds up over many, and with both kinds of body.
TEST(VideoScannerTest, LargestUnitPassesOneMoreByteFails)
{
    for (bool withZeros : {false, true}) {
        for (size_t n : {size_t(0), size_t(1), size_t(5000)}) {
            Bytes largest = longUnit(32765, withZeros);
            Bytes stream = concat({largest, sequenceEnd()});
            ScanResult r = scan(stream, n ? everyNBytes(stream.size(), n) : std::vector<size_t>{});
            ASSERT_TRUE(r.result) << "chunks of " << n;
            ASSERT_EQ(r.units.size(), 1u);
            EXPECT_EQ(r.units[0], largest);

            Bytes tooLarge = concat({longUnit(32766, withZeros), sequenceEnd()});
            r = scan(tooLarge, n ? everyNBytes(tooLarge.size(), n) : std::vector<size_t>{});
            EXPECT_FALSE(r.result) << "chunks of " << n;
            EXPECT_EQ(r.out, "Error. Too large gap between startcodes\n");
            EXPECT_TRUE(r.units.empty());
        }
    }
}

TEST(VideoScannerTest, StreamWithoutZerosRunsIntoTheLimit)
{
    Bytes stream = concat({Bytes{0, 0, 1, 0xB3}, Bytes(40000, 0x7F)});
    // The calls carry 20000 and 20004 bytes, so neither exceeds the limit alone. The error can
    // only come from the length kept between them.
    ScanResult r = scan(stream, {20000});
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.out, "Error. Too large gap between startcodes\n");
}

TEST(VideoScannerTest, OverlappingPrefixDropsTheBarePrefix)
{
    // 00 00 01 00 00 01 B3: the picture start code's value byte is the first
    // byte of the next prefix.
    Bytes stream = concat({gopHeader(), Bytes{0, 0, 1}, sequenceHeader(), sequenceEnd()});
    ScanResult r = scan(stream, {});
    ASSERT_TRUE(r.result);
    // The bare prefix makes no unit of its own, and its three bytes are added to neither
    // neighbour.
    EXPECT_EQ(r.units, (std::vector<Bytes>{gopHeader(), sequenceHeader()}));
}

TEST(VideoScannerTest, BytesBeforeTheFirstStartCodeAreDropped)
{
    // Five zeros run up to the 01, and the three that are not part of the prefix are dropped with
    // the junk, since no unit is open to take them.
    Bytes stream = concat({Bytes{1, 2, 0, 3, 0, 0, 0}, sequenceHeader(), sequenceEnd()});
    for (size_t n : {1, 2, 3, 100}) {
        ScanResult r = scan(stream, everyNBytes(stream.size(), n));
        EXPECT_EQ(r.units, std::vector<Bytes>{sequenceHeader()});
    }
}

TEST(VideoScannerTest, ConcatenatedUnitsEqualTheInput)
{
    for (unsigned seed = 1; seed <= 100; ++seed) {
        std::mt19937 random(seed);
        Bytes stream(random() % 20, 0x66);  // junk before the first start code
        size_t firstPrefix = 0;
        int units = 1 + random() % 40;
        for (int i = 0; i < units; ++i) {
            append(stream, Bytes(random() % 3, 0));  // zeros in front of a prefix
            if (i == 0)
                firstPrefix = stream.size();
            // The remainder gives 0 to B9, so no system code is generated and the scan has to
            // succeed.
            append(stream, Bytes{0, 0, 1, (unsigned char)(random() % 0xBA)});
            append(stream, sliceContent(1 + random() % 2000, seed * 100 + i));
        }
        size_t lastPrefix = stream.size();
        append(stream, sequenceEnd());
        std::vector<size_t> cuts;
        // Odd seeds step by 0 to 4 bytes and even seeds by 0 to 2999, drawn anew each time. A step
        // of 0 repeats a cut and so tests an empty chunk.
        for (size_t at = random() % 10; at < stream.size(); at += random() % (seed % 2 ? 5 : 3000))
            cuts.push_back(at);
        ScanResult r = scan(stream, cuts);
        ASSERT_TRUE(r.result) << "seed " << seed;
        Bytes joined;
        for (const Bytes& unit : r.units) {
            ASSERT_GE(unit.size(), 4u);
            ASSERT_EQ(Bytes(unit.begin(), unit.begin() + 3), (Bytes{0, 0, 1}));
            append(joined, unit);
        }
        // Compared from the first prefix to the last one: junk and zeros before the first unit are
        // dropped, and the sequence end is still open.
        EXPECT_EQ(joined, Bytes(stream.begin() + firstPrefix, stream.begin() + lastPrefix))
            << "seed " << seed;
    }
}

TEST(VideoScannerTest, RandomBytesStayInBounds)
{
    for (unsigned seed = 1; seed <= 200; ++seed) {
        std::mt19937 random(seed);
        Bytes stream(1 + random() % 5000);
        for (auto& b : stream) {
            unsigned r = random() % 8;
            // Of eight draws, three give 0, one gives 1 and four give a random byte, which may be
            // 0 or 1 too.
            b = r < 3 ? 0 : r == 3 ? 1 : (unsigned char)random();  // plenty of 00 00 01 and 00 00 00 01
        }
        std::vector<size_t> cuts;
        for (size_t at = 0; at < stream.size(); at += random() % 4)  // chunks of 0 to 3 bytes
            cuts.push_back(at);
        // The result is not checked, because random data may hold a system code and be refused.
        // What must hold either way is that no more bytes come out than went in and that the open
        // unit fits its buffer.
        ScanResult r = scan(stream, cuts);
        Bytes joined;
        for (const Bytes& unit : r.units)
            append(joined, unit);
        EXPECT_LE(joined.size(), stream.size());
        EXPECT_LE(player.scan.videoUnitLength, VIDEO_UNIT_BYTES);
    }
}
