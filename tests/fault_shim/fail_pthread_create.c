/* Preloaded with LD_PRELOAD, makes chosen pthread_create calls fail with
 * EAGAIN, as when a process has reached its thread limit. Calls are counted
 * from 0 in the order they are made.
 *
 *   FAIL_PTHREAD_CREATE_AT=K[,K...]  the calls to fail
 *   FAIL_PTHREAD_CREATE_FROM=K       fail call K and every later one
 *
 * With neither set, every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long calls;

static int listed(const char* list, long call)
{
    while (list && *list) {
        char* end;
        const long k = strtol(list, &end, 10);
        if (end == list) return 0;
        if (k == call) return 1;
        list = *end == ',' ? end + 1 : end;
    }
    return 0;
}

static int should_fail(long call)
{
    const char* from = getenv("FAIL_PTHREAD_CREATE_FROM");
    if (from && *from && call >= strtol(from, NULL, 10)) return 1;
    return listed(getenv("FAIL_PTHREAD_CREATE_AT"), call);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static pthread_create_fn real;
    if (!real) {
        void* symbol = dlsym(RTLD_NEXT, "pthread_create");
        memcpy(&real, &symbol, sizeof real);
    }
    if (should_fail(atomic_fetch_add(&calls, 1))) return EAGAIN;
    return real(thread, attr, start, arg);
}
