/* Where each thread of a program spent its life, as the kernel counts it,
 * for the interval timer that is preloaded with it (see thread_counters.c). */
#ifndef SUITE_THREAD_COUNTERS_H
#define SUITE_THREAD_COUNTERS_H

#include <pthread.h>
#include <stdio.h>

struct counted_thread;

/* Whether SUITE_COUNTERS_FILE names a file to write at exit. */
int counters_enabled(void);

/* A slot for a thread about to be created at created_ns, with its start
 * routine and argument swapped for the counting ones; NULL (nothing swapped)
 * when counting is off or every slot is taken. */
struct counted_thread* counters_claim(void* (**start)(void*), void** arg, long long created_ns);

/* What the real pthread_create gave for a claimed slot. */
void counters_created(struct counted_thread* slot, pthread_t id, int status);

/* Writes every counted thread, and the process's migrations, to
 * SUITE_COUNTERS_FILE; is_timed(id) tells the threads the interval timed. */
void counters_report(int (*is_timed)(pthread_t));

/* Called by a program that times a loop of its own (the library twins):
 * phase 0 just before its start stamp, phase 1 just after its end stamp.
 * Reads the calling thread's counters at both and every live counted
 * thread's at the second, so that a pool's threads, which outlive the
 * loop, are read where the loop ends. */
void suite_thread_counters_mark(int phase);

#endif
