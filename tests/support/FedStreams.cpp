// Compares what the stand-in decoder was fed with the source's streams.
#include "FedStreams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "MediaTools.h"
#include "StreamBuilder.h"

namespace {

// Counts overlapping hits too, as each search resumes one byte after the last hit. The text may
// sit anywhere in a line.
size_t countOf(const std::string& text, const std::string& line)
{
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

}  // namespace

void expectVideoFromTheSyncPoint(const std::string& source, const std::string& fedVideo, size_t keptLength)
{
    // The length is given because the literal starts with zero bytes, at which a plain C string
    // would end.
    const std::string sequenceEnd("\x00\x00\x01\xb7", 4);
    std::string fed = fedVideo;
    // The min keeps the subtraction from wrapping when the feed is shorter than the end code.
    size_t endAt = fed.size() - std::min(fed.size(), sequenceEnd.size());
    if (fed.compare(endAt, std::string::npos, sequenceEnd) == 0)
        fed.resize(endAt);
    ASSERT_GT(fed.size(), 20000u);
    ASSERT_EQ(fed.compare(0, 4, std::string("\x00\x00\x01\xb3", 4)), 0) << "feeding starts at a sequence header";
    size_t skip = 0;
    size_t start = source.find(fed.substr(0, 256));
    // Tried only when the feed's opening is not found in one piece: the kept header is checked
    // against the source's start, and the search repeats with the bytes behind it.
    if (start == std::string::npos && keptLength > 0 && fed.compare(0, keptLength, source, 0, keptLength) == 0) {
        skip = keptLength;
        start = source.find(fed.substr(skip, 256));
    }
    ASSERT_NE(start, std::string::npos) << "the first fed bytes are no part of the source";
    for (size_t at = skip; at < fed.size();) {
        // Maps a fed position to the source and wraps at its end. With a source of 1000 bytes,
        // start 900 and skip 0, the first pass compares 100 bytes and the second goes on from
        // source byte 0.
        size_t from = (start + at - skip) % source.size();
        size_t length = std::min(fed.size() - at, source.size() - from);
        ASSERT_EQ(fed.compare(at, length, source, from, length), 0) << "the fed video differs after byte " << at;
        at += length;
    }
}

void expectAudioFrames(const std::string& source, const std::string& fed, const std::string& playerOutput)
{
    std::vector<Bytes> sourceFrames = audioFrames(Bytes(source.begin(), source.end()));
    std::vector<Bytes> fedFrames = audioFrames(Bytes(fed.begin(), fed.end()));
    ASSERT_GT(sourceFrames.size(), 10u);
    ASSERT_GT(fedFrames.size(), 20u);
    size_t wholeBytes = 0;
    for (const Bytes& frame : fedFrames)
        wholeBytes += frame.size();
    EXPECT_EQ(wholeBytes, fed.size()) << "only whole frames are fed";
    auto first = std::find(sourceFrames.begin(), sourceFrames.end(), fedFrames[0]);
    ASSERT_NE(first, sourceFrames.end());
    // A lowering step of the latency controller drops several frames at once:
    // a skip may be as long as the drops the player reported.
    size_t reported =
        countOf(playerOutput, "Dropping audio frame\n") + countOf(playerOutput, "Duplicating audio frame\n");
    // A skip of s passes over s - 1 frames, so 3 reported adjustments allow a skip of up to 4.
    size_t longestSkip = std::max<size_t>(2, reported + 1);
    size_t n = sourceFrames.size(), index = size_t(first - sourceFrames.begin()), adjusted = 0;
    for (size_t i = 1; i < fedFrames.size(); ++i) {
        // The next frame is tried before a repeat, so that two equal neighbours in the source
        // count as normal progress and not as a duplicate.
        if (fedFrames[i] == sourceFrames[(index + 1) % n]) {
            index = (index + 1) % n;
            continue;
        }
        if (fedFrames[i] == sourceFrames[index]) {
            ++adjusted;
            continue;
        }
        // Finds the nearest later frame that matches. From index 5, a fed frame equal to source
        // frame 8 gives skip 3 and adds 2 to the adjustments.
        size_t skip = 2;
        while (skip <= longestSkip && fedFrames[i] != sourceFrames[(index + skip) % n])
            ++skip;
        ASSERT_LE(skip, longestSkip) << "fed audio frame " << i << " does not follow source frame " << index;
        index = (index + skip) % n;
        adjusted += skip - 1;
    }
    EXPECT_LE(adjusted, reported);
}

void expectVideoFromASequenceHeader(const std::string& fedVideo, const std::string& source, size_t leastBytes)
{
    ASSERT_GT(fedVideo.size(), leastBytes);
    ASSERT_EQ(fedVideo.compare(0, 4, std::string("\x00\x00\x01\xb3", 4)), 0) << "the feed starts with a sequence header";
    // No looping here: compare cuts the source's part at its end, so a feed longer than what
    // follows the header cannot match.
    for (size_t offset : sequenceHeaderOffsets(source)) {
        if (source.compare(offset, fedVideo.size(), fedVideo) == 0)
            return;
    }
    ADD_FAILURE() << "the " << fedVideo.size() << " bytes fed are not the source stream from any sequence header";
}
