// What a pass costs the pool that runs the schedulers' workers, against what
// it costs the library loops' own pools: an empty pass on the pool, an empty
// OpenMP parallel region and an empty oneTBB parallel_for, each at the same
// worker count, their threads started once outside the figure.
#include <omp.h>

#include <functional>

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "micro_support.hpp"

namespace {

void BM_pool_empty_pass(benchmark::State& state)
{
    worker_pool pool(static_cast<unsigned>(state.range(0)));
    const std::function<void(unsigned)> work = [](unsigned i) { benchmark::DoNotOptimize(i); };
    for (auto _ : state) pool.run(work);
}

void BM_omp_empty_region(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    omp_set_dynamic(0);
    for (auto _ : state) {
#pragma omp parallel num_threads(workers)
        benchmark::DoNotOptimize(omp_get_thread_num());
    }
}

void BM_tbb_empty_parallel_for(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers));
    tbb::task_arena arena(workers);
    arena.execute([&] {
        for (auto _ : state)
            tbb::parallel_for(0, workers, [](int i) { benchmark::DoNotOptimize(i); }, tbb::simple_partitioner());
    });
}

}  // namespace

BENCHMARK(BM_pool_empty_pass)->Apply(at_program_and_processor_counts)->UseRealTime();
BENCHMARK(BM_omp_empty_region)->Apply(at_program_and_processor_counts)->UseRealTime();
BENCHMARK(BM_tbb_empty_parallel_for)->Apply(at_program_and_processor_counts)->UseRealTime();
BENCHMARK_MAIN();
