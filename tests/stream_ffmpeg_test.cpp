// The real encoder's streams (make media): our demultiplexer, scanner and
// parser give, byte for byte, the elementary streams ffmpeg extracts.
#include <gtest/gtest.h>

#include <algorithm>

#include "BlockCollector.h"
#include "CapturedOutput.h"
#include "Demux.h"
#include "PlayerState.h"
#include "Process.h"
#include "StatusFiles.h"
#include "StreamBuilder.h"
#include "libcommon.h"

namespace {

// Status values published on the way go to a folder of this test's own.
const std::string STATUS_DIR = usePrivateStatusDir();

Bytes readBytes(const std::string& path)
{
    std::string text = readFile(path);
    return Bytes(text.begin(), text.end());
}

// ffmpeg's copy of one elementary stream of the program stream.
Bytes extract(const std::string& media, const char* map, const char* format)
{
    // A new folder for each call keeps the extracted streams apart.
    std::string out = makeTempDir("ffmpeg") + "/stream." + format;
    std::string err;
    // "-c copy" passes the coded data on without encoding it again, which is what makes a
    // comparison byte for byte possible.
    int code = runProcess({"/usr/bin/env", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", media, "-map",
                           map, "-c", "copy", "-f", format, out},
                          {}, 120000, nullptr, &err);
    EXPECT_EQ(code, 0) << err;
    return readBytes(out);
}

// What one run produced: result turns false when demuxInput() refuses a chunk, the blocks are in
// the order they were collected, and out is the captured standard output.
struct Played {
    bool result = true;
    std::vector<Block> video;
    std::vector<Block> audio;
    std::string out;
};

// Feeds the program stream in 32 KiB chunks, as the input thread reads it.
Played play(const Bytes& stream, PlayerPhase phase)
{
    // The reset comes first, since the phase, the running flag and the collectors all build on the
    // fresh state.
    resetPlayerState();
    setRunning(1);
    player.shared.phase = phase;
    // Any phase but the analysis starts as synced. A run in PHASE_ANALYSING has to reach sync
    // through the stream itself.
    player.shared.streamSynced = phase != PHASE_ANALYSING;
    BlockCollector videoBlocks(player.shared.videoBuffer);
    BlockCollector audioBlocks(player.shared.audioBuffer);
    Played played;
    CapturedOutput stdoutCapture;
    // Stops at the first refused chunk, so the blocks gathered up to then can still be looked at.
    for (size_t at = 0; at < stream.size() && played.result; at += INPUT_BUFFER_BYTES) {
        size_t length = std::min(stream.size() - at, size_t(INPUT_BUFFER_BYTES));
        played.result = demuxInput(stream.data() + at, uint32_t(length), INPUT_PROGRAM_STREAM, nullptr);
    }
    played.out = stdoutCapture.finish();
    played.video = videoBlocks.finish();
    played.audio = audioBlocks.finish();
    return played;
}

class FfmpegStreamTest : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(FfmpegStreamTest, ElementaryStreamsEqualFfmpegCopies)
{
    std::string media = mediaPath(GetParam());
    Bytes stream = readBytes(media);
    ASSERT_GT(stream.size(), 1000000u) << media << " missing: make media";
    bool hasAudio = std::string(GetParam()) != "videoonly.mpg";

    // Starting behind the analysis, already synced, lets the units from the very first byte count
    // for the comparison.
    Played played = play(stream, PHASE_PREBUFFERING);
    ASSERT_TRUE(played.result) << played.out;

    // Every unit, then the one the stream's end left open.
    Bytes video = joinBlocks(played.video);
    // The scanner closes a unit when the next one begins, so the last unit is still in its buffer
    // and has to be added for the lengths to match.
    append(video, Bytes(player.scan.videoUnit, player.scan.videoUnit + player.scan.videoUnitLength));
    Bytes ffmpegVideo = extract(media, "0:v", "mpeg2video");
    ASSERT_GT(ffmpegVideo.size(), 100000u);
    EXPECT_TRUE(video == ffmpegVideo) << "ours " << video.size() << " bytes, ffmpeg " << ffmpegVideo.size();
    EXPECT_GT(played.video.size(), 1000u);

    // Every frame, then the bytes still held (the last frame waits for one more byte).
    Bytes audio = joinBlocks(played.audio);
    append(audio, Bytes(player.audio.accumulator, player.audio.accumulator + player.audio.fill));
    // Without an audio stream nothing may have been collected or held back. The return is needed
    // because ffmpeg would fail on the missing "0:a".
    if (!hasAudio) {
        EXPECT_TRUE(audio.empty());
        return;
    }
    Bytes ffmpegAudio = extract(media, "0:a", "mp2");
    ASSERT_GT(ffmpegAudio.size(), 100000u);
    EXPECT_TRUE(audio == ffmpegAudio) << "ours " << audio.size() << " bytes, ffmpeg " << ffmpegAudio.size();
    // A frame of 1152 samples lasts 24 ms at 48 kHz, and 192000 bits per second * 0.024 s / 8
    // gives 576 bytes.
    for (const Block& frame : played.audio)
        ASSERT_EQ(frame.length, 576u);  // 192 kbit/s at 48 kHz
    EXPECT_NE(played.out.find("Audio format: 192Kbit/s 48.0KHz\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Media, FfmpegStreamTest,
                         testing::Values("pal.mpg", "lowres.mpg", "ntsc.mpg", "videoonly.mpg"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // GoogleTest names cannot contain a dot, so "pal.mpg" becomes "pal".
                             return name.substr(0, name.find('.'));
                         });

TEST(FfmpegAnalysisTest, BufferingFromTheFirstSequenceHeaderWhileTheAnalysisRuns)
{
    struct Case {
        const char* media;
        const char* format;
        bool lowResolution;
    };
    // The rates stay the same while size and frame rate vary; only the 352x288 clip is expected to
    // set lowResolution.
    const Case cases[] = {
        {"pal.mpg", "Video format: 720x576  25.00Fps  1:1  3906Kbps(Peak)\n", false},
        {"lowres.mpg", "Video format: 352x288  25.00Fps  1:1  3906Kbps(Peak)\n", true},
        {"ntsc.mpg", "Video format: 720x480  29.97Fps  1:1  3906Kbps(Peak)\n", false},
    };
    for (const Case& c : cases) {
        Bytes stream = readBytes(mediaPath(c.media));
        ASSERT_GT(stream.size(), 1000000u) << c.media << " missing: make media";
        Played played = play(stream, PHASE_ANALYSING);
        ASSERT_TRUE(played.result);
        // Position 0, not merely found: the format must be the first thing printed.
        EXPECT_EQ(played.out.find(c.format), 0u) << played.out.substr(0, 200);
        EXPECT_NE(played.out.find("maxPTSDTSdiff is 2 frame(s)\n"), std::string::npos) << played.out.substr(0, 800);
        EXPECT_NE(played.out.find("Stream is synced\n"), std::string::npos);
        EXPECT_FALSE(player.shared.gopOrderError);
        // play() set PHASE_ANALYSING, so the change of phase was made while the stream was fed.
        EXPECT_EQ(player.shared.phase, PHASE_PREBUFFERING);
        EXPECT_EQ(player.analysis.lowResolution, c.lowResolution);
        EXPECT_EQ(isRunning(), 1);
        ASSERT_FALSE(played.video.empty());
        // The byte after the 00 00 01 prefix is the start code, and B3 is a sequence header.
        EXPECT_EQ(played.video.front().bytes[3], 0xB3);
        EXPECT_EQ(played.video.front().pts, NO_TIMESTAMP) << "only picture headers carry timestamps";
        // 20 s of pictures, buffered from the first sequence header on while the analysis ran.
        EXPECT_GT(player.shared.pictureCount, 400);
        // 20 s are 500 pictures at 25 frames per second and about 599 at 29.97, so the range fits
        // all three clips. Losing the pictures of a long analysis would fall below the lower
        // bound.
        EXPECT_LT(player.shared.pictureCount, 600);
        // At 24 ms per frame, 20 s of audio are about 833 frames.
        EXPECT_GT(played.audio.size(), 700u);
    }
}
