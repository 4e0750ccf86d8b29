/*
 * Deals the slices out as chunk starts, then lets each worker sort chunks until none can be found.
 * Dealing takes no lock, so it must finish before a worker starts, and the mutexes may be deleted
 * only after the workers have ended. The workers share the queues and the tensor; a chunk start
 * leaves its queue under that queue's mutex, so one worker alone sorts those slices.
 */
#include "deque_sort.hpp"

#include <iostream>

#include "progress_line.hpp"

unsigned char* tensor = nullptr;
int n = 0;
int slices = 0;
int k = 0;
int CHUNK = 2;
std::vector<std::deque<int>> queues;
std::vector<boost::mutex*> qmutex;

void deal_chunks_to_queues()
{
    queues.resize(static_cast<std::size_t>(k));
    qmutex.resize(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) qmutex[static_cast<std::size_t>(i)] = new boost::mutex;
    // With 4 queues and CHUNK 2, start 10 is chunk 5 and goes to queue 1.
    for (int start = 0; start < slices; start += CHUNK)
        queues[static_cast<std::size_t>((start / CHUNK) % k)].push_back(start);
}

namespace {

int take_own_chunk(int id)
{
    const auto q = static_cast<std::size_t>(id);
    // Chunk starts are never negative, so -1 can mean an empty queue.
    int start = -1;
    qmutex[q]->lock();
    if (!queues[q].empty()) {
        start = queues[q].front();
        queues[q].pop_front();
    }
    qmutex[q]->unlock();
    return start;
}

// Scans from queue 0 and holds one queue mutex at a time.
int steal_chunk(int id)
{
    for (int i = 0; i < k; ++i) {
        if (i == id) continue;
        const auto q = static_cast<std::size_t>(i);
        qmutex[q]->lock();
        if (!queues[q].empty()) {
            const int start = queues[q].back();
            queues[q].pop_back();
            qmutex[q]->unlock();
            return start;
        }
        qmutex[q]->unlock();
    }
    return -1;
}

}  // namespace

void sort_slice_rows(int id)
{
    for (;;) {
        int start = take_own_chunk(id);
        if (start == -1) start = steal_chunk(id);
        // Workers queue nothing, so a queue found empty stays empty and one fruitless scan is
        // enough to stop.
        if (start == -1) return;

        int end = start + CHUNK;
        // The last chunk may be short: of 17 slices, start 16 would otherwise run to 18.
        if (end > slices) end = slices;
        for (int s = start; s < end; ++s) {
            write_progress_line(std::cout, "Thread ", id, " START slice ", s);
            sort_rows_of_slice(tensor, n, s);
            write_progress_line(std::cout, "Thread ", id, " FINISH slice ", s);
        }
    }
}

// The vector may be shorter than k when dealing ran out of memory.
void delete_queue_mutexes()
{
    // Entries that dealing did not reach are null, and deleting null does nothing.
    for (boost::mutex* m : qmutex) delete m;
}

const frame_program deque_sort_program = {
    sort_slice_rows,       output_labels::sorted_tensor_without_colon, output_labels::total_thread_time,
    deal_chunks_to_queues, nullptr,                                    delete_queue_mutexes,
};
