// unit_sort's worker against OpenMP schedule(dynamic,1), both at as many
// threads as processors, on the same tensor and with the same progress lines.
#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "unit_sort.hpp"

static void BM_unit_sort_worker(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    n = micro_n;
    slices = micro_slices;
    k = static_cast<int>(processor_count());
    tensor = t.bytes.data();
    worker_pool pool(processor_count(), [](unsigned i) { sort_slice_rows_dynamic(static_cast<int>(i)); });
    time_passes(state, t, [] { next_slice = 0; }, [&] { pool.run(); });
}

static void BM_omp_dynamic_1(benchmark::State& state)
{
    time_omp_loop(state, micro_job(false), omp_sched_dynamic, 1);
}

BENCHMARK(BM_unit_sort_worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_omp_dynamic_1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
