// Where a thread's time went, as the kernel counts it: on a processor and
// runnable but waiting for one, from /proc/thread-self/schedstat, read by the
// thread itself. Between two readings of one thread the rest of the wall time
// is time blocked (asleep on a futex, a write, not yet woken).
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <vector>

struct thread_times {
    bool read = false;
    // CLOCK_MONOTONIC just before and just after the counters were read, so
    // that from one reading's first stamp to a later one's last the wall time
    // holds everything the counters added between them, however long the
    // thread was kept off a processor in the middle of a reading.
    long long wall_first_ns = 0;
    long long wall_ns = 0;
    long long on_cpu_ns = 0;
    long long waiting_ns = 0;
    long long voluntary_switches = 0;  // the times it gave up its processor: blocked, waiting
};

inline long long clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The calling thread's figures now. schedstat's time on a processor stops at
// the thread's last switch or tick, so of the running reader it lags by up to
// a tick: the thread's CPU clock brings it up to date.
inline thread_times read_own_thread_times()
{
    thread_times t;
    t.wall_first_ns = clock_ns(CLOCK_MONOTONIC);
    char text[128];
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return t;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return t;
    text[got] = '\0';
    char* end = nullptr;
    t.on_cpu_ns = std::strtoll(text, &end, 10);
    if (end == text) return t;
    char* rest = end;
    t.waiting_ns = std::strtoll(rest, &end, 10);
    if (end == rest) return t;
    const long long clock = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (clock > t.on_cpu_ns) t.on_cpu_ns = clock;
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return t;
    t.voluntary_switches = usage.ru_nvcsw;
    t.wall_ns = clock_ns(CLOCK_MONOTONIC);
    t.read = true;
    return t;
}

// The workers' times between two readings each, summed over the workers.
struct worker_times {
    bool read = false;
    unsigned threads = 0;
    long long on_cpu_ns = 0;
    long long waiting_ns = 0;
    long long blocked_ns = 0;
    long long voluntary_switches = 0;
};

// The first `count` workers' times between their readings `before` and
// `after`, summed; unread unless every one of them was read at both ends.
inline worker_times sum_worker_times(const std::vector<thread_times>& before, const std::vector<thread_times>& after,
                                     unsigned count)
{
    worker_times sum;
    if (count == 0 || before.size() < count || after.size() < count) return sum;
    for (unsigned i = 0; i < count; ++i) {
        if (!before[i].read || !after[i].read) return worker_times{};
        const long long on_cpu = after[i].on_cpu_ns - before[i].on_cpu_ns;
        const long long waiting = after[i].waiting_ns - before[i].waiting_ns;
        const long long rest = after[i].wall_ns - before[i].wall_first_ns - on_cpu - waiting;
        sum.on_cpu_ns += on_cpu;
        sum.waiting_ns += waiting;
        sum.blocked_ns += rest > 0 ? rest : 0;
        sum.voluntary_switches += after[i].voluntary_switches - before[i].voluntary_switches;
    }
    sum.threads = count;
    sum.read = true;
    return sum;
}
