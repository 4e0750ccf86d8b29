#include "worker_pool.hpp"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every thread of the pool takes part in every run: the work waits until all
// of them have arrived, so a pool that skipped one would hang.
TEST(WorkerPool, RunsEveryThreadOncePerRun)
{
    for (unsigned workers : {1u, 2u, 7u}) {
        worker_pool pool(workers);
        EXPECT_EQ(pool.size(), workers);
        std::atomic<unsigned> arrived{0};
        std::vector<std::atomic<int>> runs(workers);
        const std::function<void(unsigned)> work = [&](unsigned i) {
            ++runs[i];
            const unsigned target = (arrived.fetch_add(1) / workers + 1) * workers;
            while (arrived.load() < target) std::this_thread::yield();
        };
        for (int round = 1; round <= 5; ++round) {
            pool.run(work);
            for (unsigned i = 0; i < workers; ++i) EXPECT_EQ(runs[i].load(), round) << "thread " << i;
        }
    }
}

TEST(WorkerPool, RunsIndexZeroOnTheCallingThread)
{
    worker_pool pool(3);
    std::vector<std::thread::id> ran_on(3);
    pool.run([&](unsigned i) { ran_on[i] = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on[0], std::this_thread::get_id());
    EXPECT_NE(ran_on[1], ran_on[0]);
    EXPECT_NE(ran_on[2], ran_on[1]);
}

// Runs back to back, more threads than processors: a run that returned before
// its last worker, or a wake-up lost between two runs, shows as a wrong count
// or a hang.
TEST(WorkerPool, BackToBackRunsLoseNoWorker)
{
    const unsigned workers = 2 * std::thread::hardware_concurrency() + 1;
    worker_pool pool(workers);
    std::atomic<long> done{0};
    const std::function<void(unsigned)> work = [&](unsigned) { done.fetch_add(1, std::memory_order_relaxed); };
    for (int round = 1; round <= 2000; ++round) {
        pool.run(work);
        ASSERT_EQ(done.load(), static_cast<long>(round) * workers);
    }
}

// A run on fewer threads than the pool holds uses the first ones and no
// other, and a later run on all of them still finds every thread: counts
// alternate, so a slot woken in one run and not the next is seen again.
TEST(WorkerPool, RunsOnTheFirstThreadsOnlyWhenToldFewer)
{
    worker_pool pool(6);
    std::vector<std::atomic<int>> runs(6);
    const std::function<void(unsigned)> work = [&](unsigned i) { ++runs[i]; };
    const unsigned counts[] = {6, 2, 6, 1, 4, 0, 9};  // 0 runs one thread, 9 all six
    std::vector<int> expected(6, 0);
    for (unsigned count : counts) {
        pool.run(work, count);
        const unsigned used = count == 0 ? 1 : count > 6 ? 6 : count;
        for (unsigned i = 0; i < used; ++i) ++expected[i];
        for (unsigned i = 0; i < 6; ++i) ASSERT_EQ(runs[i].load(), expected[i]) << "count " << count << ", thread " << i;
    }
}

}  // namespace
