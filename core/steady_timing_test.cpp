/*
 * Checks the two millisecond conversions against fixed nanosecond counts, and that the timer calls
 * its argument once.
 */
#include "steady_timing.hpp"

#include <gtest/gtest.h>

TEST(SteadyTiming, WholeMillisecondsTruncateAndChunksKeepTheFraction)
{
    using boost::chrono::nanoseconds;
    // The cases lie around whole milliseconds: 999999 ns must give 0, where rounding would give 1.
    const struct {
        long long ns;
        long long whole_ms;
        double fractional_ms;
    } cases[] = {
        {0, 0, 0.0}, {999999, 0, 0.999999}, {1000000, 1, 1.0}, {1999999, 1, 1.999999}, {25654800, 25, 25.6548},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole_milliseconds(nanoseconds(c.ns)), c.whole_ms) << c.ns << " ns";
        EXPECT_DOUBLE_EQ(fractional_milliseconds(nanoseconds(c.ns)), c.fractional_ms) << c.ns << " ns";
    }
}

TEST(SteadyTiming, TimesTheRunBetweenTwoReadings)
{
    int runs = 0;
    const auto elapsed = time_steady([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    // Two readings may be equal, so zero passes.
    EXPECT_GE(elapsed.count(), 0);
}
