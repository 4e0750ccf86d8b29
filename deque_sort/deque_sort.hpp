// deque_sort: chunks of CHUNK slices are dealt round-robin into one queue per
// worker; a worker takes from the front of its own queue and, once that is
// empty, steals one chunk at a time from the back of the others.
#pragma once

#include <deque>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "driver_frame.hpp"

extern unsigned char* tensor;
extern int n;
extern int slices;
extern int k;
extern int CHUNK;
extern std::vector<std::deque<int>> queues;  // chunk starts; queues[i] guarded by *qmutex[i]
extern std::vector<boost::mutex*> qmutex;

void deal_chunks_to_queues();
void sort_slice_rows(int id);
void delete_queue_mutexes();

extern const frame_program deque_sort_program;
