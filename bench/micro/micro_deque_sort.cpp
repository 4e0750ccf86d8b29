// deque_sort's worker against oneTBB's parallel_for with simple_partitioner
// (grain 2) and auto_partitioner, at as many threads as processors.
#include "deque_sort.hpp"
#include "micro_support.hpp"
#include "tbb_loop.hpp"

static void BM_deque_sort_worker(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    n = micro_n;
    slices = micro_slices;
    k = static_cast<int>(processor_count());
    tensor = t.bytes.data();
    worker_pool pool(processor_count(), [](unsigned i) { sort_slice_rows(static_cast<int>(i)); });
    auto release = [] {
        delete_queue_mutexes();
        queues.clear();
        qmutex.clear();
    };
    time_passes(state, t, [&] { release(); deal_chunks_to_queues(); }, [&] { pool.run(); });
    release();
}

static void BM_tbb(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    const reference_job job{false, micro_n, micro_slices, static_cast<int>(processor_count())};
    const bool simple = state.range(0) != 0;
    time_passes(state, t, [] {}, [&] { tbb_sort_slices(job, t.bytes.data(), simple, 2); });
}

BENCHMARK(BM_deque_sort_worker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tbb)->ArgName("simple")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
