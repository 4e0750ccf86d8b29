/*
 * Sorts the rows of each slice across worker threads that loop until the cursor reaches the slice
 * count.
 */
#include "batch_sort.hpp"

#include <iostream>

#include "progress_line.hpp"

unsigned char* tensor = nullptr;
int n = 0;
int slices = 0;
int k = 0;
int next_slice = 0;
boost::mutex mtx;
int CHUNK = 3;

void sort_slice_rows_chunk(int id)
{
    for (;;) {
        mtx.lock();
        if (next_slice >= slices) {
            mtx.unlock();
            return;
        }
        const int start = next_slice;
        // Advancing under the lock keeps claims disjoint; the sorting itself runs unlocked.
        next_slice += CHUNK;
        mtx.unlock();

        int end = start + CHUNK;
        // With 7 slices and CHUNK 3, the claim at 6 ends at 9, cut to 7.
        if (end > slices) end = slices;
        for (int s = start; s < end; ++s) {
            write_progress_line(std::cout, "Thread ", id, " START slice ", s);
            sort_rows_of_slice(tensor, n, s);
            write_progress_line(std::cout, "Thread ", id, " FINISH slice ", s);
        }
    }
}

const frame_program batch_sort_program = {
    sort_slice_rows_chunk, output_labels::sorted_tensor, output_labels::total_thread_time, nullptr, nullptr, nullptr,
};
