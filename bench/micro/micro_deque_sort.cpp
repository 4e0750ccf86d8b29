// deque_sort's worker against oneTBB's parallel_for with simple_partitioner
// (grain 2) and auto_partitioner, at the program's 4 workers and at the
// processor count.
#include "deque_sort.hpp"
#include "micro_support.hpp"
#include "tbb_loop.hpp"

// Both benchmarks hand time_passes a tensor of the same size, at the worker counts registered
// below. The deque_sort side takes its job from globals, so n, slices, k and tensor are set before
// the pool is built and run; the oneTBB side carries the same sizes in a reference_job.
static void BM_deque_sort_worker(benchmark::State& state)
{
    bench_tensor t(micro_n, micro_slices);
    n = micro_n;
    slices = micro_slices;
    k = static_cast<int>(state.range(0));
    tensor = t.bytes.data();
    worker_pool pool(static_cast<unsigned>(k), [](unsigned i) { sort_slice_rows(static_cast<int>(i)); });
    // The deletion comes before qmutex.clear(), while the container still has its entries. The
    // call after time_passes clears what the last dealing left.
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
    const reference_job job{false, micro_n, micro_slices, static_cast<int>(state.range(0))};
    const bool simple = state.range(1) != 0;
    time_passes(state, t, [] {}, [&] { tbb_sort_slices(job, t.bytes.data(), simple, 2); });
}

BENCHMARK(BM_deque_sort_worker)
    ->Apply(at_program_and_processor_counts)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
// workers, then 1 for simple_partitioner or 0 for auto_partitioner.
static void tbb_cases(benchmark::internal::Benchmark* b)
{
    // Names follow range(0) and range(1): 4 workers on 8 processors gives 4/1, 4/0, 8/1 and 8/0.
    b->ArgNames({"workers", "simple"});
    for (const long workers : program_and_processor_counts(job_sizes::small_workers))
        b->Args({workers, 1})->Args({workers, 0});
}

BENCHMARK(BM_tbb)->Apply(tbb_cases)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
