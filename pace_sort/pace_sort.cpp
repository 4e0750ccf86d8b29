/*
 * Sorts the rows of a tensor's slices on several threads, each of which repeatedly claims a run of
 * slices sized by its measured speed. A claim is computed and taken under mtx, the sorting runs
 * outside the lock, and its time and slice count are then added under mtx for later claims to use.
 * size_statistics has to run before the workers, since they index both vectors by id without
 * growing them.
 */
#include "pace_sort.hpp"

#include <iostream>

#include "progress_line.hpp"
#include "steady_timing.hpp"
#include "thread_timing_report.hpp"

unsigned char* tensor = nullptr;
int n = 0;
int slices = 0;
int k = 0;
int next_slice = 0;
boost::mutex mtx;
std::vector<double> total_time_ms;
std::vector<int> total_slices_done;

int adaptive_chunk(int remaining, int workers, const std::vector<double>& time_ms,
                   const std::vector<int>& slices_done, int id)
{
    int base = remaining / workers;
    if (base <= 0) base = 1;

    double factor = 1.0;
    const auto own = static_cast<std::size_t>(id);
    // Without a finished slice the factor stays 1. Otherwise this worker is itself among those
    // counted below, so counted is at least 1.
    if (slices_done[own] > 0) {
        const double own_average = time_ms[own] / static_cast<double>(slices_done[own]);
        double sum = 0.0;
        int counted = 0;
        for (std::size_t j = 0; j < static_cast<std::size_t>(workers); ++j) {
            if (slices_done[j] > 0) {
                sum += time_ms[j] / static_cast<double>(slices_done[j]);
                ++counted;
            }
        }
        const double global_average = sum / static_cast<double>(counted);
        // With averages of 1 ms and 3 ms the mean is 2 ms, so the faster worker gets factor 2 and
        // the slower one 0.67.
        if (own_average > 0.0) factor = global_average / own_average;
    }

    // A product beyond int (or NaN) would be cut to remaining below anyway.
    const double product = static_cast<double>(base) * factor;
    int chunk = product < 2147483648.0 ? static_cast<int>(product) : remaining;
    if (chunk <= 0) chunk = 1;
    if (chunk > remaining) chunk = remaining;
    return chunk;
}

void size_statistics()
{
    // resize fills only added entries; figures already present stay unless the vectors are cleared
    // first.
    total_time_ms.resize(static_cast<std::size_t>(k), 0.0);
    total_slices_done.resize(static_cast<std::size_t>(k), 0);
}

void sort_rows_adaptive(int id)
{
    const auto own = static_cast<std::size_t>(id);
    for (;;) {
        mtx.lock();
        if (next_slice >= slices) {
            mtx.unlock();
            return;
        }
        // Sizing the claim and advancing the cursor share one critical section, or two workers
        // could claim the same slices.
        const int chunk = adaptive_chunk(slices - next_slice, k, total_time_ms, total_slices_done, id);
        const int start = next_slice;
        next_slice += chunk;
        const int end = next_slice;
        mtx.unlock();

        const double chunk_ms = fractional_milliseconds(time_steady([&] {
            for (int s = start; s < end; ++s) {
                write_progress_line(std::cout, "Thread ", id, " ADAPTIVE slice ", s, " chunk=", chunk);
                sort_rows_of_slice(tensor, n, s);
            }
        }));

        mtx.lock();
        total_time_ms[own] += chunk_ms;
        total_slices_done[own] += end - start;
        mtx.unlock();
    }
}

void print_thread_statistics()
{
    print_thread_timing(std::cout, total_time_ms, total_slices_done);
}

const frame_program pace_sort_program = {
    sort_rows_adaptive, output_labels::sorted_tensor, output_labels::total_time, size_statistics,
    print_thread_statistics, nullptr,
};
