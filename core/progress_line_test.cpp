#include "progress_line.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

namespace {

template <class... Pieces>
std::string streamed(const Pieces&... pieces)
{
    std::ostringstream out;
    (out << ... << pieces) << std::endl;
    return out.str();
}

template <class... Pieces>
std::string written(const Pieces&... pieces)
{
    std::ostringstream out;
    write_progress_line(out, pieces...);
    return out.str();
}

}  // namespace

TEST(ProgressLine, MatchesStreamInsertionByteForByte)
{
    const double doubles[] = {0.0, -0.0, 1.0, 12.5, 0.7, 1.0 / 3.0, 123456789.0, 1e-7, 16.000001,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    for (double d : doubles) EXPECT_EQ(written("r=", d), streamed("r=", d)) << d;

    EXPECT_EQ(written("Thread ", 3, " START slice ", 499), "Thread 3 START slice 499\n");
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    EXPECT_EQ(written("[", big, ", ", -7, "]"), streamed("[", big, ", ", -7, "]"));
}
