// Shared pieces of the microbenchmarks: a persistent pool that runs one
// scheduler's worker on every thread per iteration (so that thread creation
// stays out of the figure, as it does for the library loops' own pools), and
// standard output sent to /dev/null while a benchmark runs.
#pragma once

#include <functional>
#include <vector>

#include <boost/thread/barrier.hpp>
#include <boost/thread/thread.hpp>

#include "job_sizes.hpp"
#include "processor_count.hpp"
#include "stdout_redirect.hpp"

// `workers` threads that each run work(index) once per run().
class worker_pool {
public:
    worker_pool(unsigned workers, std::function<void(unsigned)> work)
        : work_(std::move(work)), start_(workers + 1), end_(workers + 1)
    {
        for (unsigned i = 0; i < workers; ++i)
            threads_.create_thread([this, i] {
                for (;;) {
                    start_.wait();
                    if (stopping_) return;
                    work_(i);
                    end_.wait();
                }
            });
    }
    ~worker_pool()
    {
        stopping_ = true;
        start_.wait();
        threads_.join_all();
    }
    void run()
    {
        start_.wait();
        end_.wait();
    }

private:
    std::function<void(unsigned)> work_;
    boost::barrier start_;
    boost::barrier end_;
    bool stopping_ = false;  // written before the start barrier that releases the threads
    boost::thread_group threads_;
};

#include <benchmark/benchmark.h>

#include <cstring>

#include "job_sizes.hpp"
#include "tensor_store.hpp"

// A tensor of random rows and its pristine copy, restored before every
// iteration outside the timing: sorted rows would be other work.
struct bench_tensor {
    std::vector<unsigned char> pristine;
    std::vector<unsigned char> bytes;

    bench_tensor(int width, int slice_count)
        : pristine(static_cast<std::size_t>(width) * static_cast<std::size_t>(width) *
                   static_cast<std::size_t>(slice_count)),
          bytes(pristine.size())
    {
        srandom(17);
        fill_tensor_random(pristine.data(), width, slice_count);
    }

    void restore() { std::memcpy(bytes.data(), pristine.data(), bytes.size()); }
};

// Times one pass over the tensor per iteration: reset() restores the
// scheduler's state untimed, pass() sorts it.
template <class Reset, class Pass>
void time_passes(benchmark::State& state, bench_tensor& t, Reset reset, Pass pass)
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
