// Video unit analyzer: format report, GOP analysis and phase switch, the
// buffering path with sync gate, clock shifts, counters and user data.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "Demux.h"
#include "OSD.h"
#include "PlayerState.h"
#include "Process.h"
#include "StatusFiles.h"
#include "StreamBuilder.h"
#include "TestClock.h"
#include "VideoAnalyzer.h"
#include "libcommon.h"

namespace {

void feed(const Bytes& unit)
{
    Bytes copy = unit;  // its own allocation: a read past the unit is caught
    // The analyzer takes a 16-bit length, so a unit built for a test must stay below 65536 bytes
    // or the cast would cut its size.
    handleVideoUnit(copy.data(), uint16_t(copy.size()));
}

// A picture that came with a timestamp of its own (the scanner records it at the start code).
void feedPicture(int temporalReference, int codingType, int64_t pts)
{
    // videoPTS is the running clock and picturePTS the stamp of this picture; they are equal here,
    // as for a picture that opens a packet. The picture then goes in as two units, header and
    // slice, which is what the block counts below rely on.
    player.demux.videoPTS = pts;
    player.scan.picturePTS = pts;
    player.scan.pictureHasPTS = true;
    feed(pictureHeader(temporalReference, codingType));
    feed(slice(1, sliceContent(40, temporalReference + 1)));
}

// Starts a test from a reset player with the running flag at 1, so a later isRunning() of 0 means
// that the code under test ended the run.
class VideoAnalyzerTest : public testing::Test {
protected:
    void SetUp() override
    {
        resetPlayerState();
        setRunning(1);
        usePrivateStatusDir();
        // Syslog lines are copied to standard error, where the tests read them.
        openlog("zendro-test", LOG_PERROR, LOG_USER);
    }
    void TearDown() override { closelog(); }

    void startBuffering()
    {
        // Skips the analysis by setting its results by hand. In this phase a sequence header is
        // not read for the format, so the frame rate has to be given. The header fed here opens
        // the sync gate and leaves one block in the buffer, which is why later tests count from
        // block 1.
        player.shared.phase = PHASE_PREBUFFERING;
        player.analysis.frameRate = 25;
        feed(sequenceHeader());
    }
};

// Timestamps run at 90 kHz, so this is ten seconds, and the 3600 added per frame is 40 ms, one
// frame at 25 frames per second.
const int64_t BASE = 900000;

}  // namespace

TEST_F(VideoAnalyzerTest, GopWithReorderingPassesAndSwitchesPhase)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(sequenceExtension());
    player.demux.videoPTS = BASE + 2 * 3600;
    feed(gopHeader());
    // Temporal references in decoding order. The anchors 2 and 5 come before the B pictures shown
    // ahead of them; the timestamps follow the temporal reference, so display order and clock
    // agree.
    int order[] = {2, 0, 1, 5, 3, 4};
    for (int tr : order)
        feedPicture(tr, tr % 3 == 2 ? 1 : 3, BASE + tr * 3600);
    EXPECT_EQ(player.shared.phase, PHASE_ANALYSING);
    feed(gopHeader());
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(out,
              "Video format: 720x576  25.00Fps  4:3  3906Kbps(Peak)\n"
              "Stream is synced\n"
              "GOP analysis started\n"
              "   I: pts=02 dts=00 0 2\n"
              "   B: pts=00 dts=01 -7200 -2\n"
              "   B: pts=01 dts=02 3600 1\n"
              "   I: pts=05 dts=03 14400 4\n"
              "   B: pts=03 dts=04 -7200 -2\n"
              "   B: pts=04 dts=05 3600 1\n"
              "GOP analysis stopped\n"
              "maxPTSDTSdiff is 2 frame(s)\n");
    // The largest lead of the display position over the decode index: 2 - 0 for the first anchor,
    // 5 - 3 for the second.
    EXPECT_EQ(player.analysis.maxPTSDTSdiff, 2);
    EXPECT_TRUE(player.analysis.gopAnalysisDone);
    EXPECT_FALSE(player.shared.gopOrderError);
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
    EXPECT_EQ(player.analysis.frameRate, 25);
    EXPECT_EQ(player.analysis.framePeriod, 40000);
    // 4000000 bits per second divided by 1024 is 3906.25, hence the 3906Kbps in the report.
    EXPECT_EQ(player.analysis.videoBitRate, 4000000);
    EXPECT_FALSE(player.analysis.lowResolution);
    EXPECT_EQ(isRunning(), 1);
    // Everything from the sequence header on was buffered while analysing:
    // the two headers, the GOP header, six pictures of two units each and
    // the GOP header that ended the analysis.
    EXPECT_EQ(drainBlocks(player.shared.videoBuffer).size(), 16u);
}

// Once an anchor has followed a run of B pictures the reordering depth is
// known; the analysis then ends as soon as the jitter has had its first
// 0.3 s since the first arrival, without waiting for the GOP's end.
TEST_F(VideoAnalyzerTest, TheAnalysisEndsOnceItKnowsEnough)
{
    struct Case {
        const char* name;
        std::vector<int> order;  // temporal references in decoding order; anchors every third
        int64_t waitedUsec;
        bool ends;
        // Compared only in the cases where the analysis ends.
        int depth;
    } cases[] = {
        {"B run then anchor, window over", {2, 0, 1, 5}, 300000, true, 2},
        {"B run then anchor, window not over", {2, 0, 1, 5}, 200000, false, 0},
        {"B run without its anchor", {2, 0, 1}, 300000, false, 0},
        {"no B pictures", {0, 1, 2, 3, 4, 5, 6, 7}, 300000, true, 0},
        {"too few pictures to tell", {0, 1, 2, 3, 4, 5, 6}, 300000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Run again for each case, because the analysis of the case before has changed the phase
        // and the counters.
        SetUp();
        // Lives inside the loop so that its destructor takes the skipped time back before the next
        // case. It has to exist before windowStart is read, so that start and skip are on the same
        // clock.
        TestClock clock;
        CapturedOutput stdoutCapture;
        player.jitter.windowStart = gettimeusec();  // the first arrival
        feed(sequenceHeader());
        feed(gopHeader());
        // The time passes before the first picture arrives, so what is left to decide the outcome
        // is the order of the pictures. 200000 stays short of the 300000 that the window needs.
        clock.skip(c.waitedUsec);
        // An order that starts above 0 has B pictures: there every third reference is a P picture
        // and the rest are B. An order from 0 on is made of P pictures only, and needs eight of
        // them where seven are too few.
        bool reordered = c.order[0] != 0;
        for (int tr : c.order)
            feedPicture(tr, !reordered || tr % 3 == 2 ? 2 : 3, BASE + tr * 3600);
        stdoutCapture.finish();
        EXPECT_EQ(player.analysis.gopAnalysisDone, c.ends);
        EXPECT_EQ(player.shared.phase, c.ends ? PHASE_PREBUFFERING : PHASE_ANALYSING);
        if (c.ends) {
            EXPECT_EQ(player.analysis.maxPTSDTSdiff, c.depth);
        }
    }
}

TEST_F(VideoAnalyzerTest, FirstSequenceHeaderPublishesTheFormat)
{
    player.config.statusId = 7;
    SequenceFields fields;
    fields.width = 352;
    fields.height = 288;
    // The largest value of the 18-bit field, in units of 400 bits per second: 262143 * 400 =
    // 104857200, and divided by 1024 that is 102399 in the report, with the fraction dropped.
    fields.bitRateValue = 262143;
    CapturedOutput stdoutCapture;
    CapturedOutput stderrCapture(STDERR_FILENO);
    feed(sequenceHeader(fields));
    // A different width makes a second reading visible: the report would appear again with 720.
    fields.width = 720;
    feed(sequenceHeader(fields));  // later ones are not read
    EXPECT_EQ(stdoutCapture.finish(), "Video format: 352x288  25.00Fps  4:3  102399Kbps(Peak)\nStream is synced\n");
    std::string log = stderrCapture.finish();
    EXPECT_NE(log.find("zendro-test: Video format: 352x288  25.00Fps  4:3  102399Kbps(Peak)\n"), std::string::npos)
        << log;
    EXPECT_EQ(player.analysis.videoBitRate, 104857200);
    EXPECT_EQ(readStatus(7, "Resolution"), "352x288");
    // Of these three entries only Resolution has a value after the header; the bit rate goes to
    // the report line and the player state.
    EXPECT_EQ(readStatus(7, "BitRate"), "");
    EXPECT_EQ(readStatus(7, "FrameRate"), "");
    EXPECT_EQ(readStatusRecord("semaphore", "2001"), "1");
    EXPECT_EQ(readStatusRecord("led", "2"), "1 1");
    // Stays false without the option to disconnect; DisconnectAfterImageInformation is the
    // counterpart.
    EXPECT_FALSE(player.shared.imageInformationReported);
    EXPECT_EQ(isRunning(), 1);
}

TEST_F(VideoAnalyzerTest, ChecksumFailureAnalysesTheNextGop)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(gopHeader());
    for (int tr : {2, 1, 5, 3, 4})  // the picture of temporal_reference 0 is missing
        feedPicture(tr, 3, BASE + tr * 3600);
    feed(gopHeader());
    // The check compares the sum of the temporal references with the sum of the decode indexes.
    // Here 2+1+5+3+4 = 15 stands against 0+1+2+3+4 = 10, so this GOP is given up and the header
    // that closed it opens the next analysis.
    EXPECT_FALSE(player.analysis.gopAnalysisDone);
    EXPECT_TRUE(player.analysis.gopAnalysisActive);
    // Eight pictures without a B picture: enough to tell there is no reordering.
    for (int tr = 0; tr < 8; ++tr)
        feedPicture(tr, 1, BASE + (6 + tr) * 3600);
    feed(gopHeader());
    std::string out = stdoutCapture.finish();
    // The dts=00 after the restart shows that the decode index begins again with the new GOP.
    EXPECT_NE(out.find("GOP analysis stopped\nGOP checksum failed, restarting analysis\n   I: pts=00 dts=00"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("maxPTSDTSdiff is 0 frame(s)\n"), std::string::npos) << out;
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
}

TEST_F(VideoAnalyzerTest, OrderErrorEndsTheRunEvenAfterAGoodGop)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(gopHeader());
    // Position 2 is at BASE, and position 0 follows one frame later in time: the clock goes
    // forward while the position goes back by two.
    feedPicture(2, 1, BASE);
    // Later timestamps, earlier pictures: a contradiction that holds, not a stray.
    feedPicture(0, 3, BASE + 3600);
    // Still two positions before the first picture and now 7200 ticks after it, so the
    // contradiction is confirmed and cannot pass as one stray timestamp.
    feedPicture(0, 3, BASE + 7200);
    feed(gopHeader());  // 2 against 3: restart
    EXPECT_TRUE(player.shared.gopOrderError);
    for (int tr = 0; tr < 8; ++tr)
        feedPicture(tr, 1, BASE + (3 + tr) * 3600);
    feed(gopHeader());
    stdoutCapture.finish();
    // The second GOP is in order and completes the analysis, but it does not clear gopOrderError.
    // The flag from the first GOP ends the run, and the phase never reaches buffering.
    EXPECT_TRUE(player.analysis.gopAnalysisDone);
    EXPECT_TRUE(player.shared.gopOrderError);
    EXPECT_EQ(isRunning(), 0);
    EXPECT_EQ(player.shared.phase, PHASE_ANALYSING);
}

TEST_F(VideoAnalyzerTest, PicturesSharingATimestampAreNotCompared)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(gopHeader());
    // The position goes back by one while the time difference is 0, which gives no direction to
    // compare. The sums agree as well, 1 + 0 against 0 + 1, so this GOP passes.
    feedPicture(1, 1, BASE);
    feedPicture(0, 3, BASE);  // same clock: no order error
    feed(gopHeader());
    stdoutCapture.finish();
    EXPECT_FALSE(player.shared.gopOrderError);
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
}

// A complete GOP of a few pictures without a B picture (an encoder's first,
// or one cut at a scene change) says nothing of the reordering: the next GOP
// is analysed too, and the depth is the larger of the two.
TEST_F(VideoAnalyzerTest, AShortGopWithoutBPicturesLeavesTheDepthToTheNext)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(gopHeader());
    // A single picture satisfies the checksum with 0 against 0, so it is the shortness alone that
    // keeps the analysis open.
    feedPicture(0, 1, BASE);
    feed(gopHeader());
    EXPECT_FALSE(player.analysis.gopAnalysisDone);
    const int order[] = {2, 0, 1, 5, 3, 4};
    for (int tr : order)
        feedPicture(tr, tr % 3 == 2 ? 2 : 3, BASE + (1 + tr) * 3600);
    feed(gopHeader());
    std::string out = stdoutCapture.finish();
    EXPECT_NE(out.find("GOP too short to show the reordering, analysing the next\n"), std::string::npos) << out;
    EXPECT_TRUE(player.analysis.gopAnalysisDone);
    // The larger of 0 from the first GOP and 2 from the second.
    EXPECT_EQ(player.analysis.maxPTSDTSdiff, 2);
}

// Without GOP headers an I picture after a sequence header is the sync
// point, and the analysis runs from one I picture to the next.
TEST_F(VideoAnalyzerTest, WithoutGopHeadersTheAnalysisRunsFromIPictureToIPicture)
{
    CapturedOutput stdoutCapture;
    const int order[] = {2, 0, 1, 5, 3, 4, 8, 6, 7, 11, 9, 10};
    for (int run = 0; run < 2; ++run) {
        feed(sequenceHeader());
        for (int tr : order)
            feedPicture(tr, tr == 2 ? 1 : tr % 3 == 2 ? 2 : 3, BASE + (run * 12 + tr) * 3600);
    }
    std::string out = stdoutCapture.finish();
    EXPECT_NE(out.find("Stream is synced\nGOP analysis started\n   I: pts=02 dts=00"), std::string::npos) << out;
    EXPECT_TRUE(player.analysis.gopAnalysisDone);
    EXPECT_FALSE(player.shared.gopOrderError);
    EXPECT_EQ(player.analysis.maxPTSDTSdiff, 2);
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
    // Pictures count from the sync point on, so those seen during the analysis are included: two
    // runs of twelve.
    EXPECT_EQ(player.shared.pictureCount, 24);
    // Each I picture restarts the display positions, as a GOP header would.
    EXPECT_EQ(player.analysis.decodeIndex, 12);
}

TEST_F(VideoAnalyzerTest, LowResolutionAndReservedCodes)
{
    struct Case {
        int height;
        int frameRateCode;
        int aspect;
        bool lowResolution;
        double frameRate;
        const char* report;
    };
    // 288 lines is the last height that counts as low resolution and 289 the first that does not.
    // Frame rate codes 0, 9 and 15 stand for no rate and give 0. The long fractions are
    // single-precision values written out as doubles, because the comparison below is exact.
    const Case cases[] = {
        {288, 3, 2, true, 25, "Video format: 352x288  25.00Fps  4:3  3906Kbps(Peak)\n"},
        {289, 4, 3, false, 29.970029830932617, "Video format: 352x289  29.97Fps  16:9  3906Kbps(Peak)\n"},
        {480, 1, 0, false, 23.976022720336914, "Video format: 352x480  23.98Fps  Forbidden  3906Kbps(Peak)\n"},
        {576, 0, 5, false, 0, "Video format: 352x576  0.00Fps  Reserved  3906Kbps(Peak)\n"},
        {576, 9, 15, false, 0, "Video format: 352x576  0.00Fps  Reserved  3906Kbps(Peak)\n"},
        {576, 15, 4, false, 0, "Video format: 352x576  0.00Fps  2.21:1  3906Kbps(Peak)\n"},
    };
    for (const Case& c : cases) {
        resetPlayerState();
        SequenceFields fields;
        fields.width = 352;
        fields.height = c.height;
        fields.frameRateCode = c.frameRateCode;
        fields.aspect = c.aspect;
        CapturedOutput stdoutCapture;
        feed(sequenceHeader(fields));
        EXPECT_EQ(stdoutCapture.finish(), std::string(c.report) + "Stream is synced\n");
        EXPECT_EQ(player.analysis.lowResolution, c.lowResolution);
        EXPECT_EQ(player.analysis.frameRate, c.frameRate);
        // A rate of 0 must give a period of 0 and not a division by zero. At 25 frames per second
        // the period is 40000 microseconds.
        EXPECT_EQ(player.analysis.framePeriod, c.frameRate > 0 ? 1000000 / c.frameRate : 0);
        EXPECT_TRUE(player.analysis.sequenceSeen);
    }
}

TEST_F(VideoAnalyzerTest, DisconnectAfterImageInformation)
{
    player.config.disconnectAfterImageInformation = true;
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    stdoutCapture.finish();
    EXPECT_TRUE(player.shared.imageInformationReported);
    // The header that completes the report also ends the run, within the same call; the resolution
    // has still been written out.
    EXPECT_EQ(isRunning(), 0);
    EXPECT_TRUE(player.analysis.sequenceSeen);
    EXPECT_EQ(readStatus(0, "Resolution"), "720x576");
    EXPECT_EQ(readStatus(0, "FrameRate"), "");
    EXPECT_EQ(readStatusRecord("semaphore", "2001"), "1");
}

TEST_F(VideoAnalyzerTest, SyncGateDropsUnitsBeforeTheSequenceHeader)
{
    player.shared.phase = PHASE_PREBUFFERING;
    // The clock at the moment the gate opens. It is what syncPTS must hold later, even after
    // videoPTS has moved on to 16000.
    player.demux.videoPTS = 12345;
    CapturedOutput stdoutCapture;
    feed(gopHeader());
    feed(pictureHeader(0, 1));
    feed(slice(1, sliceContent(30, 1)));
    EXPECT_FALSE(player.shared.streamSynced);
    // The dropped picture header does not count either, so the first counted picture is one that
    // is also in the buffer.
    EXPECT_EQ(player.shared.pictureCount, 0);
    feed(sequenceHeader());
    feed(gopHeader());
    // Clock and recorded stamp differ on purpose: the block must carry picturePTS, 12000, and not
    // the clock's 16000.
    player.demux.videoPTS = 16000;
    player.scan.pictureHasPTS = true;  // the access unit's timestamp, taken at its sequence header
    player.scan.picturePTS = 12000;
    feed(pictureHeader(0, 1));
    EXPECT_EQ(stdoutCapture.finish(), "Stream is synced\n");
    EXPECT_TRUE(player.shared.streamSynced);
    EXPECT_EQ(player.shared.syncPTS, 12345);
    std::vector<Block> blocks = drainBlocks(player.shared.videoBuffer);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].bytes, sequenceHeader());
    EXPECT_EQ(blocks[0].pts, NO_TIMESTAMP);
    EXPECT_EQ(blocks[1].bytes, gopHeader());
    EXPECT_EQ(blocks[2].length, pictureHeader(0, 1).size());
    EXPECT_EQ(blocks[2].pts, 12000) << "only the picture header carries its access unit's timestamp";
}

TEST_F(VideoAnalyzerTest, HalfFrameShiftsMoveTheClockAfterThePicture)
{
    startBuffering();
    // Two half-frame steps are still to be made, and a picture header takes one of them. The third
    // picture finds 0 left, which is why the message appears twice and not three times.
    player.latency.adjustVideo = 2;
    player.config.verbose = true;
    player.demux.videoPTS = BASE;
    CapturedOutput stdoutCapture;
    for (int i = 0; i < 3; ++i) {
        // Each picture starts a packet of its own, as the scanner records it.
        player.scan.pictureHasPTS = true;
        player.scan.picturePTS = player.demux.videoPTS;
        feed(pictureHeader(i, 1));
        feed(slice(1, sliceContent(20, i + 1)));
        player.demux.videoPTS += 3600;  // as the next packet's timestamp moves it
    }
    std::string out = stdoutCapture.finish();
    EXPECT_EQ(out, "Increasing video PTS\nIncreasing video PTS\n");
    EXPECT_EQ(player.latency.adjustVideo, 0);
    std::vector<Block> blocks = drainBlocks(player.shared.videoBuffer);
    ASSERT_EQ(blocks.size(), 7u);
    // A picture header carries its timestamp before its own shift, with the
    // shifts of the pictures before it; the slices carry none.
    const int64_t expected[] = {BASE, NO_TIMESTAMP, BASE + 5400, NO_TIMESTAMP, BASE + 10800, NO_TIMESTAMP};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(blocks[i + 1].pts, expected[i]) << "block " << i + 1;

    // A negative count moves the clock back instead, by the same half frame. The picture has no
    // timestamp of its own this time, and the shift is still made.
    player.latency.adjustVideo = -1;
    stdoutCapture.start();
    player.demux.videoPTS = 50000;
    player.scan.pictureHasPTS = false;
    feed(pictureHeader(3, 2));
    EXPECT_EQ(stdoutCapture.finish(), "Decreasing video PTS\n");
    EXPECT_EQ(player.demux.videoPTS, 50000 - 1800);
    EXPECT_EQ(player.latency.adjustVideo, 0);
}

TEST_F(VideoAnalyzerTest, HalfFrameByRate)
{
    // Half a frame is 45000 ticks divided by the frame rate, with the fraction dropped: code 1
    // gives 1876.875 and so 1876, code 4 gives 1501.5 and so 1501. Codes 0 and 12 have no rate, so
    // the clock must not move.
    const std::pair<int, int64_t> rates[] = {{1, 1876}, {2, 1875}, {3, 1800}, {4, 1501}, {5, 1500},
                                             {6, 900},  {7, 750},  {8, 750},  {0, 0},    {12, 0}};
    for (const auto& rate : rates) {
        resetPlayerState();
        SequenceFields fields;
        fields.frameRateCode = rate.first;
        CapturedOutput stdoutCapture;
        feed(sequenceHeader(fields));  // analysis reads the rate
        // Set by hand because no GOP is analysed here; the rate from the first header stays in the
        // state for the shift.
        player.shared.phase = PHASE_PREBUFFERING;
        feed(sequenceHeader(fields));
        player.latency.adjustVideo = 1;
        player.demux.videoPTS = 1000000;
        feed(pictureHeader(0, 1));
        stdoutCapture.finish();
        EXPECT_EQ(player.demux.videoPTS, 1000000 + rate.second) << "frame_rate_code " << rate.first;
        EXPECT_EQ(player.latency.adjustVideo, 0);  // counted back even without a rate
    }
}

TEST_F(VideoAnalyzerTest, PictureCountsAndPositions)
{
    startBuffering();
    feed(gopHeader());
    struct Step {
        int temporalReference;
        int position;
    };
    // The position is the picture count plus the temporal reference minus the picture's decode
    // index, counted from 0. The first picture gives 1 + 2 - 0 = 3, the second 2 + 0 - 1 = 1, the
    // third 3 + 1 - 2 = 2.
    const Step steps[] = {{2, 3}, {0, 1}, {1, 2}};
    for (const Step& step : steps) {
        feedPicture(step.temporalReference, 1, BASE + step.temporalReference * 3600);
        EXPECT_EQ(player.analysis.videoFramePosition, step.position);
    }
    EXPECT_EQ(player.shared.pictureCount, 3);
    EXPECT_EQ(player.analysis.decodeIndex, 3);
    feed(gopHeader());
    // A GOP header restarts the decode index but leaves the picture count, so positions go on
    // across GOPs: the next picture gives 4 + 0 - 0 = 4.
    EXPECT_EQ(player.analysis.decodeIndex, 0);
    feedPicture(0, 1, BASE + 3 * 3600);
    EXPECT_EQ(player.analysis.videoFramePosition, 4);
}

TEST_F(VideoAnalyzerTest, DuplicatePictureTimestampWarns)
{
    startBuffering();
    CapturedOutput stdoutCapture;
    CapturedOutput stderrCapture(STDERR_FILENO);
    feedPicture(0, 1, BASE);
    feedPicture(1, 3, BASE + 3600);
    // A new temporal reference with the timestamp of the picture before. It is reported on both
    // outputs, yet it still counts as a picture.
    feedPicture(2, 3, BASE + 3600);
    std::string out = stdoutCapture.finish();
    std::string err = stderrCapture.finish();
    EXPECT_EQ(out, "#### WOW!!! Two picture headers at the same timestamp! ####");
    EXPECT_NE(err.find("Duplicate picture headers during sime timestamp"), std::string::npos) << err;
    EXPECT_EQ(player.shared.pictureCount, 3);
}

TEST_F(VideoAnalyzerTest, LowResolutionPicturesBecomeProgressiveFrames)
{
    for (int height : {288, 289}) {
        resetPlayerState();
        setRunning(1);
        SequenceFields fields;
        fields.height = height;
        CapturedOutput stdoutCapture;
        feed(sequenceHeader(fields));
        player.shared.phase = PHASE_PREBUFFERING;
        feed(sequenceHeader(fields));
        // Shares its start code with the picture coding extension but must pass unchanged, which
        // the check of block 2 shows.
        feed(sequenceExtension());
        feed(pictureHeader(0, 1));
        feed(pictureCodingExtension());
        feed(pictureCodingExtension());  // not after a picture header: untouched
        stdoutCapture.finish();
        std::vector<Block> blocks = drainBlocks(player.shared.videoBuffer);
        ASSERT_EQ(blocks.size(), 6u);  // both sequence headers: buffering opens at the first
        Bytes marked = pictureCodingExtension();
        if (height == 288) {
            // In byte 7 these bits are top_field_first and chroma_420_type, and the top bit of
            // byte 8 is progressive_frame. At 289 lines the expected bytes stay as they were
            // built.
            marked[7] |= 0x81;
            marked[8] |= 0x80;
        }
        // Guards the test itself: if the builder already set both bits, a marked unit could not be
        // told from an untouched one by this byte.
        EXPECT_NE(pictureCodingExtension()[7] & 0x81, 0x81);
        EXPECT_EQ(blocks[2].bytes, sequenceExtension()) << height;
        EXPECT_EQ(blocks[4].bytes, marked) << height;
        EXPECT_EQ(blocks[5].bytes, pictureCodingExtension()) << height;
    }
}

TEST_F(VideoAnalyzerTest, ShortUnitsStayInBounds)
{
    // Every start code with every length from 4 up to a whole header, in both paths.
    const Bytes full[] = {sequenceHeader(), pictureHeader(5, 2), gopHeader(), pictureCodingExtension(),
                          userData("cc:12345")};
    for (PlayerPhase phase : {PHASE_ANALYSING, PHASE_PREBUFFERING}) {
        for (const Bytes& unit : full) {
            for (size_t length = 4; length <= unit.size(); ++length) {
                resetPlayerState();
                setRunning(1);
                player.shared.phase = phase;
                // These flags open the paths that reach furthest into a unit: the gate is open,
                // and a coding extension is expected and due to be marked in bytes 7 and 8, which
                // the shorter lengths do not have.
                player.shared.streamSynced = true;
                player.analysis.lowResolution = true;
                player.analysis.expectPictureExtension = true;
                CapturedOutput stdoutCapture;
                CapturedOutput stderrCapture(STDERR_FILENO);
                if (phase == PHASE_ANALYSING)
                    feed(gopHeader());
                feed(Bytes(unit.begin(), unit.begin() + length));
                stdoutCapture.finish();
                stderrCapture.finish();
                if (unit[3] == 0xB3 && phase == PHASE_ANALYSING) {
                    // The bit rate field ends 50 bits after the 4-byte start code, which takes 7
                    // more bytes. A header of 11 bytes can therefore be read, and one of 10 must
                    // be ignored.
                    EXPECT_EQ(player.analysis.sequenceSeen, length >= 11) << length;
                }
            }
        }
    }
}

// Coded pictures in PES packets: a picture without a timestamp rides in the
// packet of the picture before it, as when small B pictures share one packet.
struct CodedPicture {
    int temporalReference;
    int codingType;
    int ptsFrame;  // display time in frames; -1: no timestamp of its own
};

// Lays the pictures out in packets as a multiplexer would, the stream headers in front of the
// first one. The references {2, 0, 1} with no timestamp on the last become two packets, the second
// holding both B pictures.
Bytes programStreamOf(const std::vector<CodedPicture>& pictures)
{
    Bytes stream;
    Bytes payload = concat({sequenceHeader(), sequenceExtension(), gopHeader()});
    int64_t pts = -1;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const CodedPicture& picture = pictures[i];
        // A picture with a timestamp closes the packet before it. The first picture is left out,
        // because until then the payload holds only the headers that belong in its own packet.
        if (i > 0 && picture.ptsFrame >= 0) {
            // Goes out with the old pts, so this has to come before pts takes the new picture's
            // time below.
            append(stream, pesPacket(0xE0, payload, pts));
            payload.clear();
        }
        if (picture.ptsFrame >= 0)
            pts = BASE + picture.ptsFrame * 3600;
        append(payload, concat({pictureHeader(picture.temporalReference, picture.codingType),
                                pictureCodingExtension(), slice(1, sliceContent(200, picture.temporalReference + 1))}));
    }
    // The loop sends a packet only when the next one begins, so the last is still waiting here.
    append(stream, pesPacket(0xE0, payload, pts));
    // The GOP header that ends the analysis, and a start code that completes it.
    append(stream, pesPacket(0xE0, concat({gopHeader(), pictureHeader(2, 1)}), BASE + 100 * 3600));
    return stream;
}

TEST_F(VideoAnalyzerTest, OnlyPicturesWithTheirOwnTimestampAreCompared)
{
    struct Case {
        const char* name;
        std::vector<CodedPicture> pictures;
        bool orderError;
        const char* line;
    };
    // A picture without a timestamp shows a time step of 0, and the next one is measured from the
    // last picture that had one: in the first case B 3 follows B 1, two positions and 7200 ticks.
    // The stray case contradicts the order once, -3600 against +1, and is let through; in the last
    // case the contradiction keeps coming back and counts as an error.
    const Case cases[] = {
        {"P picture in the packet of the B picture before it",
         {{2, 1, 2}, {0, 3, 0}, {1, 3, 1}, {5, 2, -1}, {3, 3, 3}, {4, 3, 4}},
         false,
         "   P: pts=05 dts=03 0 4\n   B: pts=03 dts=04 7200 2\n"},
        {"two B pictures in one packet", {{2, 1, 2}, {0, 3, 0}, {1, 3, -1}, {5, 2, 5}, {3, 3, 3}, {4, 3, -1}}, false,
         "   B: pts=01 dts=02 0 1\n"},
        {"a stray timestamp across a picture without one is taken as none",
         {{2, 1, 2}, {0, 3, 1}, {5, 2, -1}, {1, 3, 0}, {3, 3, 3}, {4, 3, 4}},
         false,
         "   B: pts=01 dts=03 -3600 1\n"},
        {"timestamps in coded order contradict the picture order throughout",
         {{2, 1, 0}, {0, 3, 1}, {1, 3, 2}, {5, 2, 3}, {3, 3, 4}, {4, 3, 5}},
         true,
         "   B: pts=00 dts=01 3600 -2\n"},
    };
    for (const Case& c : cases) {
        resetPlayerState();
        setRunning(1);
        Bytes stream = programStreamOf(c.pictures);
        CapturedOutput stdoutCapture;
        // Goes through the demuxer and not through feed(), because here it is the scanner that
        // must decide which pictures have a timestamp of their own.
        ASSERT_TRUE(demuxInput(stream.data(), uint32_t(stream.size()), INPUT_PROGRAM_STREAM, nullptr));
        std::string out = stdoutCapture.finish();
        EXPECT_TRUE(player.analysis.gopAnalysisDone) << c.name << "\n" << out;
        EXPECT_EQ(player.shared.gopOrderError, c.orderError) << c.name << "\n" << out;
        EXPECT_EQ(player.shared.phase, c.orderError ? PHASE_ANALYSING : PHASE_PREBUFFERING) << c.name;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.name << "\n" << out;
    }
}

TEST_F(VideoAnalyzerTest, FieldPairsCountAsOneFrame)
{
    CapturedOutput stdoutCapture;
    feed(sequenceHeader());
    feed(gopHeader());
    const int order[] = {2, 0, 1, 5, 3, 4};
    // Both fields in one packet: the second has no timestamp of its own.
    auto feedFrame = [](int tr, int type, int64_t pts) {
        player.demux.videoPTS = pts;
        player.scan.picturePTS = pts;
        player.scan.pictureHasPTS = true;
        feed(pictureHeader(tr, type));
        // The argument is the picture structure: 1 is a top field, 2 a bottom field. That, with
        // the repeated temporal reference, marks the second header as the other half of the same
        // frame.
        feed(pictureCodingExtension(1));
        feed(slice(1, sliceContent(40, tr + 1)));
        player.scan.pictureHasPTS = false;
        feed(pictureHeader(tr, type == 1 ? 2 : type));
        feed(pictureCodingExtension(2));
        feed(slice(1, sliceContent(40, tr + 2)));
    };
    for (int tr : order)
        feedFrame(tr, tr == 2 ? 1 : tr == 5 ? 2 : 3, BASE + tr * 3600);
    feed(gopHeader());
    std::string out = stdoutCapture.finish();
    EXPECT_NE(out.find("maxPTSDTSdiff is 2 frame(s)\n"), std::string::npos) << out;
    // Fields counted one by one would fail the check: the references would add up to 30 and the
    // decode indexes 0 to 11 to 66.
    EXPECT_EQ(out.find("checksum failed"), std::string::npos) << out;
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);

    // Buffering, open since the first sequence header, counts frames too, and
    // a second field is no duplicate picture.
    stdoutCapture.start();
    feed(sequenceHeader());
    feed(gopHeader());
    for (int tr : order)
        feedFrame(tr, tr == 2 ? 1 : tr == 5 ? 2 : 3, BASE + (6 + tr) * 3600);
    out = stdoutCapture.finish();
    EXPECT_EQ(out, "");
    EXPECT_EQ(player.shared.pictureCount, 12);
    EXPECT_EQ(player.analysis.decodeIndex, 6);
    // Picture count plus temporal reference minus the decode index of the last frame, which is 5
    // when counted from 0. The result, 11, is right because reference 5 is still to be shown after
    // it.
    EXPECT_EQ(player.analysis.videoFramePosition, 12 + 4 - 5);
}

TEST_F(VideoAnalyzerTest, LongGopsFinishTheAnalysis)
{
    struct Case {
        int pictures;
        bool closingGopHeader;
        bool bFrames;
        int maxDistance;
    };
    // 300 pictures: the decode index passes 255. 1100 without another GOP
    // header: temporal_reference wraps at 1024, so 1024 pictures end it.
    const Case cases[] = {{300, true, true, 2}, {1100, false, false, 0}};
    for (const Case& c : cases) {
        resetPlayerState();
        setRunning(1);
        CapturedOutput stdoutCapture;
        feed(sequenceHeader());
        feed(gopHeader());
        for (int i = 0; i < c.pictures; ++i) {
            // Turns a decoding index into a display position. With B pictures, 0, 1, 2, 3 become
            // 2, 0, 1, 5, the anchor first in its group of three; without them the position is the
            // index.
            int group = i / 3 * 3, tr = !c.bFrames ? i : i % 3 == 0 ? group + 2 : group + i % 3 - 1;
            // Only the temporal reference wraps, as its field has 10 bits; the timestamp uses the
            // full position and keeps rising past picture 1024.
            feedPicture(tr % 1024, i % 3 == 0 ? 1 : 3, BASE + tr * 3600);
        }
        if (c.closingGopHeader)
            feed(gopHeader());
        std::string out = stdoutCapture.finish();
        EXPECT_TRUE(player.analysis.gopAnalysisDone) << c.pictures;
        EXPECT_FALSE(player.shared.gopOrderError) << c.pictures;
        EXPECT_EQ(player.analysis.maxPTSDTSdiff, c.maxDistance) << c.pictures;
        EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING) << c.pictures;
        EXPECT_EQ(out.find("checksum failed"), std::string::npos) << out.substr(out.size() - 300);
    }
}

// Buffering opens at the first sequence header, while the analysis runs, so
// a stream that never repeats its sequence header plays from it.
TEST_F(VideoAnalyzerTest, AStreamThatDoesNotRepeatItsSequenceHeaderPlaysFromTheFirst)
{
    SequenceFields fields;
    // Not the builder's usual width, so the header found in the buffer can only be the one fed
    // here.
    fields.width = 544;
    const Bytes p = pictureHeader(2, 2), i = pictureHeader(0, 1), b = pictureHeader(1, 3);
    const Bytes s = slice(1, sliceContent(50, 9));
    // The second GOP header ends the analysis in the middle of the list, with the references 0 + 2
    // + 1 equal to 0 + 1 + 2. The units after it are buffered in the new phase.
    const std::vector<Bytes> units = {sequenceHeader(fields), sequenceExtension(), gopHeader(), i, s, p, s,
                                      b, s, gopHeader(), i, s, p, s};
    CapturedOutput stdoutCapture;
    feed(slice(1, sliceContent(20, 1)));  // joined in the middle of a picture
    for (const Bytes& unit : units)
        feed(unit);
    std::string out = stdoutCapture.finish();
    EXPECT_TRUE(player.shared.streamSynced);
    EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
    EXPECT_NE(out.find("Stream is synced\n"), std::string::npos) << out;
    Bytes expected;
    for (const Bytes& unit : units)
        append(expected, unit);
    // Compares the bytes as one run, so a unit lost, repeated or reordered at the phase switch
    // would show. The slice from before the sequence header must be missing.
    EXPECT_EQ(joinBlocks(drainBlocks(player.shared.videoBuffer)), expected);
}

// User data goes to the display process's queue; a queue of the test's own.
class UserDataTest : public VideoAnalyzerTest {
protected:
    void SetUp() override
    {
        // The base comes first, since it resets the player state, the last shown time included.
        VideoAnalyzerTest::SetUp();
        // The shown texts are local time, so the expected strings hold only with a fixed zone.
        setenv("TZ", "UTC", 1);
        tzset();
        m_keyFile = makeTempDir("osd") + "/osd.ipc";
        // ftok needs an existing file, so it is created before the key is made from it.
        std::ofstream(m_keyFile).put('\n');
        setenv("ZENDRO_OSD_KEYFILE", m_keyFile.c_str(), 1);
        // The project number 1 is part of the key. It has to match the one used by the sending
        // side, or the messages would land in another queue.
        m_queue = msgget(ftok(m_keyFile.c_str(), 1), IPC_CREAT | 0666);
        ASSERT_NE(m_queue, -1);
        // Drops an id kept from an earlier test, whose queue TearDown has removed, so that the
        // queue is looked up again through the new key file.
        osdQueueId = -1;
    }
    void TearDown() override
    {
        // A System V queue outlives the process that made it, so it has to be removed by hand.
        msgctl(m_queue, IPC_RMID, nullptr);
        osdQueueId = -1;
        unsetenv("ZENDRO_OSD_KEYFILE");
        VideoAnalyzerTest::TearDown();
    }
    std::vector<std::string> shownTexts()
    {
        std::vector<std::string> texts;
        OSDQueueMessage message;
        // Type 0 takes messages in order of arrival, and IPC_NOWAIT ends the loop on an empty
        // queue instead of blocking. The messages are consumed, so a second call returns only what
        // came in between.
        while (msgrcv(m_queue, &message, OSD_EVENT_PAYLOAD, 0, IPC_NOWAIT) >= 0) {
            EXPECT_EQ(message.m_type, OSD_PRINTF);
            // The payload begins at m_arg1 and not at the start of the event, so the offset of the
            // text is counted from there.
            const char* text = message.m_payload + offsetof(OSDEvent, m_text) - offsetof(OSDEvent, m_arg1);
            // strnlen keeps the read inside the text field even if the sender left out the
            // terminator.
            texts.push_back(std::string(text, strnlen(text, OSD_TEXT_MAX + 1)));
        }
        return texts;
    }
    std::string userDataLog(const std::string& text)
    {
        CapturedOutput stderrCapture(STDERR_FILENO);
        Bytes unit = userData(text);
        // Calls the handler directly, without the analyzer's phases. The returned text is what
        // syslog copied to standard error.
        handleUserData(unit.data(), uint16_t(unit.size()));
        return stderrCapture.finish();
    }
    std::string m_keyFile;
    int m_queue = -1;
};

TEST_F(UserDataTest, TimeIsShownOncePerValue)
{
    EXPECT_EQ(userDataLog("time:1234567890"), "");
    EXPECT_EQ(userDataLog("time:1234567890"), "");
    // Blanks and a sign are accepted before the digits, and reading stops at the x. -86400 is one
    // day before the epoch, hence the date in 1969.
    EXPECT_EQ(userDataLog("time: \t-86400x"), "");
    EXPECT_EQ(userDataLog("time:0"), "");
    // Too large for 32 bits, so it is held at 2147483647, which is the last second shown for 2038
    // below.
    EXPECT_EQ(userDataLog("time:+99999999999"), "");
    EXPECT_EQ(userDataLog("time:"), "");  // no digits: 0, the value shown last is not 0 any more
    // Five texts from six calls: only the second call repeats the value shown just before it. A 0
    // appears twice because another time was shown in between.
    EXPECT_EQ(shownTexts(), (std::vector<std::string>{" Fri Feb 13 23:31:30 2009 ", " Wed Dec 31 00:00:00 1969 ",
                                                      " Thu Jan  1 00:00:00 1970 ", " Tue Jan 19 03:14:07 2038 ",
                                                      " Thu Jan  1 00:00:00 1970 "}));
    EXPECT_EQ(player.analysis.lastOverlayTime, 0);
}

TEST_F(UserDataTest, ZeroIsNeverShownFirst)
{
    // The last shown time starts at 0, so a first 0 looks like a repeat and sends nothing; -0
    // reads as the same value.
    userDataLog("time:0");
    userDataLog("time:-0");
    EXPECT_TRUE(shownTexts().empty());
}

TEST_F(UserDataTest, UnexpectedUserData)
{
    struct Case {
        // Length of the whole unit, with the 4 bytes of the start code. 5 leaves a single letter
        // and passes silently, 6 to 8 leave an incomplete "time:", 29 is the longest accepted and
        // 30 is reported.
        size_t length;
        std::string log;
    };
    for (const Case& c : {Case{5, ""}, Case{6, "Unexpected user data start."}, Case{8, "Unexpected user data start."},
                          Case{29, ""}, Case{30, "Unexpected user data size, got 30"}}) {
        std::string text = "time:1000" + std::string(40, ' ');
        // Cuts the padded text to the wanted unit length; the blanks after the digits do not
        // change the time that is read.
        text.resize(c.length - 4);
        if (c.length < 9)
            text = std::string("time:").substr(0, c.length - 4);
        std::string log = userDataLog(text);
        if (c.log.empty())
            EXPECT_EQ(log, "") << c.length;
        else
            EXPECT_NE(log.find(c.log), std::string::npos) << c.length << ": " << log;
    }
    // Compared in full, so this also shows that nothing else is logged. The prefix is the name
    // given to openlog in SetUp.
    EXPECT_EQ(userDataLog("date:1000"), "zendro-test: Unexpected user data start.\n");
    // Lengths 29 and 30 carried the time 1000: shown once.
    EXPECT_EQ(shownTexts(), std::vector<std::string>{" Thu Jan  1 00:16:40 1970 "});
}

TEST_F(UserDataTest, BufferedUserDataIsShownAndKept)
{
    startBuffering();
    CapturedOutput stdoutCapture;
    feed(userData("time:1234567890"));
    stdoutCapture.finish();
    EXPECT_EQ(shownTexts(), std::vector<std::string>{" Fri Feb 13 23:31:30 2009 "});
    std::vector<Block> blocks = drainBlocks(player.shared.videoBuffer);
    // The sequence header from startBuffering and the user data: showing the text does not take
    // the unit out of the stream.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1].bytes, userData("time:1234567890"));
}
