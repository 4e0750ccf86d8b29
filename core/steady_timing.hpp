// Every time the suite reports comes from boost's steady clock: a run's time
// in whole milliseconds (truncated toward zero), a chunk's in fractional ones.
#pragma once

#include <boost/chrono.hpp>

template <class Run>
boost::chrono::nanoseconds time_steady(Run&& run)
{
    const auto start = boost::chrono::steady_clock::now();
    run();
    const auto end = boost::chrono::steady_clock::now();
    return end - start;
}

inline boost::chrono::milliseconds::rep whole_milliseconds(boost::chrono::nanoseconds elapsed)
{
    return boost::chrono::duration_cast<boost::chrono::milliseconds>(elapsed).count();
}

inline double fractional_milliseconds(boost::chrono::nanoseconds elapsed)
{
    return static_cast<double>(elapsed.count()) / 1000000.0;
}
