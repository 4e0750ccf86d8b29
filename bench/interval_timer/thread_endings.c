/* The thread counters' test fixture: one thread of each way a thread spends
 * its life and of each way it ends.
 *   spinner    on a processor for SPIN_MS, returns
 *   sleeper    blocked for SPIN_MS, returns
 *   exiter     ends with pthread_exit
 *   cancelled  blocked until it is cancelled
 *   left       detached, never joined, still blocked when the process exits
 * Prints each one's kernel thread id, in that order, one a line. Then one
 * more thread, cancelled as soon as it is created, whose start routine
 * notes that it ran before its first cancellation point: "early ran: 1".
 *
 *   thread_endings SPIN_MS */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

enum { SPINNER, SLEEPER, EXITER, CANCELLED, LEFT, THREADS };

static long spin_ms;
static int tids[THREADS];
static pthread_barrier_t started;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void begin(int which)
{
    tids[which] = (int)syscall(SYS_gettid);
    pthread_barrier_wait(&started);
}

static void* spinner(void* arg)
{
    (void)arg;
    begin(SPINNER);
    const long long until = now_ns() + spin_ms * 1000000LL;
    while (now_ns() < until) {
    }
    return NULL;
}

static void* sleeper(void* arg)
{
    (void)arg;
    begin(SLEEPER);
    struct timespec t = {spin_ms / 1000, (spin_ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
    return NULL;
}

static void* exiter(void* arg)
{
    (void)arg;
    begin(EXITER);
    pthread_exit(NULL);
}

static void* cancelled(void* arg)
{
    (void)arg;
    begin(CANCELLED);
    for (;;) pause();
    return NULL;
}

static volatile int early_ran;

static void* early(void* arg)
{
    (void)arg;
    early_ran = 1;
    for (;;) pause();
    return NULL;
}

static void* left(void* arg)
{
    (void)arg;
    begin(LEFT);
    for (;;) pause();
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 2 || (spin_ms = atol(argv[1])) < 0) {
        fprintf(stderr, "usage: thread_endings SPIN_MS\n");
        return 2;
    }
    void* (*bodies[THREADS])(void*) = {spinner, sleeper, exiter, cancelled, left};
    pthread_t threads[THREADS];
    pthread_barrier_init(&started, NULL, THREADS + 1);
    for (int i = 0; i < THREADS; ++i) {
        if (pthread_create(&threads[i], NULL, bodies[i], NULL) != 0) {
            fprintf(stderr, "thread_endings: cannot start a thread\n");
            return 1;
        }
    }
    pthread_barrier_wait(&started);
    pthread_detach(threads[LEFT]);
    pthread_cancel(threads[CANCELLED]);
    for (int i = 0; i < LEFT; ++i) pthread_join(threads[i], NULL);
    for (int i = 0; i < THREADS; ++i) printf("%d\n", tids[i]);
    pthread_t cancelled_early;
    if (pthread_create(&cancelled_early, NULL, early, NULL) != 0) {
        fprintf(stderr, "thread_endings: cannot start a thread\n");
        return 1;
    }
    pthread_cancel(cancelled_early);
    pthread_join(cancelled_early, NULL);
    printf("early ran: %d\n", early_ran);
    return 0;
}
