#include "utilization_monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cpumon {

bool parse_runnable_threads(const char* loadavg_text, double& runnable)
{
    const char* p = loadavg_text;
    for (int field = 0; field < 3; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return false;
        while (*p != ' ' && *p != '\0') ++p;
    }
    while (*p == ' ') ++p;
    char* end = nullptr;
    errno = 0;
    const unsigned long long count = std::strtoull(p, &end, 10);
    if (end == p || *end != '/' || errno != 0 || *p == '-') return false;
    runnable = static_cast<double>(count);
    return true;
}

bool parse_task_state(const char* stat_text, char& state)
{
    // "tid (name) S ...": the name may hold spaces and parentheses, so the
    // state follows the last ')'.
    const char* end = std::strrchr(stat_text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[2] == ' ') return false;
    state = end[2];
    return true;
}

bool parse_task_sched(const char* stat_text, task_sched& sched)
{
    // After the state come the fields from the parent's id (field 4) on;
    // the last processor is field 39 and the scheduling policy field 41.
    const char* end = std::strrchr(stat_text, ')');
    if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[2] == ' ') return false;
    task_sched read{end[2], -1, -1};
    const char* p = end + 3;
    for (int field = 4; field <= 41; ++field) {
        if (*p != ' ') return false;
        ++p;
        if (field == 39 || field == 41) {
            if (*p < '0' || *p > '9') return false;
            char* after = nullptr;
            errno = 0;
            const long value = std::strtol(p, &after, 10);
            if (errno != 0 || value > 1 << 30) return false;
            (field == 39 ? read.processor : read.policy) = static_cast<int>(value);
            p = after;
        } else {
            while (*p != ' ' && *p != '\0' && *p != '\n') ++p;
        }
    }
    if (*p != ' ' && *p != '\n' && *p != '\0') return false;
    sched = read;
    return true;
}

double runnable_competing(double others_competing, double own_runnable, double usable, double processors)
{
    if (usable < 1.0) usable = 1.0;
    // The sampler is one of `own_runnable` when it was read; it counts as
    // one again, after the scaling, for next_reading to leave out.
    const double besides_sampler = own_runnable >= 1.0 ? own_runnable - 1.0 : 0.0;
    const double counted = others_competing + (besides_sampler < usable ? besides_sampler : usable);
    return counted * processors / usable + 1.0;
}

bool parse_measure(const char* text, measure& chosen)
{
    static const struct {
        const char* name;
        measure value;
    } names[] = {{"", measure::competing},
                 {"competing", measure::competing},
                 {"beyond_own_waiters", measure::beyond_own_waiters},
                 {"machine", measure::machine},
                 {"machine_spaced", measure::machine_spaced},
                 {"own_run_time", measure::own_run_time}};
    if (text == nullptr) text = "";
    for (const auto& n : names) {
        if (std::strcmp(text, n.name) == 0) {
            chosen = n.value;
            return true;
        }
    }
    return false;
}

double runnable_beyond_own_waiters(double machine_runnable, double own_runnable, double processors)
{
    const double own = own_runnable < machine_runnable ? own_runnable : machine_runnable;
    if (own < 1.0) return machine_runnable;  // no own thread read, not even the sampler
    // The sampler is one of `own`: the cap holds the threads besides it, and
    // it counts as one again, as in the machine's count, for next_reading to
    // leave out.
    const double besides_sampler = own - 1.0;
    return machine_runnable - own + (besides_sampler < processors ? besides_sampler : processors) + 1.0;
}

double runnable_with_own_run_time(double machine_runnable, double own_runnable, double own_runnable_ns,
                                  double interval_ns)
{
    const double own = own_runnable < machine_runnable ? own_runnable : machine_runnable;
    const double averaged = interval_ns > 0 && own_runnable_ns > 0 ? own_runnable_ns / interval_ns : 0.0;
    // The sampler, runnable while it reads, is among the own threads left
    // out; it counts as one again, as in the machine's count, for
    // next_reading to leave out.
    return machine_runnable - own + averaged + (own >= 1.0 ? 1.0 : 0.0);
}

bool parse_schedstat(const char* schedstat_text, double& runnable_ns)
{
    const char* p = schedstat_text;
    double total = 0.0;
    for (int field = 0; field < 2; ++field) {
        while (*p == ' ') ++p;
        if (*p < '0' || *p > '9') return false;
        char* end = nullptr;
        errno = 0;
        const unsigned long long ns = std::strtoull(p, &end, 10);
        if (errno != 0 || (*end != ' ' && *end != '\n' && *end != '\0')) return false;
        total += static_cast<double>(ns);
        p = end;
    }
    runnable_ns = total;
    return true;
}

double smooth_reading(double current, double sample, double rise_weight, double fall_weight)
{
    const double weight = sample > current ? rise_weight : fall_weight;
    return current + weight * (sample - current);
}

double next_reading(double previous, std::optional<double> runnable, bool first_sample, double rise_weight,
                    double fall_weight)
{
    if (!runnable) return previous;
    const double sample = *runnable >= 1.0 ? *runnable - 1.0 : 0.0;
    return first_sample ? sample : smooth_reading(previous, sample, rise_weight, fall_weight);
}

}  // namespace cpumon

namespace {

// The samples of this process's monitors that failed: a count that could not
// be read, or memory for the thread list that could not be had.
std::atomic<unsigned long> failed_sample_count{0};

// Reads a small /proc file, `path` from the folder `dir` (AT_FDCWD: an
// absolute path), into `text`; false when it cannot be read (for a task's
// file: a thread that ended since the listing).
template <std::size_t size>
bool read_small_file(int dir, const char* path, char (&text)[size])
{
    const int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    return true;
}

std::optional<double> read_runnable_threads()
{
    char text[512];
    double runnable = 0.0;
    if (!read_small_file(AT_FDCWD, "/proc/loadavg", text) || !cpumon::parse_runnable_threads(text, runnable))
        return std::nullopt;
    return runnable;
}

bool is_number(const char* name)
{
    return name[0] >= '0' && name[0] <= '9';
}

// The thread count of a /proc/<pid>/stat text (field 20).
bool parse_thread_count(const char* stat_text, int& threads)
{
    const char* p = std::strrchr(stat_text, ')');
    if (p == nullptr) return false;
    ++p;
    for (int field = 3; field < 20; ++field) {
        if (*p != ' ') return false;
        ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    if (*p != ' ' || p[1] < '0' || p[1] > '9') return false;
    threads = std::atoi(p + 1);
    return true;
}

// Whether a thread competes for the processors of `mask`: runnable, queued on
// one of them, and not of the idle class, which gives way to every other.
bool competes(const cpumon::task_sched& sched, const cpu_set_t& mask)
{
    if (sched.state != 'R' || sched.policy == SCHED_IDLE) return false;
    return sched.processor < 0 || sched.processor >= CPU_SETSIZE || CPU_ISSET(sched.processor, &mask);
}

}  // namespace

namespace cpumon {

// The runnable threads of the processes under `proc` (the /proc folder)
// other than `self` that are queued on a processor of `mask` and are not of
// the SCHED_IDLE class; empty when `proc` cannot be read. A thread that ends
// while it is read is not counted, nor one whose stat text does not parse.
// Not exported: the monitor's own tests, built from its source, give it
// folders of their own.
__attribute__((visibility("hidden"))) std::optional<double> count_competing_threads(const char* proc, pid_t self,
                                                                                    const cpu_set_t& mask)
{
    DIR* processes = ::opendir(proc);
    if (processes == nullptr) return std::nullopt;
    double count = 0.0;
    char path[sizeof(dirent::d_name) + 8];
    // Long enough for any stat text: its 52 fields and a 64-byte name.
    char text[1536];
    while (const dirent* process = ::readdir(processes)) {
        if (!is_number(process->d_name)) continue;
        const long pid = std::strtol(process->d_name, nullptr, 10);
        if (pid == static_cast<long>(self)) continue;
        // A process of one thread: its own stat text is its thread's, and
        // one read does.
        std::snprintf(path, sizeof path, "%s/stat", process->d_name);
        task_sched sched{};
        int threads = 0;
        if (!read_small_file(::dirfd(processes), path, text)) continue;  // it ended since the listing
        if (parse_task_sched(text, sched) && parse_thread_count(text, threads) && threads == 1) {
            if (competes(sched, mask)) count += 1.0;
            continue;
        }
        std::snprintf(path, sizeof path, "%s/task", process->d_name);
        const int tasks_fd = ::openat(::dirfd(processes), path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (tasks_fd < 0) continue;  // it ended since the listing
        DIR* tasks = ::fdopendir(tasks_fd);
        if (tasks == nullptr) {
            ::close(tasks_fd);
            continue;
        }
        while (const dirent* task = ::readdir(tasks)) {
            if (!is_number(task->d_name)) continue;
            std::snprintf(path, sizeof path, "%s/stat", task->d_name);
            if (!read_small_file(::dirfd(tasks), path, text) || !parse_task_sched(text, sched)) continue;
            if (competes(sched, mask)) count += 1.0;
        }
        ::closedir(tasks);
    }
    ::closedir(processes);
    return count;
}

// The other processes' competing threads between two scans, from what the
// machine's count shows of them (`shown`: that count less this process's own
// runnable threads and less those the last scan found runnable but not
// competing): never more than the last scan found competing. The machine's
// count and this process's own are read apart, while woken waiters of its
// own come and go within microseconds, so that difference alone overstates
// the other work now and then by a few threads; with this process's own
// counted up to the usable processors, one such sample is overload. A fall
// shows at once; a rise waits for a scan, which reads every thread and
// cannot mistake its own for another's. Not exported, like
// count_competing_threads.
__attribute__((visibility("hidden"))) double others_between_scans(double shown, double competing)
{
    return std::max(0.0, std::min(shown, competing));
}

}  // namespace cpumon

namespace {

// The processors this process may run on (its first thread's affinity) and
// their number; all of them, as many as `processors`, when it cannot be read.
double usable_processors(cpu_set_t& mask, double processors)
{
    CPU_ZERO(&mask);
    if (::sched_getaffinity(::getpid(), sizeof mask, &mask) == 0) {
        const int usable = CPU_COUNT(&mask);
        if (usable > 0) return static_cast<double>(usable);
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &mask);
    return processors;
}

// The CPU clock of thread `tid` of this process, made as glibc's
// pthread_getcpuclockid makes it: the id's complement shifted left by three,
// with the per-thread flag (4) and the scheduler's clock (2).
clockid_t cpu_clock_of(pid_t tid)
{
    return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
}

// Each sample checks the CPU clocks of this share of the threads: every
// thread once in rotation_samples samples (200 ms at 10 ms apart).
constexpr std::uint64_t rotation_samples = 20;
// A thread that has not run for this many samples (a second at 10 ms apart)
// is no longer read at every sample.
constexpr std::uint64_t quiet_samples = 100;
// The threads are listed anew at least this often, as well as whenever their
// number changes or one of them is found ended.
constexpr std::uint64_t relist_samples = 100;
// The lists keep room for twice their threads and at least this many, so
// that threads starting and ending rarely make the sampler allocate.
constexpr std::size_t least_room = 64;

template <class Item>
void make_room(std::vector<Item>& items, std::size_t count)
{
    if (items.capacity() < count) items.reserve(std::max(least_room, 2 * count));
}

// The last_ran of a thread listed when the sampler started and not seen
// running since (samples count from 1).
constexpr std::uint64_t never_ran = 0;

struct own_thread {
    pid_t tid;
    bool watched;            // its state is read at every sample
    std::uint64_t last_ran;  // the last sample that found it running or runnable, or never_ran
    double cpu_ns;           // its CPU time at its last check; negative before the first
    double runnable_ns;      // its run and wait time at the last sample; negative: not read yet
};

// This process's threads, from /proc/self/task, kept so that a sample reads
// the states of the threads that may be runnable rather than of all of them:
// a state costs a file read of several microseconds, and a process may hold
// thousands of threads that sleep. A thread is watched (its state read at
// every sample) from its start, or once its CPU clock shows that it ran,
// until it has not run for quiet_samples samples; the threads there are when
// the sampler starts are watched for its first sample and then as they run.
// A thread that wakes after a longer sleep is watched within
// rotation_samples samples of running; until then it counts among the
// machine's runnable threads as another process's would.
class own_threads {
public:
    own_threads() = default;
    own_threads(const own_threads&) = delete;
    own_threads& operator=(const own_threads&) = delete;
    ~own_threads() { reset(0); }

    // Forgets every thread and closes the folder; `sampler` is the thread
    // that samples, which no count includes.
    void reset(pid_t sampler)
    {
        if (tasks_ != nullptr) ::closedir(tasks_);
        tasks_ = nullptr;
        sampler_ = sampler;
        listed_ = false;
        stale_ = true;
        check_all_ = false;
        listed_at_ = 0;
        next_check_ = 0;
        threads_ = {};
        spare_ = {};
        tids_ = {};
    }

    // Brings the list up to date at sample number `sample`: lists the
    // threads anew when their number changed, one ended, or relist_samples
    // passed, and checks a share of their CPU clocks. False when
    // /proc/self/task cannot be read; throws std::bad_alloc when the list
    // cannot grow, and keeps the list as it was.
    bool refresh(std::uint64_t sample)
    {
        if (tasks_ == nullptr && (tasks_ = ::opendir("/proc/self/task")) == nullptr) return false;
        struct stat folder {};
        if (::fstat(::dirfd(tasks_), &folder) != 0) return false;
        // The folder's link count is 2 plus one per thread: a start or an
        // end shows without listing.
        const std::size_t count = folder.st_nlink > 2 ? static_cast<std::size_t>(folder.st_nlink) - 2 : 0;
        if (stale_ || count != threads_.size() || sample - listed_at_ >= relist_samples) {
            const bool first = !listed_;
            if (!list(sample, count)) return false;
            if (first) {
                // The clocks' first values; the next sample checks them all
                // again, which tells the threads that run.
                check_clocks(threads_.size(), sample);
                check_all_ = true;
                return true;
            }
        }
        const std::size_t share = (threads_.size() + rotation_samples - 1) / rotation_samples;
        check_clocks(check_all_ ? threads_.size() : share, sample);
        check_all_ = false;
        return true;
    }

    // The watched threads in state R: running, or woken and waiting for a
    // processor.
    double runnable(std::uint64_t sample)
    {
        double count = 0.0;
        char text[512];
        for (own_thread& t : threads_) {
            if (!t.watched || t.tid == sampler_) continue;
            char state = 0;
            if (!read(t, "stat", text)) {
                stale_ = true;
                continue;
            }
            if (cpumon::parse_task_state(text, state) && state == 'R') {
                count += 1.0;
                t.last_ran = sample;
            }
        }
        return count;
    }

    // The time the watched threads ran or waited for a processor since the
    // previous call, at most `interval_ns` a thread: a thread started since
    // counts from its start, one watched anew from the next call on.
    double runnable_ns_since_last(double interval_ns)
    {
        double total = 0.0;
        char text[512];
        for (own_thread& t : threads_) {
            if (!t.watched || t.tid == sampler_) continue;
            double ns = 0.0;
            if (!read(t, "schedstat", text) || !cpumon::parse_schedstat(text, ns)) {
                t.runnable_ns = -1.0;
                continue;
            }
            if (t.runnable_ns >= 0.0) total += std::clamp(ns - t.runnable_ns, 0.0, interval_ns);
            t.runnable_ns = ns;
        }
        return total;
    }

private:
    bool list(std::uint64_t sample, std::size_t count)
    {
        tids_.clear();
        make_room(tids_, count);
        ::rewinddir(tasks_);
        errno = 0;
        while (const dirent* entry = ::readdir(tasks_)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            tids_.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        }
        if (errno != 0) return false;
        std::sort(tids_.begin(), tids_.end());
        spare_.clear();
        make_room(spare_, tids_.size());
        auto known = threads_.cbegin();
        for (const pid_t tid : tids_) {
            while (known != threads_.cend() && known->tid < tid) ++known;
            if (known != threads_.cend() && known->tid == tid)
                spare_.push_back(*known);
            else if (listed_)
                // Started since the last listing, it runs at once: watched,
                // its run time counted from its start.
                spare_.push_back(own_thread{tid, true, sample, -1.0, 0.0});
            else
                // At the first listing every thread is watched, so that the
                // first sample counts them all, until its clock's next check
                // (at the next sample) shows whether it runs.
                spare_.push_back(own_thread{tid, true, never_ran, -1.0, -1.0});
        }
        threads_.swap(spare_);
        listed_ = true;
        stale_ = false;
        listed_at_ = sample;
        return true;
    }

    // Checks the CPU clocks of the next `count` threads in turn: one whose
    // clock moved since its last check ran, and is watched.
    void check_clocks(std::size_t count, std::uint64_t sample)
    {
        const std::size_t n = threads_.size();
        for (std::size_t i = 0; i < count && n > 0; ++i) {
            next_check_ %= n;
            own_thread& t = threads_[next_check_++];
            if (t.tid == sampler_) continue;
            timespec cpu{};
            if (::clock_gettime(cpu_clock_of(t.tid), &cpu) != 0) {
                stale_ = true;  // it ended: the next sample lists anew
                continue;
            }
            const double ns = static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
            if (t.cpu_ns >= 0.0 && ns != t.cpu_ns) {
                if (!t.watched) t.runnable_ns = -1.0;
                t.watched = true;
                t.last_ran = sample;
            } else if (t.cpu_ns >= 0.0 && t.watched &&
                       (t.last_ran == never_ran || sample - t.last_ran >= quiet_samples)) {
                t.watched = false;
            }
            t.cpu_ns = ns;
        }
    }

    bool read(const own_thread& t, const char* file, char (&text)[512]) const
    {
        char path[32];
        std::snprintf(path, sizeof path, "%d/%s", static_cast<int>(t.tid), file);
        return read_small_file(::dirfd(tasks_), path, text);
    }

    DIR* tasks_ = nullptr;
    pid_t sampler_ = 0;
    bool listed_ = false;
    bool stale_ = true;      // a thread was found ended: list anew
    bool check_all_ = false;  // the sample after the first listing checks every clock
    std::uint64_t listed_at_ = 0;
    std::size_t next_check_ = 0;
    std::vector<own_thread> threads_;  // by thread id
    std::vector<own_thread> spare_;    // the list before the last listing, kept for its room
    std::vector<pid_t> tids_;
};

// The processor time of the calling thread, in ns; 0 when it cannot be read.
double thread_cpu_ns()
{
    timespec cpu{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) != 0) return 0.0;
    return static_cast<double>(cpu.tv_sec) * 1e9 + static_cast<double>(cpu.tv_nsec);
}

// The pause after a scan of the other processes' threads, in multiples of
// the processor time it took.
constexpr double pause_per_cost = 19.0;
// A rise of other work that the samples between scans keep showing for this
// many samples in a row is read at once, by a scan that waits out only
// early_pause_per_cost times the last scan's processor time: the samples
// between count no more than the last scan found, and at 19 times a scan of
// thousands of threads (tens of ms each) a rise would wait a second. The
// samples' own phantom rises (waiters counted between two reads) seldom last
// two samples; while they do, the scans take at most a fifth of a processor.
constexpr unsigned rise_samples = 2;
constexpr double early_pause_per_cost = 4.0;

// What the sampler keeps from one sample of this process's threads to the next.
struct own_sampling {
    own_threads threads;
    std::uint64_t samples = 0;  // of the present run
    bool interval_open = false;  // the last sample read the run times: own_run_time has an interval
    std::chrono::steady_clock::time_point last_sample;
    // competing: the last scan of the other processes' threads, and the
    // runnable threads it found that do not compete.
    bool scanned = false;
    std::chrono::steady_clock::time_point next_scan;   // the earliest time of the next scan
    std::chrono::steady_clock::time_point early_scan;  // ... of one for a rise shown since
    unsigned rises = 0;  // samples in a row since that showed more other work than it found
    double not_competing = 0.0;
    double competing = 0.0;  // the other processes' competing threads it found

    void reset(pid_t sampler)
    {
        threads.reset(sampler);
        samples = 0;
        interval_open = false;
        scanned = false;
        rises = 0;
        not_competing = 0.0;
        competing = 0.0;
    }
};

// One sample's count of runnable threads under `counted`, the sampler among
// them; empty when the count cannot be read.
std::optional<double> count_runnable(cpumon::measure counted, double processors, own_sampling& own)
{
    using cpumon::measure;
    if (counted == measure::machine || counted == measure::machine_spaced) return read_runnable_threads();
    const std::uint64_t sample = ++own.samples;
    if (!own.threads.refresh(sample)) return std::nullopt;
    if (counted == measure::competing) {
        cpu_set_t mask;
        const double usable = usable_processors(mask, processors);
        // Within the usable processors and the sampler, no thread can wait
        // for one of them, whoever's it is: nothing more need be read.
        const std::optional<double> machine = read_runnable_threads();
        if (!machine) return std::nullopt;
        if (*machine <= usable + 1.0) return cpumon::runnable_competing(*machine - 1.0, 1.0, usable, processors);
        const double before = own.threads.runnable(sample);
        const auto now = std::chrono::steady_clock::now();
        if (own.scanned && now < own.next_scan) {
            // Between scans, what the machine's count says of the other
            // processes, up to what the last scan found (others_between_scans).
            // As under beyond_own_waiters, the own threads are read just
            // before and just after the machine's count and the larger taken,
            // so that woken waiters blocking again between the reads are
            // counted as other work less often.
            const std::optional<double> again = read_runnable_threads();
            const double after = own.threads.runnable(sample);
            if (!again) return std::nullopt;
            const double own_runnable = std::max(before, after) + 1.0;
            const double shown = *again - own_runnable - own.not_competing;
            const double others = cpumon::others_between_scans(shown, own.competing);
            own.rises = shown > own.competing ? own.rises + 1 : 0;
            if (own.rises < rise_samples || now < own.early_scan)
                return cpumon::runnable_competing(others, own_runnable, usable, processors);
            // A rise shown rise_samples times in a row: scan now.
        }
        const std::optional<double> again = read_runnable_threads();
        const double scan_start_ns = thread_cpu_ns();
        const std::optional<double> others = cpumon::count_competing_threads("/proc", ::getpid(), mask);
        // At most about a twentieth of a processor for the scans, however
        // many threads the machine holds: the next waits out pause_per_cost
        // times the processor time this one took.
        const std::chrono::duration<double, std::nano> scan_cost(thread_cpu_ns() - scan_start_ns);
        own.next_scan =
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(scan_cost * pause_per_cost);
        own.early_scan =
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(scan_cost * early_pause_per_cost);
        own.rises = 0;
        const double after = own.threads.runnable(sample);
        if (!others || !again) return std::nullopt;
        const double own_runnable = std::max(before, after) + 1.0;
        own.scanned = true;
        own.not_competing = std::max(0.0, *again - own_runnable - *others);
        own.competing = *others;
        return cpumon::runnable_competing(*others, own_runnable, usable, processors);
    }
    if (counted == measure::beyond_own_waiters) {
        // Within the processors and the sampler, every runnable thread
        // counts, whoever's it is: this process's own need not be read.
        const std::optional<double> machine = read_runnable_threads();
        if (!machine || *machine <= processors + 1.0) return machine;
    }
    // This process's runnable threads are read just before and just after
    // the machine's count, and the larger taken: a pool of woken waiters
    // blocks again within microseconds, and a single read after the
    // machine's count would miss them and count them as other work.
    const double before = own.threads.runnable(sample);
    const std::optional<double> machine = read_runnable_threads();
    const auto now = std::chrono::steady_clock::now();
    const double after = own.threads.runnable(sample);
    if (!machine) return std::nullopt;
    const double own_runnable = std::max(before, after) + 1.0;  // and the sampler, runnable while it reads
    if (counted == measure::beyond_own_waiters)
        return cpumon::runnable_beyond_own_waiters(*machine, own_runnable, processors);
    const double interval_ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - own.last_sample).count());
    const double ran_ns = own.threads.runnable_ns_since_last(interval_ns);
    // The first sample of a run has no interval to average over: it counts
    // this process's runnable threads up to the processors.
    const bool have_interval = own.interval_open;
    own.interval_open = true;
    own.last_sample = now;
    return have_interval ? cpumon::runnable_with_own_run_time(*machine, own_runnable, ran_ns, interval_ns)
                         : cpumon::runnable_beyond_own_waiters(*machine, own_runnable, processors);
}

bool is_weight(double w)
{
    return w > 0.0 && w <= 1.0;
}

// The text of an environment variable's value for a one-line message: bytes
// other than printable ASCII as \xNN.
std::string printable(const char* text)
{
    std::string shown;
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7f) {
            shown += *p;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        }
    }
    return shown;
}

}  // namespace

namespace cpumon {

// The samples that failed in this process so far. Not exported: the
// monitor's own tests, built from its source, read it.
__attribute__((visibility("hidden"))) unsigned long failed_samples()
{
    return failed_sample_count.load(std::memory_order_relaxed);
}

}  // namespace cpumon

struct UtilizationMonitor::sampler {
    cpumon::measure counted = cpumon::measure::competing;
    std::chrono::milliseconds interval;
    double processors = 1.0;
    double rise_weight;
    double fall_weight;

    std::atomic<double> reading{0.0};
    // Touched by the running sampler only.
    bool sampled = false;
    own_sampling own;

    std::mutex mtx;
    std::condition_variable wake;
    bool stopping = false;

    // Held for the whole of start() and stop(), the join included, so that
    // two callers never both start a thread or both join it.
    std::mutex lifecycle;
    std::thread thread;

    // A sample that fails, for want of memory included, keeps the reading
    // and is counted; the next sample tries again. Out of line:
    // libcpumon.so.0 exports it.
    [[gnu::noinline]] void take_sample()
    {
        std::optional<double> runnable;
        try {
            runnable = count_runnable(counted, processors, own);
        } catch (const std::exception&) {
            runnable.reset();
        }
        if (!runnable) failed_sample_count.fetch_add(1, std::memory_order_relaxed);
        const double current = reading.load(std::memory_order_relaxed);
        reading.store(cpumon::next_reading(current, runnable, !sampled, rise_weight, fall_weight),
                      std::memory_order_relaxed);
        if (runnable) sampled = true;
    }

    void run()
    {
        // A new run: the time stopped is no interval to average over.
        own.reset(static_cast<pid_t>(::gettid()));
        std::unique_lock<std::mutex> lock(mtx);
        while (!stopping) {
            lock.unlock();
            take_sample();
            lock.lock();
            wake.wait_for(lock, interval, [this] { return stopping; });
        }
        own.reset(0);  // frees the list and closes the folder while stopped
    }
};

UtilizationMonitor::UtilizationMonitor(unsigned int interval_ms, double rise_weight, double fall_weight)
{
    if (interval_ms == 0) throw std::invalid_argument("UtilizationMonitor: the interval must be at least 1 ms");
    if (!is_weight(rise_weight) || !is_weight(fall_weight))
        throw std::invalid_argument("UtilizationMonitor: weights must lie in (0, 1]");
    const char* chosen = std::getenv("CPUMON_MEASURE");
    cpumon::measure counted{};
    if (!cpumon::parse_measure(chosen, counted))
        throw std::invalid_argument("UtilizationMonitor: CPUMON_MEASURE=\"" + printable(chosen) +
                                    "\" names no measure: it must be competing, beyond_own_waiters, machine, "
                                    "machine_spaced or own_run_time");
    sampler_ = std::make_unique<sampler>();
    sampler_->counted = counted;
    const unsigned int shortest = counted == cpumon::measure::machine ? 1 : cpumon::min_interval_ms;
    sampler_->interval = std::chrono::milliseconds(interval_ms < shortest ? shortest : interval_ms);
    sampler_->processors = static_cast<double>(std::max(1u, std::thread::hardware_concurrency()));
    sampler_->rise_weight = rise_weight;
    sampler_->fall_weight = fall_weight;
}

UtilizationMonitor::~UtilizationMonitor()
{
    stop();
}

void UtilizationMonitor::start()
{
    std::lock_guard<std::mutex> one_at_a_time(sampler_->lifecycle);
    if (sampler_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(sampler_->mtx);
        sampler_->stopping = false;
    }
    sampler_->thread = std::thread([s = sampler_.get()] { s->run(); });
}

void UtilizationMonitor::stop()
{
    std::lock_guard<std::mutex> one_at_a_time(sampler_->lifecycle);
    if (!sampler_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(sampler_->mtx);
        sampler_->stopping = true;
    }
    sampler_->wake.notify_all();
    sampler_->thread.join();
}

double UtilizationMonitor::getEwmaRawUtilization() const
{
    return sampler_->reading.load(std::memory_order_relaxed);
}
