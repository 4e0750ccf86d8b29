// unit_sort: workers take one slice at a time from a shared cursor.
#pragma once

#include <boost/thread/mutex.hpp>

#include "driver_frame.hpp"

extern unsigned char* tensor;
extern int n;
extern int slices;
extern int k;
extern int next_slice;  // first unclaimed slice; guarded by mtx
extern boost::mutex mtx;

void sort_slice_rows_dynamic(int id);

extern const frame_program unit_sort_program;
