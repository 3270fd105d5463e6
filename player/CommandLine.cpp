// Command lines of both variants into the player record, and their usage.
// Main thread, at start-up.
#include "CommandLine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PlayerState.h"

// Turns each variant's arguments into the settings in player.config and prints the matching usage
// text. Both parsers run getopt over their own option string, deal with the letters peculiar to
// them and leave the rest to one shared switch; what getopt leaves over is then read as server
// names or groups and ports. Settings are stored as they are met, so a false result can leave
// earlier options already applied.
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

// The field owns its heap copy. Freeing null does nothing, so the first setting and a repeated
// option both work, and the last one given stays.
static void replaceText(char** field, const char* text)
{
    free(*field);
    *field = strdup(text);
}

// Reads the leading number only: "80x" gives 80, and text without digits gives 0.
static int decimal(const char* text)
{
    return int(strtol(text, nullptr, 10));
}

// Overwrites an argument's bytes in place, so that it no longer shows in the
// process's command line (/proc/<pid>/cmdline, ps).
static void hideArgument(char* text)
{
    memset(text, 'x', strlen(text));
}

// Options both variants share. False when the value is rejected.
static bool applyCommonOption(int option, const char* value)
{
    switch (option) {
    case 'd':
        player.config.disconnectAfterImageInformation = true;
        return true;
    case 'v':
        player.config.verbose = true;
        return true;
    case 'm':
        // The value is checked before the store, so a rejected one leaves the mode as it was.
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

bool parseUnicastOptions(int argc, char** argv)
{
    // Keeps getopt from printing its own messages. With glibc, an optind of 0 also restarts its
    // scan from the first argument.
    opterr = 0;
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
            // Must follow the copy above, or the stored password would be nothing but x's.
            hideArgument(optarg);
        } else if (!applyCommonOption(option, optarg)) {
            return false;
        }
    }
    // At least the server name has to remain after the options; further arguments are ignored.
    if (optind >= argc)
        return false;
    replaceText(&player.config.serverName, argv[optind]);
    return true;
}

bool parseMulticastOptions(int argc, char** argv)
{
    opterr = 0;
    optind = 0;
    int option;
    // The letters u and i have no effect here but stay listed with a colon, so that getopt takes
    // their values along. Otherwise such a value would be counted among the addresses and ports
    // below.
    while ((option = getopt(argc, argv, "hdvm:o:u:p:r:t:i:n:")) != -1) {
        if (option == 'h')
            return false;
        if (option == 'p')
            hideArgument(optarg);  // ignored here, but still a secret
        else if (!applyCommonOption(option, optarg))
            return false;
    }
    // Group and port come in pairs, and the audio pair may be missing. For "quillet -v -r 1000
    // group 5000", argc is 6 and optind 4, so count is 2 and the audio group and port keep their
    // earlier values.
    int count = argc - optind;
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
