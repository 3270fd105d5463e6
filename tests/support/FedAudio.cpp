// Compares the audio fed to the stand-in decoder with the source stream.
#include "FedAudio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "MediaTools.h"
#include "Process.h"

namespace {

// Finds, for each timed audio feed in feeds.log, the source frame whose bytes stand at that feed's
// place in audio.mp2, and sums up how far the feed's timestamp lies from the frame's own time.
// Differences stay in ticks, 90 to the millisecond, until the end. The first feed without a
// matching frame ends the comparison with result.problem set and the averages not worked out.
const unsigned AUDIO_STREAM = 32;  // the decoder's audio stream number in feeds.log
const double TICKS_PER_MS = 90;

struct AudioFeed {
    size_t offset;  // in audio.mp2
    long long pts;  // 0: none
};

std::vector<AudioFeed> audioFeeds(const std::string& log)
{
    std::vector<AudioFeed> feeds;
    std::istringstream lines(log);
    size_t offset = 0;
    for (std::string line; std::getline(lines, line);) {
        double t;
        unsigned stream, flags;
        int bytes;
        long long pts;
        if (sscanf(line.c_str(), "t=%lf stream=%u bytes=%d flags=%u pts=%lld", &t, &stream, &bytes, &flags, &pts) != 5 ||
            stream != AUDIO_STREAM)
            continue;
        feeds.push_back({offset, pts});
        // The log gives sizes, not places, so every audio feed counts here, timed or not: feeds of
        // 500, 300 and 500 bytes begin at 0, 500 and 800.
        offset += size_t(bytes);
    }
    return feeds;
}

// The source frame that begins at fed[offset], looked for from `named` (the
// frame that the timestamp names) outwards, so that a tone whose frames repeat
// byte for byte takes the named one.
size_t frameAt(const std::vector<Bytes>& source, size_t named, const std::string& fed, size_t offset)
{
    const size_t REACH = 3;
    for (size_t distance = 0; distance <= REACH; ++distance) {
        // Below frame 0 the subtraction wraps to a huge index, which the range check drops along
        // with those past the end.
        for (size_t k : {named - distance, named + distance}) {
            if (k >= source.size())
                continue;
            const Bytes& frame = source[k];
            if (fed.size() - offset >= frame.size() && memcmp(frame.data(), fed.data() + offset, frame.size()) == 0)
                return k;
        }
    }
    return source.size();
}

}  // namespace

FedAudioTimes compareFedAudioTimes(const std::string& dumpDir, const std::string& mediaFile)
{
    FedAudioTimes result;
    std::string es = extractElementaryStream(mediaFile, "a");
    std::vector<Bytes> source = audioFrames(Bytes(es.begin(), es.end()));
    std::vector<int64_t> times = frameTimestamps(mediaFile, "a");
    // An index must mean the same frame in both lists, and lower_bound needs the times in
    // ascending order.
    if (source.empty() || times.size() != source.size() || !std::is_sorted(times.begin(), times.end())) {
        result.problem = "the source's frames and ffprobe's frame times do not pair up";
        return result;
    }
    std::string fed = readFile(dumpDir + "/audio.mp2");
    long long sum = 0, largest = 0;
    for (const AudioFeed& feed : audioFeeds(readFile(dumpDir + "/feeds.log"))) {
        if (feed.pts == 0 || feed.offset >= fed.size())
            continue;
        // The first frame at or after the timestamp, or one past the last. With times 0, 2160 and
        // 4320, PTS 2200 names frame 2; if the bytes are frame 1's, the search finds it one step
        // back and the difference is 40.
        size_t named = size_t(std::lower_bound(times.begin(), times.end(), feed.pts) - times.begin());
        size_t frame = frameAt(source, named, fed, feed.offset);
        if (frame == source.size()) {
            result.problem = "the feed at byte " + std::to_string(feed.offset) + " with PTS " +
                             std::to_string(feed.pts) + " begins with no source frame near that time";
            return result;
        }
        long long difference = feed.pts - times[frame];
        result.timed++;
        result.off += difference != 0;
        sum += difference;
        largest = std::max(largest, std::llabs(difference));
    }
    // The sum is signed, so early and late feeds cancel: differences of 90 and -90 average 0 ms,
    // while the largest is 1 ms.
    result.averageMs = result.timed ? sum / TICKS_PER_MS / result.timed : 0;
    result.largestMs = largest / TICKS_PER_MS;
    return result;
}
