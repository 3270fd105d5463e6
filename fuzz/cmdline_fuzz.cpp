// Fuzz target: both command-line grammars. The first byte picks the variant
// (bit 0: quillet), the rest are the arguments, separated by NUL bytes.
// A rejection or -h prints the usage and ends the process with 13; this
// target is linked with the exit call wrapped, so that the exit comes back
// here as a jump and the next input can run.
// Runs on libFuzzer's thread.
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "PlayerState.h"

extern "C" [[noreturn]] void __real_exit(int code);

namespace {

enum { MAX_ARGUMENTS = 32, USAGE_EXIT_CODE = 13 };

jmp_buf parserExit;
bool parsing = false;
int exitCode = 0;

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int code)
{
    if (!parsing)
        __real_exit(code);
    exitCode = code;
    longjmp(parserExit, 1);
}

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

    parsing = true;
    if (setjmp(parserExit) != 0) {
        parsing = false;
        FUZZ_CHECK(exitCode == USAGE_EXIT_CODE);
        return 0;
    }
    if (multicast)
        parseMulticastOptions(argc, argv.data());
    else
        parseUnicastOptions(argc, argv.data());
    parsing = false;
    FUZZ_CHECK(multicast ? player.config.videoGroup != nullptr : player.config.serverName != nullptr);
    return 0;
}
