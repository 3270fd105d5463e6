// Command line of the encoder simulator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimOptions {
    std::string file;
    int port = 8080;
    bool fast = false;
    bool once = false;
    double nearWrapSeconds = -1;  // < 0: timestamps as in the file
    double startAtSeconds = 0;    // where in the file a client joins
    std::string user;             // empty: no authorization asked
    std::string password;
    int status = 200;
    std::string contentType = "video/mpeg";
    std::string contentTypeName = "Content-Type";
    bool noContentType = false;
    bool bareLineFeeds = false;
    int longHeaderBytes = 0;
    bool noStatusLine = false;
    bool headerStall = false;
    bool headerClose = false;
    int64_t stallAfter = -1;  // body bytes; < 0: never
    int64_t closeAfter = -1;
    int burstHoldMs = 0;
    int burstEveryMs = 0;
    double durationSeconds = 0;  // 0: until a signal
    int64_t chunkSize = 0;       // 0: no chunked transfer coding
    std::string chunkExtension;  // appended to every chunk-size line
    std::string chunkSizeLine;   // replaces the first chunk-size line
    std::vector<std::string> trailers;
    int endlessTrailerMs = -1;   // < 0: the trailer section ends
    std::vector<std::string> extraHeaders;  // added to a 200 answer
    int64_t contentLength = -1;  // < 0: no Content-Length line
    int jitterMs = 0;            // random extra delay of each send, order kept
    unsigned seed = 1;
    double gapAtSeconds = -1;    // < 0: no gap
    int gapMs = 0;
    bool gapKept = false;        // the data after the gap stays late by it
    bool gapAudio = false;       // the gap leaves out the audio alone, the video flows on
    std::string sendLog;         // empty: no log of the pictures sent
    double clockPpm = 0;         // the sender's clock runs this many ppm fast (slow below 0)
};

// Parses the command line; prints usage and exits on errors or --help.
SimOptions parseSimOptions(int argc, char** argv);
