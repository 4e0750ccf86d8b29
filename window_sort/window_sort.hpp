// window_sort: a pool sized from the thread capacity probe sorts the tensor in
// chunks of CHUNK_SLICES slices, admitted through a gate whose width, the
// contention window, grows by one per finished chunk and is halved while the
// smoothed utilization reading is above the processor count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "job_sizes.hpp"
#include "processor_count.hpp"
#include "utilization_monitor.hpp"

extern unsigned char* tensor;
extern std::size_t n;
extern std::size_t slices;
extern std::size_t next_slice;         // first unclaimed slice
extern std::size_t in_flight;          // chunks claimed and not yet accounted
extern std::size_t contention_window;  // chunks that may be in flight at once
extern std::size_t processors;
extern std::size_t worker_threads;
extern std::vector<double> total_time_ms;
extern std::vector<unsigned long> total_slices_done;
extern UtilizationMonitor* util_monitor;  // null: no readings, every reading is 0.0
extern boost::mutex mtx;                  // guards all of the above that workers change, and stdout
extern boost::condition_variable cv;      // notified after every accounted chunk

inline constexpr std::size_t CHUNK_SLICES = job_sizes::large_chunk_slices;

// The monitor window_sort runs: a sample every millisecond, a rising sample
// weighed 0.7 and a falling one 0.8.
inline constexpr unsigned int MONITOR_INTERVAL_MS = 1;
inline constexpr double MONITOR_RISE_WEIGHT = 0.7;
inline constexpr double MONITOR_FALL_WEIGHT = 0.8;

void sort_rows_in_slice(std::size_t slice);

// Must be called with mtx held.
void update_contention_window();

void sort_rows_dynamic_contention(std::size_t id);

void idle_thread_probe();

// Starts idle threads until one fails, then stops and joins them all.
std::size_t get_max_boost_threads_per_process();

// Null when slices x n x n fits a size_t, with the byte count in `bytes`;
// otherwise the failure's message.
const char* check_tensor_size(std::size_t n_size, std::size_t slice_count, std::size_t& bytes);

// The five lines written once the monitor runs, before the workers start.
void print_start_up_lines(std::size_t tensor_bytes);

// The report after the run: per-thread figures, the final window, the last
// reading while util_monitor is set, and the total time.
void print_final_report(std::int64_t elapsed_ms);
