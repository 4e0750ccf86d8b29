// unit_sort's worker against OpenMP schedule(dynamic,1), both at the
// program's 4 workers and at the processor count, on the program's tensor and
// with the same progress lines.
#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "unit_sort.hpp"

static void BM_unit_sort_worker(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    n = micro_n;
    slices = micro_slices;
    k = static_cast<int>(state.range(0));
    tensor = t.bytes.data();
    worker_pool pool(static_cast<unsigned>(k), [](unsigned i) { sort_slice_rows_dynamic(static_cast<int>(i)); });
    time_passes(state, t, [] { next_slice = 0; }, [&] { pool.run(); });
}

static void BM_omp_dynamic_1(benchmark::State& state)
{
    const int workers = static_cast<int>(state.range(0));
    time_omp_loop(state, micro_job(false, workers), omp_sched_dynamic, 1);
}

BENCHMARK(BM_unit_sort_worker)->Apply(at_program_and_processor_counts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_omp_dynamic_1)->Apply(at_program_and_processor_counts)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
