// The OpenMP library loop as a microbenchmark pass.
#pragma once

#include "micro_support.hpp"
#include "omp_loop.hpp"

// The job on `threads` threads; the small one with pace_sort's one line per
// slice when asked.
inline reference_job micro_job(bool large, int threads, bool line_per_slice = false)
{
    if (large)
        return reference_job{true, static_cast<int>(job_sizes::large_n), static_cast<int>(job_sizes::large_slices),
                             threads, false};
    return reference_job{false, micro_n, micro_slices, threads, line_per_slice};
}
