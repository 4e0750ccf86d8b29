// pace_sort: workers take runs of slices from a shared cursor; each run is the
// worker's fair share of what is left, scaled by its speed against the mean of
// the per-worker averages.
#pragma once

#include <vector>

#include <boost/thread/mutex.hpp>

#include "driver_frame.hpp"

extern unsigned char* tensor;
extern int n;
extern int slices;
extern int k;
extern int next_slice;  // first unclaimed slice; guarded by mtx, as are the two statistics
extern boost::mutex mtx;
extern std::vector<double> total_time_ms;
extern std::vector<int> total_slices_done;

// The chunk for worker id when `remaining` slices are left, from the recorded
// statistics of all `workers`. Always between 1 and remaining (remaining > 0).
int adaptive_chunk(int remaining, int workers, const std::vector<double>& time_ms,
                   const std::vector<int>& slices_done, int id);

void size_statistics();
void sort_rows_adaptive(int id);
void print_thread_statistics();

extern const frame_program pace_sort_program;
