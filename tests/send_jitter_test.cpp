// The simulators' network jitter: bounded random delays that keep the order,
// gaps from a delay that grows, and the one silence placed at a chosen time,
// after which the data goes at once or stays late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "../tools/shared/SendJitter.h"

namespace {

TEST(SendJitter, DelaysStayWithinTheBoundKeepTheOrderAndLeaveGaps)
{
    SendJitter jitter;
    jitter.maxDelay = 100000;
    jitter.random.seed(3);
    int64_t previous = 0, largestGap = 0, largestDelay = 0, smallestDelay = INT64_MAX;
    for (int64_t due = 0; due < 60000000; due += 4000) {  // a send every 4 ms for a minute
        int64_t at = jitteredSendTime(jitter, due);
        ASSERT_GE(at, previous) << "no send overtakes the one before it";
        ASSERT_GE(at, due);
        largestGap = std::max(largestGap, at - previous);
        largestDelay = std::max(largestDelay, at - due);
        smallestDelay = std::min(smallestDelay, at - due);
        previous = at;
    }
    EXPECT_LE(largestDelay, 100000);
    EXPECT_GT(largestDelay, 90000);
    EXPECT_LT(smallestDelay, 10000);
    EXPECT_GT(largestGap, 70000) << "a growing delay shows as a gap";

    SendJitter same;
    same.maxDelay = 100000;
    same.random.seed(3);
    SendJitter again = same;
    for (int64_t due = 0; due < 1000000; due += 4000)
        ASSERT_EQ(jitteredSendTime(same, due), jitteredSendTime(again, due)) << "a seed repeats the run";
}

TEST(SendJitter, OneGapHoldsEverythingDueInItUntilItsEnd)
{
    SendJitter jitter;
    jitter.gapAt = 300000;
    jitter.gapLength = 4000000;
    const int64_t cases[][2] = {{0, 0}, {299999, 299999}, {300000, 4300000}, {4299999, 4300000}, {4300000, 4300000},
                                {5000000, 5000000}};
    for (const auto& c : cases)
        EXPECT_EQ(jitteredSendTime(jitter, c[0]), c[1]) << "due at " << c[0];
}

TEST(SendJitter, AGapKeptMakesEverythingAfterItThatMuchLater)
{
    SendJitter jitter;
    jitter.gapAt = 300000;
    jitter.gapLength = 800000;
    jitter.gapKept = true;
    const int64_t cases[][2] = {{0, 0}, {299999, 299999}, {300000, 1100000}, {1000000, 1800000},
                                {60000000, 60800000}};
    for (const auto& c : cases)
        EXPECT_EQ(jitteredSendTime(jitter, c[0]), c[1]) << "due at " << c[0];
}

}  // namespace
