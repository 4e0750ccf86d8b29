// The job as one OpenMP loop over the slices, its schedule chosen at run time.
#pragma once

#include <omp.h>

#include "reference_job.hpp"

// kind: omp_sched_static (chunk 0: even blocks), omp_sched_dynamic or omp_sched_guided.
inline void omp_sort_slices(const reference_job& job, unsigned char* data, omp_sched_t kind, int chunk)
{
    omp_set_dynamic(0);
    omp_set_schedule(kind, chunk);
#pragma omp parallel for schedule(runtime) num_threads(job.threads)
    for (int s = 0; s < job.slices; ++s) sort_slice_with_progress(job, data, s, omp_get_thread_num());
}
