// Moves gettimeusec forward for a test; the test thread moves it, any thread reads it.
#include "TestClock.h"

#include "libcommon.h"

TestClock::TestClock()
{
    setTimeSkipped(0);
}

TestClock::~TestClock()
{
    setTimeSkipped(0);
}

void TestClock::skip(int64_t usec)
{
    m_skipped += usec;
    setTimeSkipped(m_skipped);
}
