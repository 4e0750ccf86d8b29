/* Preloaded with LD_PRELOAD, makes chosen allocations fail, as when memory
 * runs out at one exact place. Allocations are counted from 0 in the order
 * they are made, across all threads.
 *
 *   FAIL_ALLOC_SIZE=S                  count only allocations of exactly S bytes
 *   FAIL_ALLOC_AFTER_THREAD_START=T    start counting once pthread_create call T
 *                                      (from 0, failed calls included) has returned
 *   FAIL_ALLOC_AT=K[,K...]             the counted allocations to fail
 *   FAIL_ALLOC_FROM=K                  fail counted allocation K and every later one
 *
 * With neither FAIL_ALLOC_AT nor FAIL_ALLOC_FROM set, every allocation goes
 * through. A failed malloc, calloc or realloc returns null with errno ENOMEM;
 * a failed operator new throws std::bad_alloc (the nothrow forms return null).
 *
 * Normal builds replace malloc, calloc and realloc, which operator new calls
 * in turn; they reach the C library's own allocator through its __libc_
 * entry points, so no dlsym runs inside an allocation. Sanitizer runtimes
 * replace malloc themselves and must keep seeing every block, so the
 * sanitized builds (SHIM_OPERATOR_NEW_ONLY) replace only the operator new
 * family and hand every allocation that goes through to the runtime's own
 * operator new, found with dlsym(RTLD_NEXT) outside any allocation of ours
 * (dlsym itself allocates with malloc, never with operator new). */
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct settings {
    bool active = false;
    bool any_size = true;
    std::size_t size = 0;
    long after_thread_start = -1;
    long from = -1;
    const char* at = nullptr;
};

// Read once, at load time, before the program's own code runs.
settings config;
std::atomic<long> thread_starts{0};
std::atomic<bool> counting{false};
std::atomic<long> counted{0};

bool listed(const char* list, long index)
{
    while (list && *list) {
        char* end;
        const long k = std::strtol(list, &end, 10);
        if (end == list) return false;
        if (k == index) return true;
        list = *end == ',' ? end + 1 : end;
    }
    return false;
}

__attribute__((constructor)) void read_settings()
{
    const char* at = std::getenv("FAIL_ALLOC_AT");
    const char* from = std::getenv("FAIL_ALLOC_FROM");
    const char* size = std::getenv("FAIL_ALLOC_SIZE");
    const char* after = std::getenv("FAIL_ALLOC_AFTER_THREAD_START");
    settings s;
    if (at && *at) s.at = at;
    if (from && *from) s.from = std::strtol(from, nullptr, 10);
    if (size && *size) {
        s.any_size = false;
        s.size = std::strtoul(size, nullptr, 10);
    }
    if (after && *after) s.after_thread_start = std::strtol(after, nullptr, 10);
    s.active = s.at || s.from >= 0;
    config = s;
    counting.store(s.active && s.after_thread_start < 0);
}

bool should_fail(std::size_t size)
{
    if (!counting.load(std::memory_order_relaxed)) return false;
    if (!config.any_size && size != config.size) return false;
    const long index = counted.fetch_add(1);
    return (config.from >= 0 && index >= config.from) || listed(config.at, index);
}

template <class Fn>
Fn next_symbol(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    Fn fn;
    std::memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    using pthread_create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static std::atomic<pthread_create_fn> real{nullptr};
    pthread_create_fn fn = real.load();
    if (!fn) {
        fn = next_symbol<pthread_create_fn>("pthread_create");
        real.store(fn);
    }
    const long call = thread_starts.fetch_add(1);
    const int result = fn(thread, attr, start, arg);
    if (config.active && call == config.after_thread_start) counting.store(true);
    return result;
}

#ifndef SHIM_OPERATOR_NEW_ONLY

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

extern "C" void* malloc(std::size_t size)
{
    if (should_fail(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size)
{
    if (should_fail(count * size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, std::size_t size)
{
    if (should_fail(size)) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(block, size);
}

#else

namespace {

using new_fn = void* (*)(std::size_t);

void* next_new(std::atomic<new_fn>& real, const char* name, std::size_t size)
{
    new_fn fn = real.load();
    if (!fn) {
        fn = next_symbol<new_fn>(name);
        real.store(fn);
    }
    return fn(size);
}

std::atomic<new_fn> real_new{nullptr};
std::atomic<new_fn> real_new_array{nullptr};

}  // namespace

void* operator new(std::size_t size)
{
    if (should_fail(size)) throw std::bad_alloc();
    return next_new(real_new, "_Znwm", size);
}

void* operator new[](std::size_t size)
{
    if (should_fail(size)) throw std::bad_alloc();
    return next_new(real_new_array, "_Znam", size);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

#endif
