// The stand-in decoder's clock, read by the library calls, the model, the
// dump and the back-end; any thread.
#include <ctime>

#include "RuaDevice.h"

int64_t ruaNowUs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}
