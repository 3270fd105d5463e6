// Command line of the RTP sender; main thread.
#include "Options.h"

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../shared/SenderClock.h"

// Parses the arguments into a SenderOptions that the caller owns, and reports failure by return
// value instead of exiting. The option loop hands each code to one function that checks and stores
// its value, using two strict number parsers, and the file, groups and ports left over are read
// afterwards. The first bad argument ends the parsing, and fields set before it keep their new
// values, so the structure is of use only after a true return. Strings are kept as pointers into
// argv, which must therefore outlive the structure.
static void usage(FILE* out)
{
    fputs("Usage: rtp-sender [options] file videogroup videoport [audiogroup audioport]\n"
          "Sends the video and audio of an MPEG program stream as RTP (RFC 2250) to\n"
          "multicast groups with TTL 0, in real time, looping with continuous timestamps.\n"
          "A transport-stream file goes to the video group in RTP (payload type 33, seven\n"
          "packets to a datagram) once, each datagram at its first packet's PCR.\n"
          "  --once                send the file once, then exit\n"
          "  --duration S          exit after S seconds\n"
          "  --stop-after S        send nothing more after S seconds (stay silent)\n"
          "  --audio-stop S        send no audio after S seconds; video goes on\n"
          "  --seq-start N         first sequence number of both streams (default 0)\n"
          "  --timestamp-start T   first RTP timestamp (default: the stream's PTS)\n"
          "  --audio-offset T      add T ticks to every audio timestamp\n"
          "  --loss-every N        drop every Nth datagram of each stream\n"
          "  --loss-random P       drop each datagram with probability P (0..1)\n"
          "  --seed S              seed of the random loss and the jitter (default 1)\n"
          "  --jitter MS           delay each datagram by a random 0 to MS ms, order kept\n"
          "  --gap-at S --gap MS   one silence of MS ms S seconds after the start\n"
          "  --drop-video A[-B]    drop the video datagrams numbered A to B\n"
          "  --reorder N           send every Nth datagram of each stream after the next one\n"
          "  --duplicate N         send every Nth datagram of each stream twice\n"
          "  --short-every N       after every Nth datagram of each stream send a 10-byte one\n"
          "  --rtcp                send RTCP sender reports to port + 1 of each group, once a second\n"
          "  --random-base         start each stream's timestamps on a random base of its own (--seed)\n"
          "  --stray-at S          the first video datagram after S seconds has a timestamp 25 s back\n"
          "  --start-at S          begin S seconds into the file (modulo one pass), as a live encoder joined there\n"
          "  --restart-at S        the encoder restarts after S seconds: 1 s of silence, then new SSRCs, new\n"
          "                        timestamp bases and new sequence numbers (from --seed)\n"
          "  --send-log PATH       write \"TIMESTAMP MICROSECONDS\" per picture sent (CLOCK_MONOTONIC)\n"
          "  --loss-log PATH       write \"video|audio TIMESTAMP\" per datagram the loss options dropped\n"
          "  --clock-ppm N         the encoder's clock runs N ppm fast (slow if negative)\n"
          "  -v                    report each second what was sent\n"
          "  -h                    show this help\n",
          out);
}

// Accepts text only if all of it is a number. errno is cleared first because strtod sets it on a
// range error but does not reset it on success; "1e999" is refused that way. *value is written
// even on failure, so callers must look at the result first.
static bool parseNumber(const char* text, double* value)
{
    char* end = nullptr;
    errno = 0;
    *value = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0';
}

// Decimal whole numbers only, limits included: "1e3" and "5.0" fail at the first character that is
// not a digit. Unlike parseNumber, it leaves *value untouched on failure.
static bool parseCount(const char* text, long min, long max, long* value)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *value = static_cast<long>(v);
    return true;
}

// Takes "A" or "A-B". "10-20" gives 10 and 20, and "7" has no dash, so it is used for both ends
// and drops one datagram. "10-" and "-5" leave one side empty, which parseCount refuses.
static bool parseDropRange(const char* text, SenderOptions* options)
{
    std::string range = text;
    size_t dash = range.find('-');
    std::string first = range.substr(0, dash);
    std::string last = dash == std::string::npos ? first : range.substr(dash + 1);
    // The order matters: the first call stores dropFirst, which is then the lower limit of the
    // second, so "20-10" is refused.
    return parseCount(first.c_str(), 0, 65535, &options->dropFirst) &&
           parseCount(last.c_str(), options->dropFirst, 65535, &options->dropLast);
}

// Stores one option and returns false if its value is bad. Most letters are internal codes and not
// short options, as getopt_long is told of -v and -h alone; -o on the command line arrives as '?'
// and falls to the default case.
static bool applyOption(int option, const char* arg, SenderOptions* o)
{
    long value = 0;
    switch (option) {
    case 'o':
        o->once = true;
        return true;
    case 'd':
        return parseNumber(arg, &o->duration) && o->duration >= 0;
    case 's':
        return parseNumber(arg, &o->stopAfter) && o->stopAfter >= 0;
    case 'a':
        return parseNumber(arg, &o->audioStop) && o->audioStop >= 0;
    case 'q':
        if (!parseCount(arg, 0, 65535, &value))
            return false;
        o->seqStart = static_cast<uint16_t>(value);
        return true;
    case 't':
        if (!parseCount(arg, 0, 4294967295L, &value))
            return false;
        // 0 is a valid first timestamp, so a separate flag has to record that one was given.
        o->timestampStartSet = true;
        o->timestampStart = static_cast<uint32_t>(value);
        return true;
    case 'f':
        // Negative offsets are allowed and move the audio earlier: at 90 kHz, -9000 ticks are 100
        // ms.
        if (!parseCount(arg, -4294967295L, 4294967295L, &value))
            return false;
        o->audioOffset = value;
        return true;
    case 'l':
        return parseCount(arg, 1, 1000000000L, &o->lossEvery);
    case 'r':
        // The range is written as what must hold, here and for the other fractional options.
        // strtod also reads "nan", for which every such comparison is false, so it is refused.
        return parseNumber(arg, &o->lossRandom) && o->lossRandom >= 0 && o->lossRandom <= 1;
    case 'S':
        if (!parseCount(arg, 0, 4294967295L, &value))
            return false;
        o->seed = static_cast<unsigned>(value);
        return true;
    case 'D':
        return parseDropRange(arg, o);
    case 'R':
        return parseCount(arg, 1, 1000000000L, &o->reorderEvery);
    case 'u':
        return parseCount(arg, 1, 1000000000L, &o->duplicateEvery);
    case 'x':
        return parseCount(arg, 1, 1000000000L, &o->shortEvery);
    case 'j':
        return parseCount(arg, 0, 60000, &o->jitterMs);
    case 'g':
        return parseNumber(arg, &o->gapAt) && o->gapAt >= 0;
    case 'G':
        return parseCount(arg, 1, 3600000, &o->gapMs);
    case 'v':
        // -v is the only option without a long name, so its code comes from the short option
        // string and not from the table.
        o->verbose = true;
        return true;
    case 'L':
        o->sendLog = arg;
        return true;
    case 'N':
        o->lossLog = arg;
        return true;
    case 'C':
        o->rtcp = true;
        return true;
    case 'B':
        o->randomBase = true;
        return true;
    case 'Y':
        return parseNumber(arg, &o->strayAt) && o->strayAt >= 0;
    case 'A':
        return parseNumber(arg, &o->startAt) && o->startAt >= 0 && o->startAt <= 1e6;
    case 'T':
        return parseNumber(arg, &o->restartAt) && o->restartAt >= 0;
    case 'K':
        return parseNumber(arg, &o->clockPpm) && std::fabs(o->clockPpm) <= MAX_CLOCK_PPM;
    default:
        return false;
    }
}

// Takes dotted IPv4 text only, since inet_pton does not look up host names.
static bool isMulticastGroup(const char* text, in_addr* address)
{
    if (inet_pton(AF_INET, text, address) != 1)
        return false;
    uint32_t firstOctet = ntohl(address->s_addr) >> 24;
    return firstOctet >= 224 && firstOctet <= 239;
}

// The exit code is set to 2 before anything is parsed, so each error path can simply return false,
// and only help changes it to 0. It is still 2 after success, so it means something only with a
// false return.
bool parseSenderOptions(int argc, char** argv, SenderOptions* o, int* exitCode)
{
    static const option longOptions[] = {
        {"once", no_argument, nullptr, 'o'},
        {"duration", required_argument, nullptr, 'd'},
        {"stop-after", required_argument, nullptr, 's'},
        {"audio-stop", required_argument, nullptr, 'a'},
        {"seq-start", required_argument, nullptr, 'q'},
        {"timestamp-start", required_argument, nullptr, 't'},
        {"audio-offset", required_argument, nullptr, 'f'},
        {"loss-every", required_argument, nullptr, 'l'},
        {"loss-random", required_argument, nullptr, 'r'},
        {"seed", required_argument, nullptr, 'S'},
        {"drop-video", required_argument, nullptr, 'D'},
        {"reorder", required_argument, nullptr, 'R'},
        {"duplicate", required_argument, nullptr, 'u'},
        {"short-every", required_argument, nullptr, 'x'},
        {"jitter", required_argument, nullptr, 'j'},
        {"gap-at", required_argument, nullptr, 'g'},
        {"gap", required_argument, nullptr, 'G'},
        {"send-log", required_argument, nullptr, 'L'},
        {"loss-log", required_argument, nullptr, 'N'},
        {"rtcp", no_argument, nullptr, 'C'},
        {"random-base", no_argument, nullptr, 'B'},
        {"stray-at", required_argument, nullptr, 'Y'},
        {"start-at", required_argument, nullptr, 'A'},
        {"restart-at", required_argument, nullptr, 'T'},
        {"clock-ppm", required_argument, nullptr, 'K'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    *exitCode = 2;
    int option;
    while ((option = getopt_long(argc, argv, "vh", longOptions, nullptr)) != -1) {
        // Help takes effect when the loop reaches it: a bad option in front of it ends the parsing
        // first, with code 2.
        if (option == 'h') {
            usage(stdout);
            *exitCode = 0;
            return false;
        }
        if (!applyOption(option, optarg, o)) {
            // There is a value to show only if the option had one. For an unknown option
            // getopt_long has already printed a message.
            if (optarg)
                fprintf(stderr, "rtp-sender: bad value '%s'\n", optarg);
            usage(stderr);
            return false;
        }
    }
    int positional = argc - optind;
    // 3 is the file with the video group and port; 5 adds the audio pair. A group without its port
    // gives an even count and is refused.
    if (positional != 3 && positional != 5) {
        usage(stderr);
        return false;
    }
    o->file = argv[optind];
    // Integer division gives the number of pairs: 3 / 2 is 1 and 5 / 2 is 2, which never exceeds
    // STREAMS. Pass 0 reads the video pair and pass 1 the audio pair, at optind + 3 and optind +
    // 4. Without an audio pair, group[AUDIO] keeps the value it came with, null by default.
    for (int s = 0; s < positional / 2; ++s) {
        const char* group = argv[optind + 1 + 2 * s];
        const char* portText = argv[optind + 2 + 2 * s];
        in_addr address{};
        long port = 0;
        if (!isMulticastGroup(group, &address)) {
            fprintf(stderr, "rtp-sender: '%s' is not a dotted multicast address (224.0.0.0/4)\n", group);
            return false;
        }
        // Port 0 is no usable destination, and the upper limit makes the cast to uint16_t below
        // exact.
        if (!parseCount(portText, 1, 65535, &port)) {
            fprintf(stderr, "rtp-sender: bad port '%s'\n", portText);
            return false;
        }
        o->group[s] = group;
        o->port[s] = static_cast<uint16_t>(port);
    }
    return true;
}
