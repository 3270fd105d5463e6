// ffmpeg and ffprobe as independent references for the test streams.
#include "MediaTools.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "Process.h"

// Runs ffmpeg and ffprobe as child processes, found through PATH, and turns their results into
// bytes and timestamps. The probes print one bare value a line, kept in the order printed.
// sequenceHeaderOffsets() needs no program and searches bytes already read.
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
    std::string dir = makeTempDir("es");
    // Only the exact name "v" means video; "a" and "a:0" both take the audio path, and the latter
    // is mapped as 0:a:0.
    std::string target = dir + (stream == "v" ? "/video.m2v" : "/audio.mp2");
    int code = runProcess({findProgram("ffmpeg"), "-hide_banner", "-loglevel", "error", "-y", "-i", mediaFile, "-map",
                           "0:" + stream, "-c", "copy", "-f", stream == "v" ? "mpeg2video" : "mp2", target},
                          {}, 120000);
    std::string bytes = code == 0 ? readFile(target) : "";
    // The file goes whether or not ffmpeg succeeded, and before its folder, since rmdir removes
    // only an empty one.
    unlink(target.c_str());
    rmdir(dir.c_str());
    return bytes;
}

static std::vector<int64_t> probeTimestamps(const std::string& mediaFile, const std::string& stream,
                                            const std::string& entries)
{
    std::string out;
    runProcess({findProgram("ffprobe"), "-v", "error", "-select_streams", stream, "-show_entries", entries, "-of",
                "csv=p=0", mediaFile},
               {}, 120000, &out);
    std::vector<int64_t> timestamps;
    std::stringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // Reading stops at the first character that is no digit, so "3600," still gives 3600.
        if (!line.empty())
            timestamps.push_back(std::strtoll(line.c_str(), nullptr, 10));
    }
    return timestamps;
}

std::vector<int64_t> packetTimestamps(const std::string& mediaFile, const std::string& stream)
{
    return probeTimestamps(mediaFile, stream, "packet=pts");
}

std::vector<int64_t> sourcePictureTimestamps(const std::string& mediaFile)
{
    std::string out;
    // Without nofillin, ffprobe would work out missing timestamps itself. Keeping -1 for "N/A"
    // leaves one entry for each packet, so that positions in the list still match the pictures.
    runProcess({findProgram("ffprobe"), "-v", "error", "-fflags", "+nofillin", "-select_streams", "v",
                "-show_entries", "packet=pts", "-of", "csv=p=0", mediaFile},
               {}, 120000, &out);
    std::vector<int64_t> timestamps;
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty())
            timestamps.push_back(line == "N/A" ? -1 : std::strtoll(line.c_str(), nullptr, 10));
    }
    return timestamps;
}

std::vector<int64_t> frameTimestamps(const std::string& mediaFile, const std::string& stream)
{
    return probeTimestamps(mediaFile, stream, "frame=pts");
}

std::vector<size_t> sequenceHeaderOffsets(const std::string& bytes)
{
    // The length is given because the pattern begins with a zero byte, at which a plain C string
    // would end.
    static const std::string SEQUENCE_HEADER("\x00\x00\x01\xb3", 4);
    std::vector<size_t> offsets;
    for (size_t at = bytes.find(SEQUENCE_HEADER); at != std::string::npos; at = bytes.find(SEQUENCE_HEADER, at + 1))
        offsets.push_back(at);
    return offsets;
}
