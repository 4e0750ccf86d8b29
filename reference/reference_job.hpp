// The suite's job for the reference loops: the same fill, row container,
// quick sort and progress lines as the suite's programs, in two sizes.
//   small: 500 slices of 6 x 6 on 4 threads, a START and a FINISH line per
//          slice (as unit_sort, batch_sort and deque_sort write), or one line
//          per slice (as pace_sort writes)
//   large: 500,000 slices of 10 x 10, one line per chunk of 100 slices
#pragma once

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <string>

#include "job_sizes.hpp"
#include "output_labels.hpp"
#include "progress_line.hpp"
#include "steady_timing.hpp"
#include "tensor_store.hpp"

struct reference_job {
    bool large = false;
    int n = job_sizes::small_n;
    int slices = job_sizes::small_slices;
    int threads = job_sizes::small_workers;
    bool line_per_slice = false;  // small job: one line per slice instead of START and FINISH
};

constexpr int LARGE_JOB_CHUNK = static_cast<int>(job_sizes::large_chunk_slices);

inline void sort_slice_with_progress(const reference_job& job, unsigned char* data, int s, int thread)
{
    if (job.large) {
        if (s % LARGE_JOB_CHUNK == 0)
            write_progress_line(std::cout, "Thread ", thread, " gets slice chunk [", s, ", ",
                                std::min(s + LARGE_JOB_CHUNK, job.slices) - 1, "]");
        sort_rows_of_slice(data, job.n, s);
        return;
    }
    if (job.line_per_slice) {
        write_progress_line(std::cout, "Thread ", thread, " slice ", s);
        sort_rows_of_slice(data, job.n, s);
        return;
    }
    write_progress_line(std::cout, "Thread ", thread, " START slice ", s);
    sort_rows_of_slice(data, job.n, s);
    write_progress_line(std::cout, "Thread ", thread, " FINISH slice ", s);
}

// Parses a whole number in [lo, hi]; false on anything else.
inline bool parse_count(const char* text, int lo, int hi, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < lo || parsed > hi) return false;
    value = static_cast<int>(parsed);
    return true;
}

inline int usage_error(const char* tool, const std::string& message)
{
    std::cerr << tool << ": " << message << "\n" << "Try '" << tool << " --help'.\n";
    return 2;
}

inline bool rows_ascending(const unsigned char* data, std::size_t bytes, std::size_t width)
{
    for (std::size_t row_start = 0; row_start < bytes; row_start += width)
        if (!std::is_sorted(data + row_start, data + row_start + width)) return false;
    return true;
}

// The timed interval in the preloaded interval timer's format, so the runner
// reads the library loops' fine figure and the programs' alike.
inline bool write_interval_file(const std::string& path, boost::chrono::steady_clock::time_point start,
                                boost::chrono::steady_clock::time_point end, int threads)
{
    std::ofstream out(path);
    out << "{\"start_ns\": " << boost::chrono::nanoseconds(start.time_since_epoch()).count()
        << ", \"end_ns\": " << boost::chrono::nanoseconds(end.time_since_epoch()).count()
        << ", \"threads\": " << threads << "}\n";
    return static_cast<bool>(out.flush());
}

// Defined by the runner's preloaded thread counters, absent otherwise: read
// every thread's counters where the timed loop starts (0) and ends (1), since
// a pool's threads outlive the loop. Called outside the timed interval.
extern "C" void suite_thread_counters_mark(int phase) __attribute__((weak));

inline void mark_thread_counters(int phase)
{
    if (suite_thread_counters_mark) suite_thread_counters_mark(phase);
}

// Sizes the job, fills the tensor, times run(tensor) on the steady clock,
// prints the result in the suite's format and checks every row. A non-empty
// interval_file receives the timed interval in nanoseconds.
template <class Run>
int run_reference_job(const char* tool, const reference_job& job, const std::string& interval_file, Run run)
{
    srandom(static_cast<unsigned int>(time(nullptr)));
    const std::size_t bytes = static_cast<std::size_t>(job.slices) * static_cast<std::size_t>(job.n * job.n);
    unsigned char* data = new (std::nothrow) unsigned char[bytes];
    if (!data) {
        std::cerr << tool << ": cannot allocate the tensor of " << bytes << " bytes\n";
        return 1;
    }
    fill_tensor_random(data, job.n, job.slices);

    mark_thread_counters(0);
    const auto start = boost::chrono::steady_clock::now();
    run(data);
    const auto end = boost::chrono::steady_clock::now();
    mark_thread_counters(1);
    const auto elapsed_ms = whole_milliseconds(end - start);

    const bool ascending = rows_ascending(data, bytes, static_cast<std::size_t>(job.n));
    if (!job.large) {
        std::cout << output_labels::sorted_tensor;
        print_tensor(std::cout, data, job.n, job.slices);
        std::cout << output_labels::total_thread_time << elapsed_ms << " ms\n";
    } else {
        std::cout << output_labels::total_time << elapsed_ms << " ms\n";
    }
    delete[] data;
    if (!interval_file.empty() && !write_interval_file(interval_file, start, end, job.threads)) {
        std::cerr << tool << ": cannot write the interval to " << interval_file << "\n";
        return 1;
    }
    if (!ascending) {
        std::cerr << tool << ": a row is not in ascending order after the run\n";
        return 1;
    }
    return 0;
}
