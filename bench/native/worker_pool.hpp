// A persistent pool: its threads are started once and run one work function
// per pass, so thread creation stays out of every timed pass, as it does for
// the library loops' own pools.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/thread/thread.hpp>

class worker_pool {
public:
    // Throws what thread creation throws, after joining the threads it started.
    explicit worker_pool(unsigned workers)
    {
        try {
            for (unsigned i = 0; i < workers; ++i) threads_.create_thread([this, i] { serve(i); });
        } catch (...) {
            stop();
            throw;
        }
    }

    ~worker_pool() { stop(); }

    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    unsigned size() const { return static_cast<unsigned>(threads_.size()); }

    // Runs work(index) once on every thread and returns when all have returned.
    void run(const std::function<void(unsigned)>& work)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ = &work;
        running_ = size();
        ++generation_;
        start_.notify_all();
        done_.wait(lock, [this] { return running_ == 0; });
    }

private:
    void serve(unsigned index)
    {
        std::size_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            start_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            const auto* work = work_;
            lock.unlock();
            (*work)(index);
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        start_.notify_all();
        threads_.join_all();
    }

    std::mutex mutex_;
    std::condition_variable start_;
    std::condition_variable done_;
    const std::function<void(unsigned)>* work_ = nullptr;
    std::size_t generation_ = 0;
    unsigned running_ = 0;
    bool stopping_ = false;
    boost::thread_group threads_;
};
