/*
 * Runs the whole job in order: sizes, monitor, thread probe, tensor, per-worker totals, workers,
 * report. The state sits in globals that the workers read, so all of it is set before the first
 * worker starts. Each failure caught here prints to standard error and returns 1, and main passes
 * that status through finish_stdout.
 */
#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <new>

#include "failure_reason.hpp"
#include "job_sizes.hpp"
#include "processor_count.hpp"
#include "steady_timing.hpp"
#include "stdout_check.hpp"
#include "tensor_store.hpp"
#include "window_sort.hpp"
#include "worker_start.hpp"

namespace {

// Used on each way out once the monitor exists. The tensor may still be null then, which delete[]
// accepts.
void free_monitor_and_tensor()
{
    delete util_monitor;
    util_monitor = nullptr;
    delete[] tensor;
    tensor = nullptr;
}

int run_contention_job()
{
    n = job_sizes::large_n;
    slices = job_sizes::large_slices;
    srandom(static_cast<unsigned int>(time(nullptr)));
    processors = processor_count();

    // Made before the probe, so that a refused setting (CPUMON_MEASURE
    // naming no measure) ends the run before the probe and the fill; its
    // sampler starts once the tensor is ready.
    try {
        util_monitor = new UtilizationMonitor(MONITOR_INTERVAL_MS, MONITOR_RISE_WEIGHT, MONITOR_FALL_WEIGHT);
    } catch (const std::exception& e) {
        std::cerr << "Failed to start the utilization monitor: " << failure_reason(e) << "\n";
        return 1;
    }

    const std::size_t probed = get_max_boost_threads_per_process();
    std::cout << "Max threads=" << probed << std::endl;
    // A probe of 500 threads on 16 processors gives 31 workers. A probe of 10 would give 0, so the
    // floor of 1 keeps the job running.
    worker_threads = std::max<std::size_t>(1, probed / processors);
    contention_window = 1;

    std::size_t bytes = 0;
    if (const char* overflow = check_tensor_size(n, slices, bytes)) {
        std::cerr << overflow;
        free_monitor_and_tensor();
        return 1;
    }
    try {
        tensor = new unsigned char[bytes];
    } catch (const std::bad_alloc&) {
        std::cerr << "Failed to allocate tensor of " << bytes << " bytes ("
                  << static_cast<double>(bytes) / 1073741824.0 << " GiB)\n";
        free_monitor_and_tensor();
        return 1;
    }
    fill_tensor_random(tensor, n, slices);

    try {
        // Workers index these by id and never resize them, so both need worker_threads entries
        // before the start.
        total_time_ms.assign(worker_threads, 0.0);
        total_slices_done.assign(worker_threads, 0);
    } catch (const std::bad_alloc&) {
        std::cerr << prepare_failure_line;
        free_monitor_and_tensor();
        return 1;
    }

    try {
        util_monitor->start();
    } catch (const std::exception& e) {
        std::cerr << "Failed to start the utilization monitor: " << failure_reason(e) << "\n";
        free_monitor_and_tensor();
        return 1;
    }

    print_start_up_lines(bytes);

    // Made before the clock starts; its thread objects go when the run ends.
    boost::thread_group group;
    worker_start_failure<std::size_t> failure;
    // The measured time covers starting the workers as well as joining them.
    const auto elapsed =
        time_steady([&] { failure = start_and_join_workers(group, sort_rows_dynamic_contention, worker_threads); });
    // Stopped before the failure check, so both outcomes pass through here.
    util_monitor->stop();
    if (failure.failed) {
        report_start_failure(std::cerr, failure, worker_threads);
        free_monitor_and_tensor();
        return 1;
    }

    // The report reads util_monitor and the totals, so it comes before the monitor is freed.
    print_final_report(whole_milliseconds(elapsed));
    free_monitor_and_tensor();
    return 0;
}

}  // namespace

int main()
{
    watch_stdout();
    return finish_stdout(run_contention_job());
}
