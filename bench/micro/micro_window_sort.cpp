// window_sort's worker (no monitor: the window climbs to the processor count)
// against OpenMP schedule(dynamic,100), at as many threads as processors, on
// window_sort's own tensor of 500,000 slices of 10 x 10.
#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "window_sort.hpp"

static void BM_window_sort_worker(benchmark::State& state)
{
    bench_tensor t(static_cast<int>(job_sizes::large_n), static_cast<int>(job_sizes::large_slices));
    n = job_sizes::large_n;
    slices = job_sizes::large_slices;
    processors = processor_count();
    worker_threads = processor_count();
    util_monitor = nullptr;
    tensor = t.bytes.data();
    worker_pool pool(processor_count(), [](unsigned i) { sort_rows_dynamic_contention(i); });
    auto reset = [] {
        next_slice = 0;
        in_flight = 0;
        contention_window = 1;
        total_time_ms.assign(worker_threads, 0.0);
        total_slices_done.assign(worker_threads, 0);
    };
    time_passes(state, t, reset, [&] { pool.run(); });
}

static void BM_omp_dynamic_100(benchmark::State& state)
{
    time_omp_loop(state, micro_job(true), omp_sched_dynamic, 100);
}

BENCHMARK(BM_window_sort_worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_omp_dynamic_100)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
