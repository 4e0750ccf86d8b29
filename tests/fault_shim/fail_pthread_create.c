/* Preloaded with LD_PRELOAD, makes chosen pthread_create calls fail with
 * EAGAIN, as when a process has reached its thread limit.
 *
 *   FAIL_PTHREAD_CREATE_AT=K    the call to fail, counting from 0
 *   FAIL_PTHREAD_CREATE_FROM=1  fail call K and every later one, not only K
 *
 * Without FAIL_PTHREAD_CREATE_AT every call goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

typedef int (*pthread_create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_long calls;

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    static pthread_create_fn real;
    if (!real) {
        void* symbol = dlsym(RTLD_NEXT, "pthread_create");
        memcpy(&real, &symbol, sizeof real);
    }

    const long call = atomic_fetch_add(&calls, 1);
    const char* at = getenv("FAIL_PTHREAD_CREATE_AT");
    if (at && *at) {
        const long target = strtol(at, NULL, 10);
        const char* from = getenv("FAIL_PTHREAD_CREATE_FROM");
        const int every_later = from && *from == '1';
        if (call == target || (every_later && call > target)) return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
