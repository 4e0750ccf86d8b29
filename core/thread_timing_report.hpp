// The per-thread figures of the schedulers that time their chunks: slices
// done and total time per worker, with the average only for workers that
// sorted anything.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

template <class Count>
void print_thread_timing(std::ostream& out, const std::vector<double>& time_ms, const std::vector<Count>& slices_done)
{
    out << "\nPer-thread timing stats:\n";
    for (std::size_t i = 0; i < slices_done.size(); ++i) {
        out << "Thread " << i << ": slices = " << slices_done[i] << ", total_time = " << time_ms[i] << " ms";
        if (slices_done[i] != 0)
            out << ", avg_per_slice = " << time_ms[i] / static_cast<double>(slices_done[i]) << " ms";
        out << std::endl;
    }
}
