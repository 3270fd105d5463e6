// A clock for gettimeusec that a test moves forward, so that the player's
// lock limits pass without waiting them out in real time. Read by any thread.
#pragma once

#include <cstdint>

// While it lives, gettimeusec gives the monotonic time plus what was skipped.
// One at a time.
class TestClock {
public:
    TestClock();
    ~TestClock();
    void skip(int64_t usec);

private:
    int64_t m_skipped = 0;
};
