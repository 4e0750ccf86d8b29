/*
 * Sorts the tensor's slices with workers that claim chunks from a shared cursor. A claim waits
 * until fewer chunks are in flight than the contention window allows; the sorting itself runs
 * without the lock. The worker then books its time and slices, gives up its place, adjusts the
 * window from a utilization reading and wakes the waiters. The thread probe, size check and print
 * functions serve the driver before and after that run.
 */
#include "window_sort.hpp"

#include <algorithm>
#include <iostream>
#include <limits>

#include <boost/thread.hpp>

#include "output_labels.hpp"
#include "progress_line.hpp"
#include "steady_timing.hpp"
#include "tensor_store.hpp"
#include "thread_timing_report.hpp"

unsigned char* tensor = nullptr;
std::size_t n = 0;
std::size_t slices = 0;
std::size_t next_slice = 0;
std::size_t in_flight = 0;
std::size_t contention_window = 1;
std::size_t processors = 1;
std::size_t worker_threads = 1;
UtilizationMonitor* util_monitor = nullptr;
boost::mutex mtx;
boost::condition_variable cv;
std::vector<double> total_time_ms;
std::vector<unsigned long> total_slices_done;

void sort_rows_in_slice(std::size_t slice)
{
    sort_rows_of_slice(tensor, n, slice);
}

namespace {

double current_utilization()
{
    return util_monitor ? util_monitor->getEwmaRawUtilization() : 0.0;
}

}  // namespace

void update_contention_window()
{
    const double reading = current_utilization();
    // Negative zero compares equal too. Without a usable reading the window climbs no further than
    // the processor count.
    if (reading == 0.0) {
        if (contention_window < processors) ++contention_window;
    } else if (reading > static_cast<double>(processors)) {
        // Halving rounds down, so 5 becomes 2. The floor of 1 matters: a window of 0 would hold
        // every worker at the gate for good.
        contention_window = std::max<std::size_t>(1, contention_window / 2);
    } else {
        // NaN fails both comparisons and lands here. The minimum also pulls down a window that is
        // too wide: 10 with 4 workers becomes 4.
        contention_window = std::min(contention_window + 1, worker_threads);
    }
}

void sort_rows_dynamic_contention(std::size_t id)
{
    for (;;) {
        std::size_t start = 0;
        std::size_t end = 0;
        {
            boost::unique_lock<boost::mutex> lock(mtx);
            while (next_slice < slices && in_flight >= contention_window) cv.wait(lock);
            // Also the way out for workers that were waiting when another one claimed the last
            // chunk.
            if (next_slice >= slices) return;

            start = next_slice;
            // Comparing what is left avoids an addition that could wrap. With 1050 slices and
            // chunks of 100, the last claim is 1000 to 1050, end excluded.
            end = slices - next_slice > CHUNK_SLICES ? next_slice + CHUNK_SLICES : slices;
            next_slice = end;
            ++in_flight;
            // Printed under the lock, so lines appear in claim order and in_flight already counts
            // this chunk.
            write_progress_line(std::cout, "Thread ", id, " gets slice chunk [", start, ", ", end - 1, "]",
                                " | cwnd=", contention_window, " | in_flight=", in_flight,
                                " | ewma_raw=", current_utilization());
        }

        // No lock is needed here, because claimed ranges never overlap.
        const double chunk_ms = fractional_milliseconds(time_steady([&] {
            for (std::size_t s = start; s < end; ++s) sort_rows_in_slice(s);
        }));

        {
            boost::unique_lock<boost::mutex> lock(mtx);
            total_time_ms[id] += chunk_ms;
            total_slices_done[id] += end - start;
            --in_flight;
            update_contention_window();
        }
        // One finished chunk can admit two workers: with window 2 and 2 in flight, it leaves 1 in
        // flight and may widen the window to 3. After the last claim, all waiters must wake to
        // return.
        cv.notify_all();
    }
}

void idle_thread_probe()
{
    try {
        for (;;) {
            boost::this_thread::interruption_point();
            boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
        }
    } catch (const boost::thread_interrupted&) {
    }
}

std::size_t get_max_boost_threads_per_process()
{
    std::vector<boost::thread*> threads;
    std::size_t count = 0;
    try {
        // Only an exception ends this loop, normally the one thrown when a thread cannot be
        // started.
        for (;;) {
            // The slot is made before the thread starts, so a thread that is
            // running is always listed and gets joined below.
            threads.push_back(nullptr);
            threads.back() = new boost::thread(idle_thread_probe);
            ++count;
        }
    } catch (...) {
        // A null last slot means the thread failed to start. If push_back itself threw, the last
        // entry is a running thread and must stay.
        if (!threads.empty() && threads.back() == nullptr) threads.pop_back();
        std::cerr << "Thread probe stopped by unknown exception" << std::endl;
    }
    // All are interrupted before the first join, so they wind down together; the interruption also
    // cuts their sleep short.
    for (boost::thread* t : threads) t->interrupt();
    for (boost::thread* t : threads) {
        t->join();
        delete t;
    }
    return count;
}

const char* check_tensor_size(std::size_t n_size, std::size_t slice_count, std::size_t& bytes)
{
    const std::size_t elements_per_slice = n_size * n_size;
    // Unsigned multiplication wraps silently, so dividing back reveals it: with a 64-bit size_t,
    // an n of 2^32 gives a product of 0, and 0 / n is not n.
    if (n_size != 0 && elements_per_slice / n_size != n_size) return "Overflow computing elements_per_slice\n";
    // Dividing the maximum tests the product without forming it. On failure, bytes is left
    // untouched.
    if (slice_count != 0 && std::numeric_limits<std::size_t>::max() / slice_count < elements_per_slice)
        return "Overflow computing total tensor size\n";
    bytes = slice_count * elements_per_slice;
    return nullptr;
}

void print_start_up_lines(std::size_t tensor_bytes)
{
    std::cout << "Processors: " << processors << std::endl;
    std::cout << "Worker threads: " << worker_threads << std::endl;
    std::cout << "Initial contention_window: " << contention_window << std::endl;
    std::cout << "Chunk size (slices): " << CHUNK_SLICES << std::endl;
    std::cout << "Tensor bytes: " << tensor_bytes << std::endl;
}

void print_final_report(std::int64_t elapsed_ms)
{
    print_thread_timing(std::cout, total_time_ms, total_slices_done);
    std::cout << "\nFinal scheduler state:\n";
    std::cout << "contention_window = " << contention_window << std::endl;
    if (util_monitor)
        std::cout << "final_ewma_utilization_raw = " << util_monitor->getEwmaRawUtilization() << std::endl;
    std::cout << output_labels::total_time << elapsed_ms << " ms\n";
}
