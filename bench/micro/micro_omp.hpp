// The OpenMP library loop as a microbenchmark pass, at one thread per processor.
#pragma once

#include "micro_support.hpp"
#include "omp_loop.hpp"

inline void time_omp_loop(benchmark::State& state, const reference_job& job, omp_sched_t kind, int chunk)
{
    bench_tensor t(job.n, job.slices);
    time_passes(state, t, [] {}, [&] { omp_sort_slices(job, t.bytes.data(), kind, chunk); });
}

inline reference_job micro_job(bool large)
{
    const int threads = static_cast<int>(processor_count());
    return large ? reference_job{true, static_cast<int>(job_sizes::large_n), static_cast<int>(job_sizes::large_slices),
                                 threads}
                 : reference_job{false, micro_n, micro_slices, threads};
}
