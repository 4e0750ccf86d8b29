#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <new>

#include <boost/bind/bind.hpp>
#include <boost/chrono.hpp>
#include <boost/thread.hpp>

#include "failure_reason.hpp"
#include "tensor_store.hpp"
#include "thread_timing_report.hpp"
#include "window_sort.hpp"

namespace {

void free_monitor_and_tensor()
{
    delete util_monitor;
    util_monitor = nullptr;
    delete[] tensor;
    tensor = nullptr;
}

}  // namespace

int main()
{
    n = 10;
    slices = 500000;
    srandom(static_cast<unsigned int>(time(nullptr)));
    processors = processors_from(boost::thread::hardware_concurrency());

    const std::size_t probed = get_max_boost_threads_per_process();
    std::cout << "Max threads=" << probed << std::endl;
    worker_threads = std::max<std::size_t>(1, probed / processors);
    contention_window = 1;

    std::size_t bytes = 0;
    if (const char* overflow = check_tensor_size(n, slices, bytes)) {
        std::cerr << overflow;
        return 1;
    }
    try {
        tensor = new unsigned char[bytes];
    } catch (const std::bad_alloc&) {
        std::cerr << "Failed to allocate tensor of " << bytes << " bytes ("
                  << static_cast<double>(bytes) / 1073741824.0 << " GiB)\n";
        return 1;
    }
    fill_tensor_random(tensor, n, slices);

    total_time_ms.assign(worker_threads, 0.0);
    total_slices_done.assign(worker_threads, 0);

    try {
        util_monitor = new UtilizationMonitor(1, 0.7, 0.8);
        util_monitor->start();
    } catch (const std::exception& e) {
        std::cerr << "Failed to start the utilization monitor: " << failure_reason(e) << "\n";
        free_monitor_and_tensor();
        return 1;
    }

    std::cout << "Processors: " << processors << std::endl;
    std::cout << "Worker threads: " << worker_threads << std::endl;
    std::cout << "Initial contention_window: " << contention_window << std::endl;
    std::cout << "Chunk size (slices): " << CHUNK_SLICES << std::endl;
    std::cout << "Tensor bytes: " << bytes << std::endl;

    boost::thread_group workers;
    const auto start = boost::chrono::steady_clock::now();
    for (std::size_t i = 0; i < worker_threads; ++i) {
        try {
            workers.create_thread(boost::bind(sort_rows_dynamic_contention, i));
        } catch (const std::exception& e) {
            std::cerr << "Failed to start worker thread " << i << " of " << worker_threads << ": " << failure_reason(e)
                      << "\n";
            workers.join_all();
            util_monitor->stop();
            free_monitor_and_tensor();
            return 1;
        }
    }
    workers.join_all();
    const auto end = boost::chrono::steady_clock::now();
    const auto elapsed_ms = boost::chrono::duration_cast<boost::chrono::milliseconds>(end - start).count();

    if (util_monitor) util_monitor->stop();

    print_thread_timing(std::cout, total_time_ms, total_slices_done);
    std::cout << "\nFinal scheduler state:\n";
    std::cout << "contention_window = " << contention_window << std::endl;
    if (util_monitor) std::cout << "final_ewma_utilization_raw = " << util_monitor->getEwmaRawUtilization() << std::endl;
    std::cout << "\nTotal execution time: " << elapsed_ms << " ms\n";

    free_monitor_and_tensor();
    return 0;
}
