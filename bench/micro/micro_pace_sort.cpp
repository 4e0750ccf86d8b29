// pace_sort's worker against OpenMP schedule(guided,1), both at the
// program's 4 workers and at the processor count, on the same tensor.
#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "pace_sort.hpp"

// Pits pace_sort's worker, which is set up through globals before its pool runs, against an OpenMP
// guided loop given the same small job as a reference_job.
static void BM_pace_sort_worker(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    n = micro_n;
    slices = micro_slices;
    k = static_cast<int>(state.range(0));
    tensor = t.bytes.data();
    worker_pool pool(static_cast<unsigned>(k), [](unsigned i) { sort_rows_adaptive(static_cast<int>(i)); });
    auto reset = [] {
        // Progress is shared state that outlives a pass, so it goes back to zero; assign also
        // resizes both vectors to k, as the worker count changes between cases.
        next_slice = 0;
        total_time_ms.assign(static_cast<std::size_t>(k), 0.0);
        total_slices_done.assign(static_cast<std::size_t>(k), 0);
    };
    time_passes(state, t, reset, [&] { pool.run(); });
}

static void BM_omp_guided_1(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    // With true the twin also writes one line per slice, keeping the output work comparable.
    time_omp_loop(state, micro_job(false, workers, true), omp_sched_guided, 1);
}

BENCHMARK(BM_pace_sort_worker)->Apply(at_program_and_processor_counts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_omp_guided_1)->Apply(at_program_and_processor_counts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
