// window_sort's worker, steered by the real utilization monitor as in the
// program, against OpenMP schedule(dynamic,100) in pairs, both at
// window_sort's worker count and at the processor count, on window_sort's own
// tensor, with its chunk lines written to /dev/null (lines:1) or dropped
// (lines:0).
//   --window_workers=N   the program's worker count (its probe count divided
//                        by the processors); default: the processor count
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "window_sort_binding.hpp"

// window_sort's worker and OpenMP's loop on the same tensor in turns
// (time_pair), with one monitor for the whole benchmark, its readings carried
// from one pass to the next.
static void BM_window_sort_vs_omp_dynamic100(benchmark::State& state)
{
    pristine_tensor t(static_cast<long>(job_sizes::large_n), static_cast<long>(job_sizes::large_slices), micro_seed);
    const auto workers = static_cast<unsigned>(state.range(0));
    UtilizationMonitor monitor(MONITOR_INTERVAL_MS, MONITOR_RISE_WEIGHT, MONITOR_FALL_WEIGHT);
    monitor.start();
    util_monitor = &monitor;
    worker_pool pool(workers);
    const std::function<void(unsigned)> work = binding::work;
    const reference_job job = micro_job(true, static_cast<int>(workers));
    time_pair(
        state, t,
        [&] {
            return timed_pass(
                [&] { binding::reset_state(t.data(), job_sizes::large_n, job_sizes::large_slices, workers); },
                [&] { pool.run(work); });
        },
        [&] { return timed_pass([] {}, [&] { omp_sort_slices(job, t.data(), omp_sched_dynamic, 100); }); },
        state.range(1) != 0);
    monitor.stop();
    util_monitor = nullptr;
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
    benchmark::RegisterBenchmark("BM_window_sort_vs_omp_dynamic100", BM_window_sort_vs_omp_dynamic100)
        ->ArgNames({"workers", "lines"})
        ->ArgsProduct({program_and_processor_counts(window_workers), {1, 0}})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
