// A persistent pool: its threads are started once and run one work function
// per pass, so thread creation stays out of every timed pass, as it does for
// the library loops' own pools. A pass costs what an OpenMP parallel region
// with a passive wait costs: the calling thread runs worker 0, each other
// thread sleeps on a wake slot of its own, woken by one futex call and taking
// no lock on the way, and the last one to finish wakes the caller. A run
// may use fewer threads than the pool holds, as an OpenMP team smaller than
// its pool does: the same threads serve every worker count.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/thread/thread.hpp>

class worker_pool {
public:
    // Throws what thread creation throws, after joining the threads it started.
    explicit worker_pool(unsigned workers) : workers_(workers == 0 ? 1 : workers), slots_(workers_)
    {
        try {
            for (unsigned i = 1; i < workers_; ++i) threads_.create_thread([this, i] { serve(i); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~worker_pool() { stop(); }

    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    unsigned size() const { return workers_; }

    // Runs work(index) once for every index below size(), index 0 on the
    // calling thread, and returns when all have returned.
    void run(const std::function<void(unsigned)>& work) { run(work, workers_); }

    // The same on the first `count` threads (at least 1, at most size()).
    void run(const std::function<void(unsigned)>& work, unsigned count)
    {
        count = count == 0 ? 1 : count > workers_ ? workers_ : count;
        work_ = &work;
        running_.store(count - 1, std::memory_order_relaxed);
        ++generation_;
        wake(count);
        work(0);
        for (;;) {
            const std::uint32_t left = running_.load(std::memory_order_acquire);
            if (left == 0) break;
            futex_wait(running_, left);
        }
    }

private:
    // Align to avoid false sharing between the slots.
    struct alignas(64) slot {
        std::atomic<std::uint32_t> word{0};
    };

    static void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected)
    {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
                0);
    }

    static void futex_wake(std::atomic<std::uint32_t>& word)
    {
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
                0);
    }

    void wake(unsigned count)
    {
        for (unsigned i = 1; i < count; ++i) {
            slots_[i].word.store(generation_, std::memory_order_release);
            futex_wake(slots_[i].word);
        }
    }

    void serve(unsigned index)
    {
        std::uint32_t seen = 0;
        auto& word = slots_[index].word;
        for (;;) {
            std::uint32_t now = word.load(std::memory_order_acquire);
            while (now == seen) {
                futex_wait(word, seen);
                now = word.load(std::memory_order_acquire);
            }
            seen = now;
            if (stopping_.load(std::memory_order_acquire)) return;
            (*work_)(index);
            // The caller may be on to its next run already: wake it, write nothing.
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(running_);
        }
    }

    void stop()
    {
        stopping_.store(true, std::memory_order_release);
        ++generation_;
        wake(workers_);
        threads_.join_all();
    }

    const unsigned workers_;
    std::vector<slot> slots_;
    const std::function<void(unsigned)>* work_ = nullptr;
    std::uint32_t generation_ = 0;
    alignas(64) std::atomic<std::uint32_t> running_{0};
    std::atomic<bool> stopping_{false};
    boost::thread_group threads_;
};
