// ffmpeg and ffprobe as independent references for the test streams.
#include "MediaTools.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "Process.h"

// The first folder in PATH order wins, and empty entries are passed over. Without a PATH the two
// usual folders are searched.
std::string findProgram(const std::string& name)
{
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        std::string candidate = folder + "/" + name;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

std::string extractElementaryStream(const std::string& mediaFile, const std::string& stream)
{
    // Only exactly "v" selects the video name and format; any other selector, such as "a:0", is
    // treated as MPEG audio.
    std::string dir = makeTempDir("es");
    std::string target = dir + (stream == "v" ? "/video.m2v" : "/audio.mp2");
    int code = runProcess({findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-i", mediaFile, "-map",
                           "0:" + stream, "-c", "copy", "-f", stream == "v" ? "mpeg2video" : "mp2", target},
                          {}, 120000);
    // A failed run may leave a partial file, so its bytes are not read. The file goes before the
    // folder because rmdir removes only empty folders.
    std::string bytes = code == 0 ? readFile(target) : "";
    unlink(target.c_str());
    rmdir(dir.c_str());
    return bytes;
}

// One value of ffprobe's csv output: a decimal number, possibly followed by
// the separator. "N/A" and anything else that is not a number is no value.
static int64_t probedValue(const std::string& field)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old error would otherwise reject a
    // good number. "3600," gives 3600, while "N/A" stops at its first character and gives
    // NO_PROBED_VALUE.
    errno = 0;
    long long value = std::strtoll(field.c_str(), &end, 10);
    if (end == field.c_str() || errno != 0)
        return NO_PROBED_VALUE;
    for (; *end; ++end) {
        if (*end != ',' && !isspace(static_cast<unsigned char>(*end)))
            return NO_PROBED_VALUE;
    }
    return value;
}

static std::vector<int64_t> probeTimestamps(const std::string& mediaFile, const std::string& stream,
                                            const std::string& entries, bool fillIn = true)
{
    std::vector<std::string> command = {findProgram("ffprobe"), "-v", "error"};
    // Without this flag the demuxer may work out timestamps the file lacks, which would hide the
    // pictures that carry none.
    if (!fillIn)
        command.insert(command.end(), {"-fflags", "+nofillin"});
    command.insert(command.end(),
                   {"-select_streams", stream, "-show_entries", entries, "-of", "csv=p=0", mediaFile});
    std::string out;
    runProcess(command, {}, 120000, &out);
    std::vector<int64_t> timestamps;
    std::stringstream lines(out);
    // A line without a number still adds an entry, so that positions in the list match packets or
    // frames. Only empty lines are left out.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            timestamps.push_back(probedValue(line));
    }
    return timestamps;
}

std::vector<int64_t> packetTimestamps(const std::string& mediaFile, const std::string& stream)
{
    return probeTimestamps(mediaFile, stream, "packet=pts");
}

std::vector<int64_t> sourcePictureTimestamps(const std::string& mediaFile)
{
    return probeTimestamps(mediaFile, "v", "packet=pts", false);
}

std::vector<int64_t> frameTimestamps(const std::string& mediaFile, const std::string& stream)
{
    return probeTimestamps(mediaFile, stream, "frame=pts");
}

std::vector<int64_t> pictureDisplayTimes(const std::string& mediaFile)
{
    std::vector<int64_t> times = frameTimestamps(mediaFile, "v");
    std::vector<int64_t> known;
    for (int64_t t : times) {
        if (t != NO_PROBED_VALUE)
            known.push_back(t);
    }
    // The smallest step above zero between known times serves as the frame period, so gaps and
    // equal times do not distort it: 0, 3600, 3600, 10800 gives 3600.
    std::sort(known.begin(), known.end());
    int64_t period = INT64_MAX;
    for (size_t i = 1; i < known.size(); ++i) {
        if (known[i] > known[i - 1])
            period = std::min(period, known[i] - known[i - 1]);
    }
    // With fewer than two different known times there is no period, and the list goes back with
    // its gaps unfilled.
    if (period == INT64_MAX)
        return times;
    // Between two known neighbours a gap is shared out evenly; before the
    // first and after the last the frame period extends them.
    size_t previous = SIZE_MAX;
    // Each known time fills the unknown run in front of it, and the extra pass at times.size()
    // fills the run at the end. SIZE_MAX in previous means that no known time has been met yet.
    // For 0, unknown, unknown, 10800 the gap becomes 3600 and 7200; with a period of 3600, an
    // unknown first entry before 7200 becomes 3600.
    for (size_t i = 0; i <= times.size(); ++i) {
        if (i < times.size() && times[i] == NO_PROBED_VALUE)
            continue;
        for (size_t k = previous == SIZE_MAX ? 0 : previous + 1; k < i && k < times.size(); ++k) {
            if (previous != SIZE_MAX && i < times.size())
                times[k] = times[previous] + (times[i] - times[previous]) * int64_t(k - previous) / int64_t(i - previous);
            else if (previous != SIZE_MAX)
                times[k] = times[previous] + period * int64_t(k - previous);
            else if (i < times.size())
                times[k] = times[i] - period * int64_t(i - k);
        }
        previous = i;
    }
    return times;
}

std::vector<size_t> sequenceHeaderOffsets(const std::string& bytes)
{
    static const std::string SEQUENCE_HEADER("\x00\x00\x01\xb3", 4);
    std::vector<size_t> offsets;
    for (size_t at = bytes.find(SEQUENCE_HEADER); at != std::string::npos; at = bytes.find(SEQUENCE_HEADER, at + 1))
        offsets.push_back(at);
    return offsets;
}
