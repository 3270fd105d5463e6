// Fuzz target: both command-line grammars. The first byte picks the variant
// (bit 0: quillet), the rest are the arguments, separated by NUL bytes.
// A rejection or -h is the parser's verdict (the player then prints the usage
// and ends with 13); an accepted line names its server or group.
// Runs on libFuzzer's thread.
#include <cstring>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "PlayerState.h"

namespace {

enum { MAX_ARGUMENTS = 32 };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    freshPlayer();
    bool multicast = data[0] & 1;
    // The parser writes into its arguments (a password is blotted out).
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<char*> argv{const_cast<char*>(multicast ? "quillet" : "zendro")};
    for (size_t at = 0; at < text.size() - 1 && argv.size() <= MAX_ARGUMENTS; at += strlen(&text[at]) + 1)
        argv.push_back(&text[at]);
    argv.push_back(nullptr);
    int argc = int(argv.size() - 1);

    bool accepted = multicast ? parseMulticastOptions(argc, argv.data()) : parseUnicastOptions(argc, argv.data());
    if (accepted)
        FUZZ_CHECK(multicast ? player.config.videoGroup != nullptr : player.config.serverName != nullptr);
    return 0;
}
