// Starts a scheduler's workers on a boost::thread_group and joins them, so
// that a thread that started is always joined. The group's create_thread
// starts the thread before it allocates the group's list entry; if that
// allocation throws, the thread object is destroyed, which detaches a thread
// that is running. Here each new thread stays owned until add_thread has
// taken it, and is joined here when add_thread throws.
#pragma once

#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "failure_reason.hpp"

// Adds a thread running `body` to `group`. Throws if it cannot be started or
// taken by the group; a thread that started has ended by then.
template <class Body>
void start_in_group(boost::thread_group& group, Body body)
{
    std::unique_ptr<boost::thread> thread(new boost::thread(body));
    try {
        group.add_thread(thread.get());
    } catch (...) {
        thread->join();
        throw;
    }
    thread.release();
}

// The first worker that could not be started, with the reason.
template <class Index>
struct worker_start_failure {
    bool failed = false;
    Index index = 0;
    std::string reason;
};

// The one line a run of `count` workers ends with when one could not start.
template <class Index>
void report_start_failure(std::ostream& err, const worker_start_failure<Index>& failure, Index count)
{
    err << "Failed to start worker thread " << failure.index << " of " << count << ": " << failure.reason << "\n";
}

// The one line a run ends with when the scheduler's own state cannot be
// allocated before the workers start.
inline constexpr char prepare_failure_line[] = "Failed to prepare the scheduler state: out of memory\n";

// Runs worker(i) on a thread of its own in `group` for every i from 0 to
// count - 1, started in ascending order, and joins them all. If one cannot be
// started, none after it is, and those already started are joined before
// returning. The group is the caller's: made before its clock starts and
// kept, with the joined threads' objects, until the run ends.
template <class Index>
worker_start_failure<Index> start_and_join_workers(boost::thread_group& group, void (*worker)(Index), Index count)
{
    worker_start_failure<Index> outcome;
    for (Index i = 0; i < count; ++i) {
        try {
            start_in_group(group, boost::bind(worker, i));
        } catch (const std::exception& e) {
            outcome = {true, i, failure_reason(e)};
            break;
        }
    }
    group.join_all();
    return outcome;
}
