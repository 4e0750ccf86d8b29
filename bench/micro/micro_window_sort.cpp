// window_sort's worker, steered by the real utilization monitor as in the
// program, against each of its library twins in pairs, both at window_sort's
// worker count and at the processor count, on window_sort's own tensor, with
// its chunk lines written to /dev/null (lines:1) or dropped (lines:0); the
// twins write the same chunk lines. A pair is named BM_window_sort_vs_<twin key>.
//   --twins=<key>=<loop>,...   the twins (micro_twins.hpp)
//   --window_workers=N         the program's worker count (its probe count
//                              divided by the processors); default: the
//                              processor count
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "micro_omp.hpp"
#include "micro_support.hpp"
#include "micro_twins.hpp"
#include "window_sort_binding.hpp"

// window_sort's worker and the twin's loop on the same tensor in turns
// (time_pair), with one monitor for the whole benchmark, its readings carried
// from one pass to the next.
static void window_sort_against(benchmark::State& state, const loop_spec& loop)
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
        [&] { return timed_pass([] {}, [&] { run_twin(loop, job, t.data()); }); },
        state.range(1) != 0);
    monitor.stop();
    util_monitor = nullptr;
}

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<twin> twins;
    if (!take_twins("micro_window_sort", argc, argv, twins)) return 2;
    long window_workers = static_cast<long>(processor_count());
    for (int i = 1; i < argc; ++i) {
        const char* flag = "--window_workers=";
        char* end = nullptr;
        if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
            window_workers = std::strtol(argv[i] + std::strlen(flag), &end, 10);
        if (!end || *end != '\0' || window_workers < 1 || window_workers > 100000) {
            std::cerr << "micro_window_sort: unknown argument '" << argv[i]
                      << "' (--twins=<key>=<loop>,..., --window_workers=N with N from 1 to 100000, and "
                      << "Google Benchmark's flags)\n";
            return 2;
        }
    }
    for (const twin& other : twins) {
        const std::string name = "BM_window_sort_vs_" + other.key;
        benchmark::RegisterBenchmark(name.c_str(), window_sort_against, other.loop)
            ->ArgNames({"workers", "lines"})
            ->ArgsProduct({program_and_processor_counts(window_workers), {1, 0}})
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
