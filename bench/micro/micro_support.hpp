// Shared pieces of the microbenchmarks: a scheduler's pass and its twin's,
// timed in turns over the pristine tensor, with standard output sent to
// /dev/null while a benchmark runs.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <vector>

#include <benchmark/benchmark.h>

#include "discarding_buffer.hpp"
#include "job_sizes.hpp"
#include "pristine_tensor.hpp"
#include "processor_count.hpp"
#include "stdout_redirect.hpp"
#include "worker_pool.hpp"

// A scheduler's pass and its twin's on the same tensor in every iteration, in
// turns, each timed on its own: the machine's drift falls on both alike, so
// the ratio of their totals is the scheduler's cost against the twin's even
// where other work moves the times. With `lines` false the progress lines are
// made but not written. Counters: "ratio", and each side's mean pass in ns.
template <class Scheduler, class Twin>
void time_pair(benchmark::State& state, pristine_tensor& t, Scheduler scheduler_pass, Twin twin_pass, bool lines)
{
    stdout_to_dev_null quiet;
    discarding_buffer discard;
    std::streambuf* const written = lines ? nullptr : std::cout.rdbuf(&discard);
    double scheduler_ns = 0.0;
    double twin_ns = 0.0;
    bool scheduler_first = false;
    for (auto _ : state) {
        double iteration_ns = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool scheduler = (turn == 0) == scheduler_first;
            t.restore();
            const double ns = scheduler ? scheduler_pass() : twin_pass();
            (scheduler ? scheduler_ns : twin_ns) += ns;
            iteration_ns += ns;
        }
        scheduler_first = !scheduler_first;
        state.SetIterationTime(iteration_ns * 1e-9);
    }
    if (written) std::cout.rdbuf(written);
    state.counters["ratio"] = twin_ns > 0.0 ? scheduler_ns / twin_ns : 0.0;
    const double passes = static_cast<double>(state.iterations());
    state.counters["scheduler_ns"] = scheduler_ns / passes;
    state.counters["twin_ns"] = twin_ns / passes;
}

// The nanoseconds that `pass` takes, after `prepare`, which is not timed.
template <class Prepare, class Pass>
double timed_pass(Prepare prepare, Pass pass)
{
    prepare();
    const auto start = std::chrono::steady_clock::now();
    pass();
    benchmark::ClobberMemory();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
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
