#include "utilization_monitor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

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

bool parse_measure(const char* text, measure& chosen)
{
    static const struct {
        const char* name;
        measure value;
    } names[] = {{"", measure::beyond_own_waiters},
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
    const double others = machine_runnable - own;
    return others + (own < processors ? own : processors);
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

// Reads a small /proc file into `text`; false when it cannot be read (for a
// task's file: a thread that ended since the listing).
bool read_small_file(const char* path, char (&text)[512])
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
    if (!read_small_file("/proc/loadavg", text) || !cpumon::parse_runnable_threads(text, runnable))
        return std::nullopt;
    return runnable;
}

struct own_threads {
    double runnable = 0.0;     // in state R: running, or woken and waiting for a processor
    double runnable_ns = 0.0;  // time running or waiting since the previous sample
};

// This process's threads, from /proc/self/task; empty when the folder cannot
// be read. With `previous` (each thread's run and wait time at the previous
// sample, replaced here by the present ones) it also sums the time each
// thread was runnable since then, at most `interval_ns` a thread (a thread
// not seen before counts from its start).
std::optional<own_threads> read_own_threads(std::unordered_map<std::string, double>* previous, double interval_ns)
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    own_threads found;
    std::unordered_map<std::string, double> present;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        char path[sizeof "/proc/self/task//schedstat" + sizeof entry->d_name];
        char text[512];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/stat", entry->d_name);
        char state = 0;
        if (read_small_file(path, text) && cpumon::parse_task_state(text, state) && state == 'R')
            found.runnable += 1.0;
        if (previous == nullptr) continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", entry->d_name);
        double total = 0.0;
        if (!read_small_file(path, text) || !cpumon::parse_schedstat(text, total)) continue;
        const auto before = previous->find(entry->d_name);
        const double since = before == previous->end() ? total : total - before->second;
        found.runnable_ns += std::clamp(since, 0.0, interval_ns);
        present.emplace(entry->d_name, total);
    }
    ::closedir(tasks);
    if (previous != nullptr) *previous = std::move(present);
    return found;
}

bool is_weight(double w)
{
    return w > 0.0 && w <= 1.0;
}

}  // namespace

struct UtilizationMonitor::sampler {
    cpumon::measure counted = cpumon::measure::beyond_own_waiters;
    std::chrono::milliseconds interval;
    double processors = 1.0;
    double rise_weight;
    double fall_weight;

    std::atomic<double> reading{0.0};
    // Touched by the running sampler only.
    bool sampled = false;
    std::unordered_map<std::string, double> run_time;  // per thread, at the last sample
    std::chrono::steady_clock::time_point last_sample;

    std::mutex mtx;
    std::condition_variable wake;
    bool stopping = false;

    // Held for the whole of start() and stop(), the join included, so that
    // two callers never both start a thread or both join it.
    std::mutex lifecycle;
    std::thread thread;

    void take_sample()
    {
        // This process's runnable threads are read just before and just
        // after the machine's count, and the larger taken: a pool of woken
        // waiters blocks again within microseconds, and a single read after
        // the machine's count would miss them and count them as other work.
        const bool own_counted = counted == cpumon::measure::beyond_own_waiters ||
                                 counted == cpumon::measure::own_run_time;
        const std::optional<own_threads> before =
            own_counted ? read_own_threads(nullptr, 0.0) : std::optional<own_threads>();
        std::optional<double> runnable = read_runnable_threads();
        const auto now = std::chrono::steady_clock::now();
        if (runnable && own_counted) {
            const bool averaged = counted == cpumon::measure::own_run_time;
            // The first sample of a run has no interval to average over: it
            // counts this process's runnable threads up to the processors.
            const bool have_interval = averaged && !run_time.empty();
            const double interval_ns =
                static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_sample).count());
            const std::optional<own_threads> after = read_own_threads(averaged ? &run_time : nullptr, interval_ns);
            if (before && after) {
                const double own = std::max(before->runnable, after->runnable);
                *runnable = have_interval
                                ? cpumon::runnable_with_own_run_time(*runnable, own, after->runnable_ns, interval_ns)
                                : cpumon::runnable_beyond_own_waiters(*runnable, own, processors);
            }
        }
        last_sample = now;
        const double current = reading.load(std::memory_order_relaxed);
        reading.store(cpumon::next_reading(current, runnable, !sampled, rise_weight, fall_weight),
                      std::memory_order_relaxed);
        if (runnable) sampled = true;
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mtx);
        while (!stopping) {
            lock.unlock();
            take_sample();
            lock.lock();
            wake.wait_for(lock, interval, [this] { return stopping; });
        }
    }
};

UtilizationMonitor::UtilizationMonitor(unsigned int interval_ms, double rise_weight, double fall_weight)
{
    if (interval_ms == 0) throw std::invalid_argument("UtilizationMonitor: the interval must be at least 1 ms");
    if (!is_weight(rise_weight) || !is_weight(fall_weight))
        throw std::invalid_argument("UtilizationMonitor: weights must lie in (0, 1]");
    cpumon::measure counted{};
    if (!cpumon::parse_measure(std::getenv("CPUMON_MEASURE"), counted))
        throw std::invalid_argument(
            "UtilizationMonitor: CPUMON_MEASURE must be beyond_own_waiters, machine, machine_spaced or own_run_time");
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
    sampler_->run_time.clear();  // the time stopped is no interval to average over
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
