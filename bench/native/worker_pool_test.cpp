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

}  // namespace
