// pace_sort on a pool: chunks sized per claim, whose claims are read back
// from the chunk each progress line names.
#pragma once

#include "job_globals.hpp"
#include "line_tally.hpp"
#include "pace_sort.hpp"

namespace binding {

inline constexpr const char* name = "pace_sort";
inline constexpr line_form lines = line_form::adaptive;

inline long claims(const line_tally* t) { return claims_adaptive_walk(t); }

// The statistics start empty, sized by the program's own step.
inline void start_pass(unsigned char* data, long width, long slice_count, unsigned workers)
{
    set_job_globals({tensor, n, slices, k}, data, width, slice_count, workers);
    next_slice = 0;
    total_time_ms.clear();
    total_slices_done.clear();
    size_statistics();
}

inline void work(unsigned id) { sort_rows_adaptive(static_cast<int>(id)); }

inline void end_pass() {}
inline void end_passes() {}

}  // namespace binding
