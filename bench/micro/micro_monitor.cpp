// The cost of one utilization reading against a plain atomic load, and the
// thread probe's cost per thread against a bare thread start and join. The
// probe runs in a forked child whose address space holds about 64 threads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <benchmark/benchmark.h>
#include <boost/thread/thread.hpp>

#include "limited_child.hpp"
#include "steady_timing.hpp"
#include "utilization_monitor.hpp"
#include "window_sort.hpp"

static void BM_utilization_reading(benchmark::State& state)
{
    UtilizationMonitor monitor(1, 0.7, 0.8);
    monitor.start();
    for (auto _ : state) benchmark::DoNotOptimize(monitor.getEwmaRawUtilization());
    monitor.stop();
}

static void BM_atomic_load(benchmark::State& state)
{
    std::atomic<double> value{1.5};
    for (auto _ : state) benchmark::DoNotOptimize(value.load(std::memory_order_relaxed));
}

namespace {

constexpr std::size_t probe_threads = 64;

// Seconds per probe thread, measured in a child limited to about 64 threads.
double probe_seconds_per_thread()
{
    const int null_fd = open("/dev/null", O_WRONLY);
    double per_thread = 0.0;
    const bool delivered = run_in_limited_child(
        probe_threads * ((8u << 20) + (64u << 10)), null_fd,
        [] {
            std::size_t count = 0;
            const auto elapsed = time_steady([&] { count = get_max_boost_threads_per_process(); });
            const double seconds = boost::chrono::duration<double>(elapsed).count();
            return count ? seconds / static_cast<double>(count) : 0.0;
        },
        per_thread);
    close(null_fd);
    return delivered ? per_thread : 0.0;
}

}  // namespace

static void BM_probe_per_thread(benchmark::State& state)
{
    for (auto _ : state) {
        const double seconds = probe_seconds_per_thread();
        if (seconds <= 0.0) {
            state.SkipWithError("the probe in the child started no thread");
            break;
        }
        state.SetIterationTime(seconds);
    }
}

static void BM_thread_create_join(benchmark::State& state)
{
    for (auto _ : state) {
        boost::thread t([] {});
        t.join();
    }
}

BENCHMARK(BM_utilization_reading);
BENCHMARK(BM_atomic_load);
BENCHMARK(BM_probe_per_thread)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_thread_create_join)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
