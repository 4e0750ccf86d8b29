// The job as one OpenMP loop over the slices, its schedule chosen at run time.
#pragma once

#include <omp.h>

#include "reference_job.hpp"

// The schedule the loop below runs with. kind: omp_sched_static (chunk 0:
// even blocks), omp_sched_dynamic or omp_sched_guided.
inline void omp_choose_schedule(omp_sched_t kind, int chunk)
{
    omp_set_dynamic(0);
    omp_set_schedule(kind, chunk);
}

// The job's loop on job.threads threads, under the schedule chosen last.
inline void omp_sort_slices_as_chosen(const reference_job& job, unsigned char* data)
{
#pragma omp parallel for schedule(runtime) num_threads(job.threads)
    for (int s = 0; s < job.slices; ++s) sort_slice_with_progress(job, data, s, omp_get_thread_num());
}

inline void omp_sort_slices(const reference_job& job, unsigned char* data, omp_sched_t kind, int chunk)
{
    omp_choose_schedule(kind, chunk);
    omp_sort_slices_as_chosen(job, data);
}
