// batch_sort: workers take fixed chunks of CHUNK slices from a shared cursor.
#pragma once

#include <boost/thread/mutex.hpp>

#include "driver_frame.hpp"

extern unsigned char* tensor;
extern int n;
extern int slices;
extern int k;
extern int next_slice;  // first unclaimed slice; guarded by mtx
extern boost::mutex mtx;
extern int CHUNK;

void sort_slice_rows_chunk(int id);

extern const frame_program batch_sort_program;
