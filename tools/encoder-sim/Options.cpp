// Command line of the encoder simulator; main thread.
#include "Options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>

#include "../shared/SenderClock.h"

namespace {

// Turns the command line into a filled SimOptions, or ends the process: there is no error return,
// so a caller that gets a value back has one that passed the checks here. getopt_long matches each
// argument against the option table and hands back a code, the switch stores the value in its
// field, and numeric values pass through one range-checking parser. What depends on several
// options, or on the file argument, is checked after the loop, when the order of the arguments no
// longer matters. The help text, the codes, the table and the switch must be kept in step by hand.
const char USAGE[] =
    "Usage: encoder-sim [options] FILE\n"
    "Serves the MPEG-2 program stream FILE as a network video encoder does, on\n"
    "GET /kiro-cgi/mpeg2/video.cgi at 127.0.0.1, looping it without end.\n"
    "  --port N               TCP port (default 8080; 0 picks a free one)\n"
    "  --fast                 send as fast as the client reads, not in real time\n"
    "  --once                 send the file once, then close the connection\n"
    "  --near-wrap SECONDS    start the clocks SECONDS before the 33-bit wrap\n"
    "  --start-at SECONDS     each client joins SECONDS into the file (modulo one pass)\n"
    "  --user NAME            require HTTP Basic authorization as NAME\n"
    "  --password TEXT        ... with this password (default empty)\n"
    "  --status CODE          answer with this status instead of 200 (404, 500, ...)\n"
    "  --content-type TEXT    Content-Type value (default video/mpeg)\n"
    "  --content-type-name N  spelling of the Content-Type header name\n"
    "  --no-content-type      send no Content-Type line\n"
    "  --bare-lf              end header lines with a bare line feed\n"
    "  --long-header BYTES    add a header line of BYTES bytes\n"
    "  --no-status-line       leave out the status line\n"
    "  --header-stall         send half of the header, then nothing\n"
    "  --header-close         send half of the header, then close\n"
    "  --stall-after BYTES    send BYTES body bytes, then nothing (connection kept)\n"
    "  --close-after BYTES    send BYTES body bytes, then close\n"
    "  --burst-hold MS        hold the stream back for MS ms, then send it at once\n"
    "  --burst-every MS       hold back once every MS ms (default: all the time)\n"
    "  --duration SECONDS     exit after SECONDS\n"
    "  --chunked SIZE         Transfer-Encoding: chunked, chunks of SIZE bytes\n"
    "  --chunk-extension TEXT append TEXT (e.g. ';name=value') to every chunk-size line\n"
    "  --chunk-size-line TEXT send TEXT as the first chunk-size line\n"
    "  --trailer LINE         a trailer line after the last chunk (repeatable)\n"
    "  --endless-trailer MS   after the last chunk, trailer lines without end, a byte\n"
    "                         every MS ms (0: as fast as the client reads)\n"
    "  --header LINE          one more header line in a 200 answer (repeatable)\n"
    "  --content-length N     announce a body of N bytes (the stream goes on)\n"
    "  --jitter MS            delay each send by a random 0 to MS ms, order kept\n"
    "  --seed S               seed of the jitter (default 1)\n"
    "  --gap-at SECONDS       one silence SECONDS after the body starts ...\n"
    "  --gap MS               ... lasting MS ms, then the held data at once\n"
    "  --gap-kept             ... or everything after it MS ms late for good\n"
    "  --gap-audio            ... or only the audio silent meanwhile (sent as padding)\n"
    "  --send-log PATH        write \"PTS MICROSECONDS\" per picture sent (CLOCK_MONOTONIC)\n"
    "  --clock-ppm N          the encoder's clock runs N ppm fast (slow if negative)\n"
    "  -h, --help             this text\n"
    "One line per request goes to standard error. SIGINT or SIGTERM end it.\n";

// The codes start at 1000, above every character value, so none can be mistaken for the 'h' of -h
// or the '?' that getopt_long returns for an error. Their order has no meaning, since table and
// switch use the names.
enum {
    OPT_PORT = 1000,
    OPT_FAST,
    OPT_ONCE,
    OPT_NEAR_WRAP,
    OPT_USER,
    OPT_PASSWORD,
    OPT_STATUS,
    OPT_CONTENT_TYPE,
    OPT_CONTENT_TYPE_NAME,
    OPT_NO_CONTENT_TYPE,
    OPT_BARE_LF,
    OPT_LONG_HEADER,
    OPT_NO_STATUS_LINE,
    OPT_HEADER_STALL,
    OPT_HEADER_CLOSE,
    OPT_STALL_AFTER,
    OPT_CLOSE_AFTER,
    OPT_BURST_HOLD,
    OPT_BURST_EVERY,
    OPT_DURATION,
    OPT_CHUNKED,
    OPT_CHUNK_EXTENSION,
    OPT_CHUNK_SIZE_LINE,
    OPT_TRAILER,
    OPT_ENDLESS_TRAILER,
    OPT_HEADER,
    OPT_CONTENT_LENGTH,
    OPT_JITTER,
    OPT_SEED,
    OPT_GAP_AT,
    OPT_GAP,
    OPT_GAP_KEPT,
    OPT_SEND_LOG,
    OPT_START_AT,
    OPT_CLOCK_PPM,
    OPT_GAP_AUDIO,
};

// The third column is null, which makes getopt_long return the code in the fourth instead of
// storing it somewhere. An unambiguous prefix is accepted too, so --near works as --near-wrap, and
// a new entry can make such a short form ambiguous. An exact match wins, so --gap is not confused
// with --gap-at. The row of zeros ends the table and must stay last.
const option LONG_OPTIONS[] = {
    {"port", required_argument, nullptr, OPT_PORT},
    {"fast", no_argument, nullptr, OPT_FAST},
    {"once", no_argument, nullptr, OPT_ONCE},
    {"near-wrap", required_argument, nullptr, OPT_NEAR_WRAP},
    {"user", required_argument, nullptr, OPT_USER},
    {"password", required_argument, nullptr, OPT_PASSWORD},
    {"status", required_argument, nullptr, OPT_STATUS},
    {"content-type", required_argument, nullptr, OPT_CONTENT_TYPE},
    {"content-type-name", required_argument, nullptr, OPT_CONTENT_TYPE_NAME},
    {"no-content-type", no_argument, nullptr, OPT_NO_CONTENT_TYPE},
    {"bare-lf", no_argument, nullptr, OPT_BARE_LF},
    {"long-header", required_argument, nullptr, OPT_LONG_HEADER},
    {"no-status-line", no_argument, nullptr, OPT_NO_STATUS_LINE},
    {"header-stall", no_argument, nullptr, OPT_HEADER_STALL},
    {"header-close", no_argument, nullptr, OPT_HEADER_CLOSE},
    {"stall-after", required_argument, nullptr, OPT_STALL_AFTER},
    {"close-after", required_argument, nullptr, OPT_CLOSE_AFTER},
    {"burst-hold", required_argument, nullptr, OPT_BURST_HOLD},
    {"burst-every", required_argument, nullptr, OPT_BURST_EVERY},
    {"duration", required_argument, nullptr, OPT_DURATION},
    {"chunked", required_argument, nullptr, OPT_CHUNKED},
    {"chunk-extension", required_argument, nullptr, OPT_CHUNK_EXTENSION},
    {"chunk-size-line", required_argument, nullptr, OPT_CHUNK_SIZE_LINE},
    {"trailer", required_argument, nullptr, OPT_TRAILER},
    {"endless-trailer", required_argument, nullptr, OPT_ENDLESS_TRAILER},
    {"header", required_argument, nullptr, OPT_HEADER},
    {"content-length", required_argument, nullptr, OPT_CONTENT_LENGTH},
    {"jitter", required_argument, nullptr, OPT_JITTER},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"gap-at", required_argument, nullptr, OPT_GAP_AT},
    {"gap", required_argument, nullptr, OPT_GAP},
    {"gap-kept", no_argument, nullptr, OPT_GAP_KEPT},
    {"send-log", required_argument, nullptr, OPT_SEND_LOG},
    {"start-at", required_argument, nullptr, OPT_START_AT},
    {"clock-ppm", required_argument, nullptr, OPT_CLOCK_PPM},
    {"gap-audio", no_argument, nullptr, OPT_GAP_AUDIO},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Help that was asked for (code 0) goes to standard output, so it can be piped; after an error the
// same text goes to standard error. Callers rely on this not returning and have no code for going
// on.
[[noreturn]] void usage(int code)
{
    fputs(USAGE, code == 0 ? stdout : stderr);
    exit(code);
}

// Parses the whole of text as a number with both limits included, and exits with code 2 on a bad
// one. The result is a double even for whole-number options, so 1e6 is a valid byte count, and the
// callers' casts cut off a fraction: --port 8080.9 gives 8080.
double number(const char* text, double low, double high)
{
    char* end = nullptr;
    double value = strtod(text, &end);
    // end == text means that no digits were found, as with an empty argument; a character left at
    // end means trailing text, so "10ms" is refused rather than read as 10.
    if (end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "encoder-sim: bad number '%s'\n", text);
        usage(2);
    }
    return value;
}

}  // namespace

SimOptions parseSimOptions(int argc, char** argv)
{
    SimOptions o;
    // Whole numbers up to 1e15 are exact in a double, which holds them up to 2^53 (about 9e15),
    // and fit int64_t, so the casts below lose nothing but a fraction.
    const double MAX_BYTES = 1e15;
    int c;
    // getopt_long sets optarg to the value of the current option and optind to the next argument
    // to look at. A repeated option overwrites its field, so the last one wins, except for the two
    // that append to a list.
    while ((c = getopt_long(argc, argv, "h", LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case OPT_PORT: o.port = int(number(optarg, 0, 65535)); break;
        case OPT_FAST: o.fast = true; break;
        case OPT_ONCE: o.once = true; break;
        // A 33-bit clock at 90 kHz wraps after 2^33 / 90000, about 95443 seconds, so the limit of
        // 90000 keeps the start within one turn. 0 is a real value here; only a negative one means
        // that the option was not given.
        case OPT_NEAR_WRAP: o.nearWrapSeconds = number(optarg, 0, 90000); break;
        case OPT_USER: o.user = optarg; break;
        case OPT_PASSWORD: o.password = optarg; break;
        case OPT_STATUS: o.status = int(number(optarg, 100, 999)); break;
        case OPT_CONTENT_TYPE: o.contentType = optarg; break;
        case OPT_CONTENT_TYPE_NAME: o.contentTypeName = optarg; break;
        case OPT_NO_CONTENT_TYPE: o.noContentType = true; break;
        case OPT_BARE_LF: o.bareLineFeeds = true; break;
        case OPT_LONG_HEADER: o.longHeaderBytes = int(number(optarg, 0, 1 << 20)); break;
        case OPT_NO_STATUS_LINE: o.noStatusLine = true; break;
        case OPT_HEADER_STALL: o.headerStall = true; break;
        case OPT_HEADER_CLOSE: o.headerClose = true; break;
        // 0 is allowed and differs from the default of -1: it means that no body byte is sent
        // before the stall, not that the stall is off.
        case OPT_STALL_AFTER: o.stallAfter = int64_t(number(optarg, 0, MAX_BYTES)); break;
        case OPT_CLOSE_AFTER: o.closeAfter = int64_t(number(optarg, 0, MAX_BYTES)); break;
        case OPT_BURST_HOLD: o.burstHoldMs = int(number(optarg, 1, 3600000)); break;
        case OPT_BURST_EVERY: o.burstEveryMs = int(number(optarg, 1, 3600000)); break;
        // The lower limit keeps out 0, which in this field stands for running until a signal.
        case OPT_DURATION: o.durationSeconds = number(optarg, 0.001, 1e9); break;
        // At least 1, because a chunk size of 0 is how the field says that chunked coding is off.
        case OPT_CHUNKED: o.chunkSize = int64_t(number(optarg, 1, MAX_BYTES)); break;
        case OPT_CHUNK_EXTENSION: o.chunkExtension = optarg; break;
        case OPT_CHUNK_SIZE_LINE: o.chunkSizeLine = optarg; break;
        case OPT_TRAILER: o.trailers.push_back(optarg); break;
        case OPT_ENDLESS_TRAILER: o.endlessTrailerMs = int(number(optarg, 0, 60000)); break;
        case OPT_HEADER: o.extraHeaders.push_back(optarg); break;
        case OPT_CONTENT_LENGTH: o.contentLength = int64_t(number(optarg, 0, MAX_BYTES)); break;
        case OPT_JITTER: o.jitterMs = int(number(optarg, 0, 60000)); break;
        // The upper limit is 2^32 - 1, the largest value of a 32-bit unsigned, so the cast cannot
        // overflow.
        case OPT_SEED: o.seed = unsigned(number(optarg, 0, 4294967295.0)); break;
        case OPT_GAP_AT: o.gapAtSeconds = number(optarg, 0, 1e9); break;
        case OPT_GAP: o.gapMs = int(number(optarg, 1, 3600000)); break;
        case OPT_GAP_KEPT: o.gapKept = true; break;
        case OPT_GAP_AUDIO: o.gapAudio = true; break;
        case OPT_SEND_LOG: o.sendLog = optarg; break;
        case OPT_START_AT: o.startAtSeconds = number(optarg, 0, 1e6); break;
        // A negative value may follow as a separate argument: an option that requires a value
        // takes the next argument even if it begins with a dash, so --clock-ppm -50 works.
        case OPT_CLOCK_PPM: o.clockPpm = number(optarg, -MAX_CLOCK_PPM, MAX_CLOCK_PPM); break;
        // No break is needed after either call, as usage does not return. The default case gets
        // the '?' of an unknown option or a missing value, for which getopt_long has already
        // printed its own message.
        case 'h': usage(0);
        default: usage(2);
        }
    }
    // Exactly one argument must be left over. With none, optind equals argc; with two files it is
    // argc - 2; both end in the usage text.
    if (optind != argc - 1)
        usage(2);
    // Tested after the loop so that the two options may come in either order. A hold of 800 ms
    // every 500 ms is refused, while equal values pass. A period of 0 means that --burst-every was
    // not given, and is left alone.
    if (o.burstEveryMs > 0 && o.burstEveryMs < o.burstHoldMs) {
        fprintf(stderr, "encoder-sim: --burst-every must not be shorter than --burst-hold\n");
        usage(2);
    }
    o.file = argv[optind];
    return o;
}
