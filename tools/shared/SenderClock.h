// The sender's own clock for the simulators: an encoder's 27 MHz oscillator
// runs a few tens of ppm off the box's, so the stream's clock drifts against
// the receiver's. A sender N ppm fast sends what its clock calls t at the
// box's t / (1 + N / 10^6). Times in any one unit, counted from the start of
// sending.
#pragma once

#include <cmath>
#include <cstdint>

// The largest offset the simulators take, either way.
const double MAX_CLOCK_PPM = 10000;

// When, on the box's clock, the sender's clock reads senderTime.
inline int64_t boxTimeOf(int64_t senderTime, double ppm)
{
    if (ppm == 0)
        return senderTime;
    return std::llround(double(senderTime) * 1e6 / (1e6 + ppm));
}

// What the sender's clock reads at the box's boxTime.
inline int64_t senderTimeAt(int64_t boxTime, double ppm)
{
    if (ppm == 0)
        return boxTime;
    return std::llround(double(boxTime) * (1e6 + ppm) / 1e6);
}
