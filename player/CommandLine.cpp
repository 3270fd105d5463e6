// Command lines of both variants into the player record, and their usage.
// Main thread, at start-up.
#include "CommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "PlayerState.h"

// Printed between the synopsis and the options each usage text lists for itself. The text goes
// through "%s", so a percent sign added here would print as it stands.
static const char* const COMMON_OPTION_LINES =
    "    -h          Show this help and exit\n"
    "    -d          Report image information and disconnect\n"
    "    -v     \t\tVerbose mode\n"
    "    -m mode     Either 'pal'(default) or 'ntsc'\n"
    "    -o output   Either 'tv'(default) or 'vga'\n";

void printUnicastUsage()
{
    printf("Usage: zendro [-h] [-d] [-m mode] [-o output] [-P port] [-u username] [-p password] [-r interval] "
           "server\n");
    printf("%s", COMMON_OPTION_LINES);
    printf("\t-P port\t\t Port to be used. If omitted port 80 will be used\n"
           "    -u username Username when authorization is required\n"
           "    -p password Password when authorization is required\n"
           "    -r interval Report interval in ms(default 30000)\n"
           "\t -t string   Additional string which is appended to the GET URL\n"
           "    server      Host name of the server to connect to\n"
           "\n");
}

void printMulticastUsage()
{
    printf("Usage: quillet [-h] [-d] [-m mode] [-o output] [-r interval] videoserver videoport [audioserver "
           "audioport]\n");
    printf("%s", COMMON_OPTION_LINES);
    printf("    -r interval Report interval in ms(default 30000)\n"
           "\t -t string   Additional string which is appended to the GET URL\n"
           "    videoserver Multicast address of the video server to connect to\n"
           "    videoport   Port of the video server to connect to\n"
           "    audioserver Multicast address of the audio server to connect to\n"
           "    audioport   Port of the audio server to connect to\n"
           "\n");
}

// Makes the field own a heap copy, so it must hold null or an earlier heap copy. The old text is
// freed first: text must not point into it.
static void replaceText(char** field, const char* text)
{
    free(*field);
    *field = strdup(text);
}

// Reading stops at the first character that is no digit, so "12ab" gives 12, and text without a
// number gives 0.
static int decimal(const char* text)
{
    return int(strtol(text, nullptr, 10));
}

// Overwrites an argument's bytes in place, so that it no longer shows in the
// process's command line (/proc/<pid>/cmdline, ps).
static void hideArgument(char* text)
{
    // The length and the terminator stay as they were, so the argument still ends where it did.
    // Callers that need the value must copy it first.
    memset(text, 'x', strlen(text));
}

// Options both variants share. False when the value is rejected.
static bool applyCommonOption(int option, const char* value)
{
    // value is getopt's optarg and is read only for letters that take an argument. A rejected -m
    // or -o leaves its setting untouched.
    switch (option) {
    case 'd':
        player.config.disconnectAfterImageInformation = true;
        return true;
    case 'v':
        player.config.verbose = true;
        return true;
    case 'm':
        if (strcmp(value, "pal") != 0 && strcmp(value, "ntsc") != 0)
            return false;
        player.config.modePAL = strcmp(value, "pal") == 0;
        return true;
    case 'o':
        if (strcmp(value, "tv") != 0 && strcmp(value, "vga") != 0)
            return false;
        player.config.outputTV = strcmp(value, "tv") == 0;
        return true;
    case 'r':
        player.config.reportInterval = decimal(value);
        return true;
    case 't':
        replaceText(&player.config.urlSuffix, value);
        return true;
    case 'n':
        player.config.statusId = decimal(value);
        return true;
    default:  // -i, unknown letters and missing arguments are skipped
        return true;
    }
}

static bool startsWithScheme(const char* text, const char* scheme)
{
    return strncasecmp(text, scheme, strlen(scheme)) == 0;
}

// A byte that cannot stand in a request line or a header value as it is.
static bool unusableInRequest(unsigned char byte)
{
    // Covers space, control bytes such as CR and LF, DEL and everything from 0x80 up. The unsigned
    // type makes those high bytes compare above 0x7E instead of below zero.
    return byte <= 0x20 || byte > 0x7E;
}

// A decimal port of 1 to 65535 in [from, to).
static bool readPort(const char* from, const char* to, uint16_t* port)
{
    // Five digits at most keep value at 99999 or less, so the sum cannot overflow: "00080" reads
    // as 80, "000080" is refused. The caller's port is written only on success.
    if (from == to || to - from > 5)
        return false;
    int value = 0;
    for (const char* p = from; p < to; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (*p - '0');
    }
    if (value < 1 || value > 65535)
        return false;
    *port = uint16_t(value);
    return true;
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// [from, to) percent-decoded into a private copy; null when an escape is
// malformed or decodes to a NUL.
static char* percentDecoded(const char* from, const char* to)
{
    // Decoding never lengthens the text, so the source length plus a terminator is enough. The
    // caller owns the result.
    char* text = static_cast<char*>(malloc(size_t(to - from) + 1));
    size_t at = 0;
    for (const char* p = from; p < to; ++p) {
        if (*p != '%') {
            text[at++] = *p;
            continue;
        }
        // Both digits must lie before to: a "%4" at the end is malformed, even if a hex digit
        // follows the range.
        int high = p + 2 < to ? hexDigit(p[1]) : -1;
        int low = high >= 0 ? hexDigit(p[2]) : -1;
        // A bad first digit also leaves low at -1. Both digits zero means %00, which would cut the
        // C string short.
        if (low < 0 || (high | low) == 0) {
            free(text);
            return nullptr;
        }
        // "%40" gives 4 << 4 | 0 = 0x40, an '@'. The loop's own step passes the third character of
        // the escape.
        text[at++] = char(high << 4 | low);
        p += 2;
    }
    text[at] = '\0';
    return text;
}

// user:password@ before the host: taken as -u and -p are, and overwritten in
// the argument, so that neither shows in the process's command line.
static bool takeUserInfo(char* from, char* to)
{
    // The first colon separates the two, so "a:b:c" is user a with password b:c. Without a colon
    // the password is empty, not null.
    char* colon = static_cast<char*>(memchr(from, ':', size_t(to - from)));
    char* user = percentDecoded(from, colon ? colon : to);
    char* password = colon ? percentDecoded(colon + 1, to) : strdup("");
    bool usable = user && password && *user;
    // The configuration takes over both copies and drops any from -u and -p; otherwise they are
    // freed here.
    if (usable) {
        free(player.config.userName);
        free(player.config.password);
        player.config.userName = user;
        player.config.password = password;
    } else {
        free(user);
        free(password);
    }
    // Must follow the decoding, which reads these bytes. It runs for rejected values as well.
    memset(from, 'x', size_t(to - from));
    return usable;
}

// http://[user:password@]HOST[:PORT][/PATH][?QUERY][#FRAGMENT]: the request
// asks for PATH and QUERY ("/" without a path), the URL's port outranks -P;
// the fragment is the client's own and is not sent.
static bool takeHttpUrl(char* url)
{
    char* authority = url + strlen("http://");
    // Bounding the authority first keeps an '@' or ':' in the path or query from being read as
    // user data or a port.
    char* end = authority + strcspn(authority, "/?#");
    // The first '@' ends the user part, so one inside a password has to be written %40.
    char* at = static_cast<char*>(memchr(authority, '@', size_t(end - authority)));
    if (at) {
        if (!takeUserInfo(authority, at))
            return false;
        authority = at + 1;
    }
    // Searched only after the user part is passed, so a password's colon is not taken for the
    // port's.
    char* colon = static_cast<char*>(memchr(authority, ':', size_t(end - authority)));
    char* hostEnd = colon ? colon : end;
    // An empty host or an empty port after a colon is refused. Without a colon serverPort keeps
    // the value from -P or its default.
    if (hostEnd == authority || (colon && !readPort(colon + 1, end, &player.config.serverPort)))
        return false;
    for (const char* p = authority; p < hostEnd; ++p) {
        if (unusableInRequest((unsigned char)*p))
            return false;
    }
    free(player.config.serverName);
    player.config.serverName = strndup(authority, size_t(hostEnd - authority));
    size_t targetLength = strcspn(end, "#");
    for (size_t i = 0; i < targetLength; ++i) {
        if (unusableInRequest((unsigned char)end[i]))
            return false;
    }
    free(player.config.requestPath);
    // Two spare bytes hold the added slash and the terminator: "?q=1" is 4 long and becomes
    // "/?q=1" in 6 bytes.
    player.config.requestPath = static_cast<char*>(malloc(targetLength + 2));
    snprintf(player.config.requestPath, targetLength + 2, "%s%.*s", *end == '/' ? "" : "/", int(targetLength), end);
    return true;
}

// udp://[@]GROUP:PORT or rtp://[@]GROUP:PORT: the video group, which carries
// the audio too when it brings a transport stream.
static bool takeGroupUrl(const char* url)
{
    const char* group = url + strlen("udp://");
    if (*group == '@')
        group++;
    // The last colon starts the port; earlier ones stay part of the group.
    const char* colon = strrchr(group, ':');
    if (!colon || colon == group || !readPort(colon + 1, colon + strlen(colon), &player.config.videoPort))
        return false;
    free(player.config.videoGroup);
    player.config.videoGroup = strndup(group, size_t(colon - group));
    return true;
}

bool parseUnicastOptions(int argc, char** argv)
{
    opterr = 0;
    // Zero makes GNU getopt start its scan afresh, and opterr at 0 keeps it from printing messages
    // of its own.
    optind = 0;
    int option;
    while ((option = getopt(argc, argv, "hdvm:o:u:p:P:r:t:i:n:")) != -1) {
        if (option == 'h')
            return false;
        if (option == 'P') {
            player.config.serverPort = uint16_t(decimal(optarg));
        } else if (option == 'u') {
            replaceText(&player.config.userName, optarg);
        } else if (option == 'p') {
            replaceText(&player.config.password, optarg);
            // Only after the copy above, which would otherwise hold the x's.
            hideArgument(optarg);
        } else if (!applyCommonOption(option, optarg)) {
            return false;
        }
    }
    if (optind >= argc)
        return false;
    // The options are stored by now, so a port or user in the URL replaces theirs.
    if (startsWithScheme(argv[optind], "http://"))
        return takeHttpUrl(argv[optind]);
    replaceText(&player.config.serverName, argv[optind]);
    return true;
}

bool parseMulticastOptions(int argc, char** argv)
{
    opterr = 0;
    optind = 0;
    int option;
    // -u still takes its value, so that it is not counted as a server argument, but
    // applyCommonOption ignores it.
    while ((option = getopt(argc, argv, "hdvm:o:u:p:r:t:i:n:")) != -1) {
        if (option == 'h')
            return false;
        if (option == 'p')
            hideArgument(optarg);  // ignored here, but still a secret
        else if (!applyCommonOption(option, optarg))
            return false;
    }
    int count = argc - optind;
    if (count == 1 && (startsWithScheme(argv[optind], "udp://") || startsWithScheme(argv[optind], "rtp://")))
        return takeGroupUrl(argv[optind]);
    // The audio group and its port come together or not at all; with two arguments both keep their
    // defaults.
    if (count != 2 && count != 4)
        return false;
    replaceText(&player.config.videoGroup, argv[optind]);
    player.config.videoPort = uint16_t(decimal(argv[optind + 1]));
    if (count == 4) {
        replaceText(&player.config.audioGroup, argv[optind + 2]);
        player.config.audioPort = uint16_t(decimal(argv[optind + 3]));
    }
    return true;
}
