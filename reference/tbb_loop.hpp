// The job as one oneTBB parallel_for over the slices.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "reference_job.hpp"

// simple: ranges split down to `grain` slices; otherwise auto_partitioner.
inline void tbb_sort_slices(const reference_job& job, unsigned char* data, bool simple, int grain)
{
    // The limit holds only while this object lives, so it has to stay in scope until execute
    // returns.
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism,
                                    static_cast<std::size_t>(job.threads));
    tbb::task_arena arena(job.threads);
    arena.execute([&] {
        // The simple partitioner halves a range while it is larger than the grain: 500 slices with
        // grain 100 go through 250 and 125 to 62 or 63.
        const tbb::blocked_range<int> all_slices(0, job.slices, static_cast<std::size_t>(grain));
        auto body = [&](const tbb::blocked_range<int>& range) {
            // Read for each range, since different ranges may run on different threads; the index
            // is the thread's slot in this arena.
            const int thread = tbb::this_task_arena::current_thread_index();
            for (int s = range.begin(); s != range.end(); ++s) sort_slice_with_progress(job, data, s, thread);
        };
        if (simple)
            tbb::parallel_for(all_slices, body, tbb::simple_partitioner());
        else
            tbb::parallel_for(all_slices, body, tbb::auto_partitioner());
    });
}
