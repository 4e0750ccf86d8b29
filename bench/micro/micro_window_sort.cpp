// window_sort's worker, steered by the real utilization monitor as in the
// program, against OpenMP schedule(dynamic,100), both at window_sort's worker
// count and at the processor count, on window_sort's own tensor.
//   --window_workers=N   the program's worker count (its probe count divided
//                        by the processors); default: the processor count
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "window_sort_binding.hpp"

// One monitor for the whole benchmark, its readings carried from one pass to
// the next.
static void BM_window_sort_worker(benchmark::State& state)
{
    pristine_tensor t(static_cast<long>(job_sizes::large_n), static_cast<long>(job_sizes::large_slices), micro_seed);
    const auto workers = static_cast<unsigned>(state.range(0));
    UtilizationMonitor monitor(MONITOR_INTERVAL_MS, MONITOR_RISE_WEIGHT, MONITOR_FALL_WEIGHT);
    monitor.start();
    util_monitor = &monitor;
    time_worker_passes(state, t, workers, binding::work,
                       [&] { binding::reset_state(t.data(), job_sizes::large_n, job_sizes::large_slices, workers); });
    monitor.stop();
    util_monitor = nullptr;
}

static void BM_omp_dynamic_100(benchmark::State& state)
{
    time_omp_loop(state, micro_job(true, static_cast<int>(state.range(0))), omp_sched_dynamic, 100);
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    long window_workers = static_cast<long>(processor_count());
    for (int i = 1; i < argc; ++i) {
        const char* flag = "--window_workers=";
        char* end = nullptr;
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            window_workers = std::strtol(argv[i] + std::strlen(flag), &end, 10);
        if (!end || *end != '\0' || window_workers < 1 || window_workers > 100000) {
            std::cerr << "micro_window_sort: unknown argument '" << argv[i]
                      << "' (--window_workers=N, N from 1 to 100000, and Google Benchmark's flags)\n";
            return 2;
        }
    }
    for (auto* b : {benchmark::RegisterBenchmark("BM_window_sort_worker", BM_window_sort_worker),
                    benchmark::RegisterBenchmark("BM_omp_dynamic_100", BM_omp_dynamic_100)}) {
        b->ArgName("workers");
        for (const long workers : program_and_processor_counts(window_workers)) b->Arg(workers);
        b->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
