/* Preloaded with LD_PRELOAD, times a program's run of worker threads from
 * outside, to the nanosecond, without changing the program: from the moment
 * its first worker is created to the return of the join of its last one.
 *
 *   SUITE_INTERVAL_FILE=PATH   where to write the result, as one JSON object,
 *                              when the process exits normally
 *
 * Which threads are the workers: the program's last burst of thread creations
 * (creations with no join between them). Earlier bursts, such as a thread
 * probe that starts and joins idle threads, are forgotten when the next burst
 * begins. Threads at the front of that burst that outlive every thread created
 * after them, such as a monitor's sampler started just before the workers and
 * stopped after them, are left out too. The result names the number of
 * threads timed, so the caller can check it against the program's worker
 * count.
 *
 * The clock is CLOCK_MONOTONIC, the one std::chrono::steady_clock and
 * boost::chrono::steady_clock read. A creation is stamped before the real
 * pthread_create starts, a join after the real pthread_join returns: the
 * interval lies inside the program's own by the few instructions around the
 * calls.
 *
 * The program's own clock reads lie a few instructions outside the timed
 * calls, but its main thread can be kept off a processor between them (a
 * loaded machine preempts it there now and then), so that its figure exceeds
 * the timer's by that wait. The record gives the main thread's whole wait for
 * a processor from the timer's load to the process's exit ("main_wait_ns",
 * schedstat's run delay, -1 when unreadable): a bound on that excess.
 *
 * With SUITE_COUNTERS_FILE set it also counts where each thread's time went
 * (thread_counters.c), marking the threads it timed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "thread_counters.h"

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
typedef int (*pthread_join_fn)(pthread_t, void**);

/* More threads than a burst holds leave the run untimed. Static, so nothing
 * is allocated inside the calls being timed. */
#define BURST_CAPACITY 65536

struct timed_thread {
    pthread_t id;
    long long created_ns;
    long long joined_ns; /* 0 until joined */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct timed_thread burst[BURST_CAPACITY];
static size_t burst_size;
static int burst_overflowed;
static int joined_since_create;
static size_t next_join_hint; /* threads are usually joined in creation order */
static long long creates, joins, bursts;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* The main thread's total wait for a processor so far, in nanoseconds, from
 * the second field of its schedstat; -1 when it cannot be read. */
static long long main_thread_wait_ns(void)
{
    char path[64];
    char text[128];
    snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", (long)getpid());
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    unsigned long long on_cpu, waiting;
    return sscanf(text, "%llu %llu", &on_cpu, &waiting) == 2 ? (long long)waiting : -1;
}

static long long main_wait_at_load = -1;

__attribute__((constructor)) static void note_main_wait(void)
{
    main_wait_at_load = main_thread_wait_ns();
}

static void* real_symbol(const char* name)
{
    return dlsym(RTLD_NEXT, name);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static pthread_create_fn real;
    if (!real) {
        void* symbol = real_symbol("pthread_create");
        memcpy(&real, &symbol, sizeof real);
    }
    const long long created = now_ns();
    struct counted_thread* counted = counters_claim(&start, &arg, created);
    const int status = real(thread, attr, start, arg);
    counters_created(counted, *thread, status);
    if (status != 0) return status;
    pthread_mutex_lock(&lock);
    ++creates;
    if (joined_since_create || bursts == 0) {
        burst_size = 0;
        burst_overflowed = 0;
        next_join_hint = 0;
        joined_since_create = 0;
        ++bursts;
    }
    if (burst_size < BURST_CAPACITY) {
        burst[burst_size].id = *thread;
        burst[burst_size].created_ns = created;
        burst[burst_size].joined_ns = 0;
        ++burst_size;
    } else {
        burst_overflowed = 1;
    }
    pthread_mutex_unlock(&lock);
    return 0;
}

static void record_join(pthread_t thread, long long joined)
{
    for (size_t step = 0; step < burst_size; ++step) {
        const size_t i = (next_join_hint + step) % burst_size;
        if (burst[i].joined_ns == 0 && pthread_equal(burst[i].id, thread)) {
            burst[i].joined_ns = joined;
            next_join_hint = i + 1;
            return;
        }
    }
}

int pthread_join(pthread_t thread, void** result)
{
    static pthread_join_fn real;
    if (!real) {
        void* symbol = real_symbol("pthread_join");
        memcpy(&real, &symbol, sizeof real);
    }
    const int status = real(thread, result);
    const long long joined = now_ns();
    if (status != 0) return status;
    pthread_mutex_lock(&lock);
    ++joins;
    joined_since_create = 1;
    record_join(thread, joined);
    pthread_mutex_unlock(&lock);
    return 0;
}

/* The timed threads, burst[*first] to the burst's end, and the latest join
 * among them; or why the last burst cannot be timed. */
static const char* timed_threads(size_t* first, long long* end)
{
    *first = 0;
    *end = 0;
    if (burst_size == 0) return "no thread was created";
    if (burst_overflowed) return "more threads in one burst than the timer holds";
    /* Leave out leading threads joined after every later one (or never). */
    while (*first + 1 < burst_size) {
        long long later = 0;
        for (size_t i = *first + 1; i < burst_size; ++i) {
            if (burst[i].joined_ns == 0) {
                later = -1;
                break;
            }
            if (burst[i].joined_ns > later) later = burst[i].joined_ns;
        }
        const long long own = burst[*first].joined_ns;
        if (later == -1 || (own != 0 && own < later)) break;
        ++*first;
    }
    for (size_t i = *first; i < burst_size; ++i) {
        if (burst[i].joined_ns == 0) return "a thread of the last burst was never joined";
        if (burst[i].joined_ns > *end) *end = burst[i].joined_ns;
    }
    return NULL;
}

static int is_timed(pthread_t thread)
{
    size_t first;
    long long end;
    if (timed_threads(&first, &end)) return 0;
    for (size_t i = first; i < burst_size; ++i)
        if (pthread_equal(burst[i].id, thread)) return 1;
    return 0;
}

/* Writes {"start_ns", "end_ns", "threads"} of the timed threads, or "error"
 * when the last burst cannot be timed. */
static void write_interval(FILE* out)
{
    size_t first;
    long long end;
    const char* error = timed_threads(&first, &end);
    if (error)
        fprintf(out, "{\"error\": \"%s\", \"creates\": %lld, \"joins\": %lld, \"bursts\": %lld}\n", error, creates,
                joins, bursts);
    else {
        const long long now = main_thread_wait_ns();
        const long long main_wait = now >= 0 && main_wait_at_load >= 0 ? now - main_wait_at_load : -1;
        fprintf(out,
                "{\"start_ns\": %lld, \"end_ns\": %lld, \"threads\": %zu, \"creates\": %lld, \"joins\": %lld, "
                "\"bursts\": %lld, \"main_wait_ns\": %lld}\n",
                burst[first].created_ns, end, burst_size - first, creates, joins, bursts, main_wait);
    }
}

__attribute__((destructor)) static void report_interval(void)
{
    const char* path = getenv("SUITE_INTERVAL_FILE");
    pthread_mutex_lock(&lock);
    if (path && *path) {
        FILE* out = fopen(path, "w");
        if (out) {
            write_interval(out);
            fclose(out);
        }
    }
    counters_report(is_timed);
    pthread_mutex_unlock(&lock);
}
