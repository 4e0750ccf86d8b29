// The cost of one utilization reading against a plain atomic load, and the
// thread probe's cost per thread against a bare thread start and join. The
// probe runs in a forked child whose address space holds about 64 threads.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include <benchmark/benchmark.h>
#include <boost/thread/thread.hpp>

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

std::size_t mapped_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Seconds per probe thread, measured in a child limited to about 64 threads.
double probe_seconds_per_thread()
{
    int fds[2];
    if (pipe(fds) != 0) return 0.0;
    const pid_t pid = fork();
    if (pid == 0) {
        mallopt(M_ARENA_MAX, 1);
        const rlimit limit{mapped_bytes() + probe_threads * ((8u << 20) + (64u << 10)), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &limit);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        const auto start = std::chrono::steady_clock::now();
        const std::size_t count = get_max_boost_threads_per_process();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double per_thread = count ? seconds / static_cast<double>(count) : 0.0;
        const ssize_t written = write(fds[1], &per_thread, sizeof per_thread);
        _exit(written == sizeof per_thread ? 0 : 1);
    }
    close(fds[1]);
    double per_thread = 0.0;
    if (read(fds[0], &per_thread, sizeof per_thread) != sizeof per_thread) per_thread = 0.0;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return per_thread;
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
