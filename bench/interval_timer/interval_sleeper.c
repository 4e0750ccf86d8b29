/* The interval timer's test fixture, shaped like window_sort: a burst of idle
 * threads started and joined first (a probe), a long-lived thread started
 * before the workers and joined after them (a monitor), then the timed part:
 * WORKERS threads that each sleep SLEEP_MS, all joined. Prints, in
 * CLOCK_MONOTONIC nanoseconds, the timed part's own start and end and, inside
 * them, the earliest moment a worker began its sleep and the latest one ended
 * it: an interval that holds the workers' sleep holds those two.
 *
 *   interval_sleeper WORKERS SLEEP_MS PROBE_THREADS WITH_MONITOR(0|1) */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

static long worker_sleep_ms;
static long long sleep_began[64];
static long long sleep_ended[64];
static pthread_mutex_t monitor_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t monitor_wake = PTHREAD_COND_INITIALIZER;
static int monitor_stopping;

static void* idle(void* arg)
{
    (void)arg;
    return NULL;
}

static void* worker(void* arg)
{
    const int index = (int)(long)arg;
    sleep_began[index] = now_ns();
    sleep_ms(worker_sleep_ms);
    sleep_ended[index] = now_ns();
    return NULL;
}

static void* monitor(void* arg)
{
    (void)arg;
    pthread_mutex_lock(&monitor_lock);
    while (!monitor_stopping) pthread_cond_wait(&monitor_wake, &monitor_lock);
    pthread_mutex_unlock(&monitor_lock);
    return NULL;
}

static void start_or_die(pthread_t* thread, void* (*body)(void*), void* arg)
{
    if (pthread_create(thread, NULL, body, arg) != 0) {
        fprintf(stderr, "interval_sleeper: cannot start a thread\n");
        exit(1);
    }
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: interval_sleeper WORKERS SLEEP_MS PROBE_THREADS WITH_MONITOR\n");
        return 2;
    }
    const int workers = atoi(argv[1]);
    worker_sleep_ms = atol(argv[2]);
    const int probe_threads = atoi(argv[3]);
    const int with_monitor = atoi(argv[4]);
    if (workers < 1 || workers > 64 || probe_threads < 0 || probe_threads > 64 || worker_sleep_ms < 0) {
        fprintf(stderr, "interval_sleeper: WORKERS 1..64, PROBE_THREADS 0..64, SLEEP_MS at least 0\n");
        return 2;
    }
    pthread_t threads[64];
    for (int i = 0; i < probe_threads; ++i) start_or_die(&threads[i], idle, NULL);
    for (int i = 0; i < probe_threads; ++i) pthread_join(threads[i], NULL);

    pthread_t sampler;
    if (with_monitor) start_or_die(&sampler, monitor, NULL);

    const long long start = now_ns();
    for (int i = 0; i < workers; ++i) start_or_die(&threads[i], worker, (void*)(long)i);
    for (int i = 0; i < workers; ++i) pthread_join(threads[i], NULL);
    const long long end = now_ns();

    if (with_monitor) {
        pthread_mutex_lock(&monitor_lock);
        monitor_stopping = 1;
        pthread_cond_signal(&monitor_wake);
        pthread_mutex_unlock(&monitor_lock);
        pthread_join(sampler, NULL);
    }
    long long first_began = sleep_began[0], last_ended = sleep_ended[0];
    for (int i = 1; i < workers; ++i) {
        if (sleep_began[i] < first_began) first_began = sleep_began[i];
        if (sleep_ended[i] > last_ended) last_ended = sleep_ended[i];
    }
    printf("%lld %lld %lld %lld\n", start, end, first_began, last_ended);
    return 0;
}
