// deque_sort on a pool: chunks of CHUNK slices dealt into one queue per
// worker before the clock starts, as the program deals them before its clock.
#pragma once

#include "deque_sort.hpp"
#include "job_globals.hpp"
#include "line_tally.hpp"

namespace binding {

inline constexpr const char* name = "deque_sort";
inline constexpr line_form lines = line_form::slice_pairs;

inline long claims(const line_tally* t) { return claims_fixed_chunks(t, CHUNK); }

// The queues and their mutexes of the pass before, if any.
inline void release_queues()
{
    delete_queue_mutexes();
    queues.clear();
    qmutex.clear();
}

inline void start_pass(unsigned char* data, long width, long slice_count, unsigned workers)
{
    release_queues();
    set_job_globals({tensor, n, slices, k}, data, width, slice_count, workers);
    deal_chunks_to_queues();
}

inline void work(unsigned id) { sort_slice_rows(static_cast<int>(id)); }

inline void end_pass() {}
inline void end_passes() { release_queues(); }

}  // namespace binding
