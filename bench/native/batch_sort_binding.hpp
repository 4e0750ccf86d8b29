// batch_sort on a pool: chunks of CHUNK slices from a shared cursor.
#pragma once

#include "batch_sort.hpp"
#include "job_globals.hpp"
#include "line_tally.hpp"

namespace binding {

inline constexpr const char* name = "batch_sort";
inline constexpr line_form lines = line_form::slice_pairs;

inline long claims(const line_tally* t) { return claims_fixed_chunks(t, CHUNK); }

inline void start_pass(unsigned char* data, long width, long slice_count, unsigned workers)
{
    set_job_globals({tensor, n, slices, k}, data, width, slice_count, workers);
    next_slice = 0;
}

inline void work(unsigned id) { sort_slice_rows_chunk(static_cast<int>(id)); }

inline void end_pass() {}
inline void end_passes() {}

}  // namespace binding
