/* Busy co-runner for tools/bench interfere: THREADS threads, each repeating a
 * fixed unit of integer work and counting the units it finished in a slot of
 * its own in COUNTER_FILE, a shared mapping the runner reads whenever it likes.
 * Reading the counters costs the co-runner nothing: no thread of it wakes up to
 * report, so throughput over any interval, a few milliseconds included, is the
 * difference of two readings.
 *
 * Usage: spin_counter THREADS COUNTER_FILE
 * The file holds one little-endian uint64 per thread, each in its own 64-byte
 * slot. "ready" on standard output means every thread runs. It runs until it
 * is killed, and dies with the process that started it.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

enum { SLOT_BYTES = 64, UNIT_STEPS = 2000 };

struct worker {
    uint64_t* counter;
    uint64_t seed;
};

static volatile uint64_t sink;

/* One work unit: a fixed number of xorshift steps, kept alive through sink. */
static uint64_t work_unit(uint64_t x)
{
    for (int i = 0; i < UNIT_STEPS; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

static void* spin(void* arg)
{
    struct worker* w = arg;
    uint64_t x = w->seed;
    uint64_t done = 0;
    for (;;) {
        x = work_unit(x);
        /* One writer per slot; the relaxed store keeps the reader's 8-byte load whole. */
        __atomic_store_n(w->counter, ++done, __ATOMIC_RELAXED);
        if (x == 0) sink = x;
    }
    return NULL;
}

static int fail(const char* what)
{
    fprintf(stderr, "spin_counter: %s: %s\n", what, strerror(errno));
    return 1;
}

int main(int argc, char** argv)
{
    char* end = NULL;
    long threads = argc == 3 ? strtol(argv[1], &end, 10) : 0;
    if (argc != 3 || *end != '\0' || threads < 1 || threads > 4096) {
        fprintf(stderr, "Usage: spin_counter THREADS COUNTER_FILE (THREADS from 1 to 4096)\n");
        return 2;
    }
    /* A runner killed without a chance to clean up still takes its co-runner along. */
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return fail("prctl");
    if (getppid() == 1) return 1;

    const size_t bytes = (size_t)threads * SLOT_BYTES;
    int fd = open(argv[2], O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return fail(argv[2]);
    if (ftruncate(fd, (off_t)bytes) != 0) return fail("ftruncate");
    unsigned char* slots = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (slots == MAP_FAILED) return fail("mmap");
    close(fd);

    struct worker* workers = calloc((size_t)threads, sizeof *workers);
    if (!workers) return fail("calloc");
    for (long i = 0; i < threads; ++i) {
        workers[i].counter = (uint64_t*)(slots + i * SLOT_BYTES);
        workers[i].seed = 0x9e3779b97f4a7c15ull * (uint64_t)(i + 1);
        pthread_t thread;
        int error = pthread_create(&thread, NULL, spin, &workers[i]);
        if (error != 0) {
            errno = error;
            return fail("pthread_create");
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) pause();
}
