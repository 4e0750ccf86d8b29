// Shared pieces of the microbenchmarks: a scheduler's worker timed on the
// persistent pool, one pass over the pristine tensor per iteration, with
// standard output sent to /dev/null while a benchmark runs.
#pragma once

#include <functional>
#include <vector>

#include <benchmark/benchmark.h>

#include "job_sizes.hpp"
#include "pristine_tensor.hpp"
#include "processor_count.hpp"
#include "stdout_redirect.hpp"
#include "worker_pool.hpp"

// Times one pass over the tensor per iteration: reset() restores the
// scheduler's state untimed, pass() sorts it.
template <class Reset, class Pass>
void time_passes(benchmark::State& state, pristine_tensor& t, Reset reset, Pass pass)
{
    stdout_to_dev_null quiet;
    for (auto _ : state) {
        state.PauseTiming();
        t.restore();
        reset();
        state.ResumeTiming();
        pass();
        benchmark::ClobberMemory();
    }
}

// The worker on `workers` threads started once, outside the figure, as the
// library loops' own pools are.
template <class Reset>
void time_worker_passes(benchmark::State& state, pristine_tensor& t, unsigned workers, void (*worker)(unsigned),
                        Reset reset)
{
    worker_pool pool(workers);
    const std::function<void(unsigned)> work = worker;
    time_passes(state, t, reset, [&] { pool.run(work); });
}

// Every benchmark sorts the same bytes.
constexpr unsigned micro_seed = 17;

// The fixed-size schedulers' own job.
constexpr int micro_n = job_sizes::small_n;
constexpr int micro_slices = job_sizes::small_slices;

// Each scheduler runs at its program's worker count and at the processor
// count (once when they are equal); its twin at the same counts.
inline std::vector<long> program_and_processor_counts(long program_workers)
{
    const long processors = static_cast<long>(processor_count());
    if (processors == program_workers) return {program_workers};
    return {program_workers, processors};
}

inline void at_program_and_processor_counts(benchmark::internal::Benchmark* b)
{
    b->ArgName("workers");
    for (const long workers : program_and_processor_counts(job_sizes::small_workers)) b->Arg(workers);
}
