// window_sort on a pool of the caller's worker count instead of the thread
// probe's: chunks of CHUNK_SLICES slices through the contention window,
// steered by the real utilization monitor.
#pragma once

#include <cstddef>
#include <memory>

#include "line_tally.hpp"
#include "processor_count.hpp"
#include "utilization_monitor.hpp"
#include "window_sort.hpp"

namespace binding {

inline constexpr const char* name = "window_sort";
inline constexpr line_form lines = line_form::chunk_ranges;

inline long claims(const line_tally* t) { return claims_chunk_lines(t); }

// The job's globals, the cursor, the window and the statistics as the
// program has them when its workers start; the monitor is the caller's.
inline void reset_state(unsigned char* data, std::size_t width, std::size_t slice_count, std::size_t workers)
{
    tensor = data;
    n = width;
    slices = slice_count;
    next_slice = 0;
    in_flight = 0;
    contention_window = 1;
    processors = processor_count();
    worker_threads = workers;
    total_time_ms.assign(worker_threads, 0.0);
    total_slices_done.assign(worker_threads, 0);
}

// A pass as the program runs one: a fresh monitor started before the clock
// and stopped after it.
inline void start_pass(unsigned char* data, long width, long slice_count, unsigned workers)
{
    reset_state(data, static_cast<std::size_t>(width), static_cast<std::size_t>(slice_count), workers);
    auto monitor = std::make_unique<UtilizationMonitor>(MONITOR_INTERVAL_MS, MONITOR_RISE_WEIGHT, MONITOR_FALL_WEIGHT);
    monitor->start();
    util_monitor = monitor.release();
}

inline void work(unsigned id) { sort_rows_dynamic_contention(id); }

inline void end_pass()
{
    util_monitor->stop();
    delete util_monitor;
    util_monitor = nullptr;
}

inline void end_passes() {}

}  // namespace binding
