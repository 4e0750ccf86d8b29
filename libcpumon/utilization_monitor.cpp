#include "utilization_monitor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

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

double smooth_reading(double current, double sample, double rise_weight, double fall_weight)
{
    const double weight = sample > current ? rise_weight : fall_weight;
    return current + weight * (sample - current);
}

}  // namespace cpumon

namespace {

bool read_runnable_threads(double& runnable)
{
    const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[256];
    const ssize_t length = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    return cpumon::parse_runnable_threads(text, runnable);
}

bool is_weight(double w)
{
    return w > 0.0 && w <= 1.0;
}

}  // namespace

struct UtilizationMonitor::sampler {
    std::chrono::milliseconds interval;
    double rise_weight;
    double fall_weight;

    std::atomic<double> reading{0.0};
    bool sampled = false;  // touched by the sampler thread only

    std::mutex mtx;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;

    void take_sample()
    {
        double runnable = 0.0;
        if (!read_runnable_threads(runnable)) return;
        // The sampler is itself running while it reads.
        const double sample = runnable >= 1.0 ? runnable - 1.0 : 0.0;
        const double current = reading.load(std::memory_order_relaxed);
        reading.store(sampled ? cpumon::smooth_reading(current, sample, rise_weight, fall_weight) : sample,
                      std::memory_order_relaxed);
        sampled = true;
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
    sampler_ = std::make_unique<sampler>();
    sampler_->interval = std::chrono::milliseconds(interval_ms);
    sampler_->rise_weight = rise_weight;
    sampler_->fall_weight = fall_weight;
}

UtilizationMonitor::~UtilizationMonitor()
{
    stop();
}

void UtilizationMonitor::start()
{
    if (sampler_->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(sampler_->mtx);
        sampler_->stopping = false;
    }
    sampler_->thread = std::thread([s = sampler_.get()] { s->run(); });
}

void UtilizationMonitor::stop()
{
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
