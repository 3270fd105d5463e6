// The skipping clock behind gettimeusec in tests; read by any thread.
#include "TestClock.h"

#include <time.h>

#include <atomic>

#include "libcommon.h"

static std::atomic<int64_t> skipped{0};

static int64_t skippingClock()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000 + skipped.load();
}

TestClock::TestClock()
{
    skipped = 0;
    setTimeClock(skippingClock);
}

TestClock::~TestClock()
{
    setTimeClock(nullptr);
}

void TestClock::skip(int64_t usec)
{
    skipped += usec;
}
