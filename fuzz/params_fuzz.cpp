// Fuzz target: the parameter file, as the player reads it: the volume with
// its default, the picture window of both video standards, and a lookup into
// a value area of the size the first input byte gives (1 to 256 bytes, so
// that a value cut short by a small area is read too). The rest of the input
// is the file; it lives in memory and is reached by its /proc path.
// Runs on libFuzzer's thread.
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DecoderInit.h"
#include "FuzzSupport.h"
#include "PlayerState.h"
#include "libcommon.h"

namespace {

int file = -1;

void writeFile(const uint8_t* data, size_t size)
{
    FUZZ_CHECK(ftruncate(file, 0) == 0);
    FUZZ_CHECK(pwrite(file, data, size, 0) == ssize_t(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzSetUp();
    file = memfd_create("params", 0);
    if (file < 0) {
        perror("params_fuzz: memfd_create");
        exit(1);
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", file);
    setenv("ZENDRO_PARAMS", path, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    freshPlayer();
    writeFile(data + 1, size - 1);

    ParamWrapper(0, true)["Decoder.Volume"].toInt();
    RUA_HANDLE decoder = RUA_OpenDevice(0, 1);
    for (bool pal : {true, false}) {
        player.decoder.pal = pal;
        setPictureWindow(decoder);
    }
    RUA_ReleaseDevice(decoder);

    // Exactly the area's size, so that a write past it is caught.
    size_t areaSize = size_t(data[0]) + 1;
    std::vector<char> area(areaSize);
    if (getParamString(0, "Decoder.Volume", area.data(), int(areaSize))) {
        FUZZ_CHECK(memchr(area.data(), 0, areaSize) != nullptr);
        FUZZ_CHECK(!isspace(static_cast<unsigned char>(area[0])));
    }
    return 0;
}
