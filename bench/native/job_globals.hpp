// A pass's job in a fixed-size scheduler's globals: the tensor, its sizes and
// the worker count, the ones the driver frame sets for the program's run.
#pragma once

#include "driver_frame.hpp"

inline void set_job_globals(frame_globals job, unsigned char* data, long width, long slice_count, unsigned workers)
{
    job.tensor = data;
    job.n = static_cast<int>(width);
    job.slices = static_cast<int>(slice_count);
    job.k = static_cast<int>(workers);
}
