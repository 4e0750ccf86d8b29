/* Each created thread's time on a processor and time runnable but waiting for
 * one, as the kernel keeps them in /proc/thread-self/schedstat, read once as
 * the thread ends, and the process's processor migrations.
 *
 *   SUITE_COUNTERS_FILE=PATH   where to write them, as one JSON object, when
 *                              the process exits normally; unset: nothing is
 *                              counted and no start routine is wrapped
 *   SUITE_COUNTERS_MIGRATIONS=1
 *                              count the migrations too (below); otherwise
 *                              the file says they were not asked for
 *
 * pthread_create's start routine is swapped for one that sets a thread key
 * and calls the real routine. The key's destructor runs in the ending thread
 * however it ends (return, pthread_exit, cancellation), after its C++
 * thread_local destructors: it reads the thread's schedstat and stamps the
 * monotonic clock, stores both in the thread's slot, and nothing else. A
 * thread that has not ended when the process exits (never joined and still
 * running, or a pool's thread left waiting) is read from /proc/self/task/TID
 * at the exit and marked so. A new thread's counters start at zero: the
 * kernel clears them as it creates the thread.
 *
 * Where the cost falls. A thread's first open of a file in its own procfs
 * directory costs tens of microseconds (the kernel makes the directory's
 * entries for the new thread id); a read of the open file, a few. The
 * threads being timed end together, and the last one's end holds up the
 * join that ends the interval, so each thread opens its schedstat as it
 * starts and at its end only reads and closes it. No more than an eighth of
 * the process's descriptor limit as it was when the library loaded is held
 * this way (a program of thousands of live threads keeps its descriptors),
 * in the numbers just below 1024 (or the limit), out of the way of the
 * program's own; threads past it, and a thread whose descriptor the
 * program closed or reused, read the file by path as they end. The
 * program's threads see neither a cancellation point nor a changed errno in
 * what is added to their start and end; a child forked without exec closes
 * what it inherited.
 *
 * Migrations, when asked for: a software perf counter of the process opened
 * as the library loads, inherited by every thread created afterwards; the
 * kernel adds an ended thread's count to it, so a thread still alive at the
 * exit adds its own from /proc/self/task/TID/sched. It is not free: the
 * kernel copies the counter inside every pthread_create, one creation after
 * another in the creating thread, which lengthens a short timed interval
 * measurably. Where the counter cannot be opened (perf_event_paranoid, a
 * seccomp filter) the file says why. */
#define _GNU_SOURCE
#include "thread_counters.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* More threads than this are created unwrapped and counted as overflowed.
 * Static, so that nothing is allocated inside a thread's creation. */
#define COUNTED_CAPACITY 65536

/* Live threads hold their schedstat open up to this fraction of the
 * process's descriptor limit, and never more than MAX_HOLDERS of them. */
#define HOLDERS_PER_FD_LIMIT 8
#define MAX_HOLDERS 512
/* They take the numbers just below this one, or below the limit if lower. */
#define TOP_OF_HELD 1024

enum slot_state { SLOT_CLAIMED, SLOT_RUNNING, SLOT_ENDED, SLOT_NOT_STARTED };
enum ending { ENDED_RETURNED, ENDED_EXITED, RUNNING_AT_EXIT, UNREAD_AT_EXIT };

struct schedstat {
    long long on_cpu_ns;
    long long waiting_ns;
    long long timeslices;
    int read;
};

struct counted_thread {
    void* (*start)(void*);
    void* arg;
    pthread_t id;
    long long created_ns;
    long long ended_ns;
    int tid;
    int state; /* enum slot_state, read and written atomically */
    int returned;
    enum ending ending;
    struct schedstat at_end;
    struct schedstat at_mark; /* at phase 1 of a mark, for a thread running then */
    int schedstat_fd;             /* its own, opened as it starts; -1: none */
    dev_t schedstat_dev;          /* what that descriptor was opened on */
    ino_t schedstat_ino;
    long long migrations_at_exit; /* -1: not read */
};

static struct counted_thread slots[COUNTED_CAPACITY];
static size_t slots_used;
static long long overflowed;
static int enabled = -1;
static pthread_key_t end_key;

static int migrations_asked;
static int perf_fd = -1;
static int perf_errno;
static int holders, holders_allowed;
static int holders_from; /* the lowest descriptor number they take */

static struct {
    long long start_ns, end_ns;
    int tid;
    struct schedstat at_start, at_end;
    int phases; /* bit 0: phase 0 seen, bit 1: phase 1 */
} mark;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static int own_tid(void)
{
    return (int)syscall(SYS_gettid);
}

/* The whole of a small procfs file open as fd into buf, from its start,
 * NUL-ended; its length, or -1. */
static ssize_t read_open_file(int fd, char* buf, size_t size)
{
    ssize_t total = 0;
    for (;;) {
        const ssize_t got = pread(fd, buf + total, size - 1 - (size_t)total, (off_t)total);
        if (got < 0 && total == 0) return -1;
        if (got <= 0) break;
        total += got;
        if ((size_t)total == size - 1) break;
    }
    buf[total] = '\0';
    return total;
}

static ssize_t read_small(const char* path, char* buf, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t total = read_open_file(fd, buf, size);
    close(fd);
    return total;
}

static const char* parse_number(const char* p, long long* value)
{
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return NULL;
    long long v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
    *value = v;
    return p;
}

/* schedstat holds "ON_CPU_NS WAITING_NS TIMESLICES\n"; read from the open
 * file fd, or from path when fd is -1. */
static struct schedstat read_schedstat(int fd, const char* path)
{
    struct schedstat s = {0, 0, 0, 0};
    char buf[128];
    if ((fd >= 0 ? read_open_file(fd, buf, sizeof buf) : read_small(path, buf, sizeof buf)) <= 0) return s;
    const char* p = parse_number(buf, &s.on_cpu_ns);
    if (p) p = parse_number(p, &s.waiting_ns);
    if (p) p = parse_number(p, &s.timeslices);
    s.read = p != NULL;
    return s;
}

/* schedstat's time on a processor stops at the thread's last update (its
 * last switch or tick), so of a running thread it lags by up to a tick: the
 * thread's CPU clock brings it up to date. */
static void bring_up_to_date(struct schedstat* s, clockid_t clock)
{
    struct timespec t;
    if (s->read && clock_gettime(clock, &t) == 0) {
        const long long on_cpu = (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
        if (on_cpu > s->on_cpu_ns) s->on_cpu_ns = on_cpu;
    }
}

static struct schedstat read_own_schedstat(int fd)
{
    struct schedstat s = read_schedstat(fd, "/proc/thread-self/schedstat");
    bring_up_to_date(&s, CLOCK_THREAD_CPUTIME_ID);
    return s;
}

static struct schedstat read_task_schedstat(const struct counted_thread* slot)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", slot->tid);
    struct schedstat s = read_schedstat(-1, path);
    clockid_t clock;
    if (pthread_getcpuclockid(slot->id, &clock) == 0) bring_up_to_date(&s, clock);
    return s;
}

/* se.nr_migrations of a live thread, or -1 when it cannot be read. */
static long long read_task_migrations(int tid)
{
    char path[64], buf[8192];
    snprintf(path, sizeof path, "/proc/self/task/%d/sched", tid);
    if (read_small(path, buf, sizeof buf) <= 0) return -1;
    const char* line = strstr(buf, "se.nr_migrations");
    if (!line) return -1;
    const char* colon = strchr(line, ':');
    long long value;
    if (!colon || !parse_number(colon + 1, &value)) return -1;
    return value;
}

/* Whether the slot's descriptor is still the file it opened: the program may
 * have closed it, and its number been given to another file since. */
static int still_held(const struct counted_thread* slot)
{
    struct stat now;
    return slot->schedstat_fd >= 0 && fstat(slot->schedstat_fd, &now) == 0 && now.st_dev == slot->schedstat_dev &&
           now.st_ino == slot->schedstat_ino;
}

/* What is added to a thread's start and end must not act on a pending
 * cancellation (open, read and close are cancellation points) nor leave
 * errno changed. */
struct quiet {
    int cancel_state;
    int saved_errno;
};

static struct quiet quiet_begin(void)
{
    struct quiet q;
    q.saved_errno = errno;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &q.cancel_state);
    return q;
}

static void quiet_end(struct quiet q)
{
    pthread_setcancelstate(q.cancel_state, NULL);
    errno = q.saved_errno;
}

static void thread_ended(void* p)
{
    const struct quiet q = quiet_begin();
    struct counted_thread* slot = p;
    const int held = still_held(slot);
    slot->at_end = read_own_schedstat(held ? slot->schedstat_fd : -1);
    slot->ended_ns = now_ns();
    slot->ending = slot->returned ? ENDED_RETURNED : ENDED_EXITED;
    __atomic_store_n(&slot->state, SLOT_ENDED, __ATOMIC_RELEASE);
    if (slot->schedstat_fd >= 0) {
        if (held) close(slot->schedstat_fd);
        slot->schedstat_fd = -1;
        __atomic_fetch_sub(&holders, 1, __ATOMIC_RELAXED);
    }
    quiet_end(q);
}

/* The thread's schedstat, opened as it starts while there is room, and
 * moved to the numbers set aside for it. */
static void open_own_schedstat(struct counted_thread* slot)
{
    slot->schedstat_fd = -1;
    if (__atomic_add_fetch(&holders, 1, __ATOMIC_RELAXED) <= holders_allowed) {
        const int opened = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        const int fd = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, holders_from);
        if (opened >= 0) close(opened);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0) {
            slot->schedstat_dev = st.st_dev;
            slot->schedstat_ino = st.st_ino;
            slot->schedstat_fd = fd;
            return;
        }
        if (fd >= 0) close(fd);
    }
    __atomic_fetch_sub(&holders, 1, __ATOMIC_RELAXED);
}

static void* run_counted(void* p)
{
    struct counted_thread* slot = p;
    slot->tid = own_tid();
    const struct quiet q = quiet_begin();
    open_own_schedstat(slot);
    quiet_end(q);
    __atomic_store_n(&slot->state, SLOT_RUNNING, __ATOMIC_RELEASE);
    pthread_setspecific(end_key, slot);
    void* result = slot->start(slot->arg);
    slot->returned = 1;
    return result;
}

static void open_migrations_counter(void)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_MIGRATIONS;
    attr.inherit = 1;
    perf_fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (perf_fd < 0) perf_errno = errno;
}

static void allow_holders(void)
{
    struct rlimit files;
    const rlim_t limit = getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    const rlim_t allowed = limit == RLIM_INFINITY ? MAX_HOLDERS : limit / HOLDERS_PER_FD_LIMIT;
    holders_allowed = allowed < MAX_HOLDERS ? (int)allowed : MAX_HOLDERS;
    /* Below TOP_OF_HELD: a higher number would grow the process's table of
     * descriptors to it. */
    holders_from = (int)(limit < TOP_OF_HELD ? limit : TOP_OF_HELD) - holders_allowed;
    /* The table of descriptors grows to the highest of those numbers now,
     * while the process has one thread: grown later, with threads sharing
     * it, it waits for an RCU grace period, milliseconds in a thread's start. */
    const int any = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int top = any < 0 ? -1 : fcntl(any, F_DUPFD_CLOEXEC, holders_from + holders_allowed - 1);
    if (top < 0) holders_from = 0;
    if (top >= 0) close(top);
    if (any >= 0) close(any);
}

/* A child forked without exec has only the forking thread, and the parent's
 * descriptors: the slots' are not its threads' files. */
static void forget_held_in_child(void)
{
    const size_t used = __atomic_load_n(&slots_used, __ATOMIC_ACQUIRE);
    for (size_t i = 0; i < used && i < COUNTED_CAPACITY; ++i) {
        if (slots[i].schedstat_fd >= 0) close(slots[i].schedstat_fd);
        slots[i].schedstat_fd = -1;
    }
    holders = 0;
}

int counters_enabled(void)
{
    if (enabled < 0) {
        const char* path = getenv("SUITE_COUNTERS_FILE");
        const char* migrations = getenv("SUITE_COUNTERS_MIGRATIONS");
        enabled = path && *path && pthread_key_create(&end_key, thread_ended) == 0;
        migrations_asked = migrations && strcmp(migrations, "1") == 0;
        if (enabled) {
            allow_holders();
            pthread_atfork(NULL, NULL, forget_held_in_child);
            if (migrations_asked) open_migrations_counter();
        }
    }
    return enabled;
}

/* Opened as the library loads, before the program's first thread, so that
 * the inherited counter reaches every thread. */
__attribute__((constructor)) static void start_counting(void)
{
    counters_enabled();
}

struct counted_thread* counters_claim(void* (**start)(void*), void** arg, long long created_ns)
{
    if (!counters_enabled()) return NULL;
    const size_t index = __atomic_fetch_add(&slots_used, 1, __ATOMIC_RELAXED);
    if (index >= COUNTED_CAPACITY) {
        __atomic_fetch_add(&overflowed, 1, __ATOMIC_RELAXED);
        return NULL;
    }
    struct counted_thread* slot = &slots[index];
    slot->start = *start;
    slot->arg = *arg;
    slot->created_ns = created_ns;
    slot->schedstat_fd = -1;
    slot->migrations_at_exit = -1;
    *start = run_counted;
    *arg = slot;
    return slot;
}

void counters_created(struct counted_thread* slot, pthread_t id, int status)
{
    if (!slot) return;
    if (status != 0) {
        __atomic_store_n(&slot->state, SLOT_NOT_STARTED, __ATOMIC_RELEASE);
        return;
    }
    slot->id = id;
}

static size_t slots_claimed(void)
{
    const size_t used = __atomic_load_n(&slots_used, __ATOMIC_ACQUIRE);
    return used < COUNTED_CAPACITY ? used : COUNTED_CAPACITY;
}

void suite_thread_counters_mark(int phase)
{
    if (!counters_enabled()) return;
    if (phase == 0) {
        mark.tid = own_tid();
        mark.at_start = read_own_schedstat(-1);
        mark.start_ns = now_ns();
        mark.phases |= 1;
        return;
    }
    mark.end_ns = now_ns();
    mark.at_end = read_own_schedstat(-1);
    const size_t used = slots_claimed();
    for (size_t i = 0; i < used; ++i)
        if (__atomic_load_n(&slots[i].state, __ATOMIC_ACQUIRE) == SLOT_RUNNING)
            slots[i].at_mark = read_task_schedstat(&slots[i]);
    mark.phases |= 2;
}

static const char* ending_name(enum ending ending)
{
    switch (ending) {
    case ENDED_RETURNED: return "returned";
    case ENDED_EXITED: return "exited";
    case RUNNING_AT_EXIT: return "running at exit";
    default: return "unread";
    }
}

static void write_schedstat(FILE* out, const char* name, struct schedstat s)
{
    if (!s.read) {
        fprintf(out, ", \"%s\": null", name);
        return;
    }
    fprintf(out, ", \"%s\": {\"on_cpu_ns\": %lld, \"waiting_ns\": %lld, \"timeslices\": %lld}", name, s.on_cpu_ns,
            s.waiting_ns, s.timeslices);
}

/* The threads still running now read from outside, and what the migrations
 * counter and their own counts add up to (-1: not recorded). */
static long long read_the_living(size_t used)
{
    long long migrations = -1;
    if (perf_fd >= 0) {
        long long value;
        if (read(perf_fd, &value, sizeof value) == (ssize_t)sizeof value) migrations = value;
    }
    for (size_t i = 0; i < used; ++i) {
        struct counted_thread* slot = &slots[i];
        const int state = __atomic_load_n(&slot->state, __ATOMIC_ACQUIRE);
        if (state == SLOT_RUNNING) {
            slot->at_end = read_task_schedstat(slot);
            slot->ended_ns = now_ns();
            slot->migrations_at_exit = read_task_migrations(slot->tid);
            slot->ending = slot->at_end.read ? RUNNING_AT_EXIT : UNREAD_AT_EXIT;
            if (migrations >= 0) migrations = slot->migrations_at_exit < 0 ? -1 : migrations + slot->migrations_at_exit;
        } else if (state == SLOT_CLAIMED) {
            /* Created but not yet started: nothing to read. */
            slot->ending = UNREAD_AT_EXIT;
        }
    }
    return migrations;
}

void counters_report(int (*is_timed)(pthread_t))
{
    if (!counters_enabled()) return;
    const char* path = getenv("SUITE_COUNTERS_FILE");
    const size_t used = slots_claimed();
    const long long migrations = read_the_living(used);
    FILE* out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "{\"clock\": \"CLOCK_MONOTONIC\", \"threads\": [");
    const char* separator = "";
    for (size_t i = 0; i < used; ++i) {
        const struct counted_thread* slot = &slots[i];
        if (__atomic_load_n(&slot->state, __ATOMIC_ACQUIRE) == SLOT_NOT_STARTED) continue;
        fprintf(out, "%s\n {\"tid\": %d, \"created_ns\": %lld, \"ended_ns\": %lld, \"ending\": \"%s\", \"timed\": %s",
                separator, slot->tid, slot->created_ns, slot->ended_ns, ending_name(slot->ending),
                is_timed && is_timed(slot->id) ? "true" : "false");
        write_schedstat(out, "at_end", slot->at_end);
        if (slot->at_mark.read) write_schedstat(out, "at_mark", slot->at_mark);
        fputc('}', out);
        separator = ",";
    }
    fprintf(out, "\n], \"overflowed\": %lld", overflowed);
    if (mark.phases == 3) {
        fprintf(out, ", \"mark\": {\"start_ns\": %lld, \"end_ns\": %lld, \"tid\": %d", mark.start_ns, mark.end_ns,
                mark.tid);
        write_schedstat(out, "at_start", mark.at_start);
        write_schedstat(out, "at_end", mark.at_end);
        fputc('}', out);
    }
    if (migrations >= 0)
        fprintf(out, ", \"migrations\": %lld", migrations);
    else if (!migrations_asked)
        fprintf(out, ", \"migrations\": null, \"migrations_not_recorded\": \"not asked for "
                     "(SUITE_COUNTERS_MIGRATIONS=1): their counter lengthens the timed interval\"");
    else if (perf_fd < 0)
        fprintf(out, ", \"migrations\": null, \"migrations_not_recorded\": \"perf_event_open: %s\"",
                strerror(perf_errno));
    else
        fprintf(out, ", \"migrations\": null, \"migrations_not_recorded\": \"a live thread's sched unreadable\"");
    fprintf(out, "}\n");
    fclose(out);
}
