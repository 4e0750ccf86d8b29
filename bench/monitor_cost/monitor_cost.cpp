// What the utilization monitor's sampler costs this process beside blocked
// threads: for each measure and each thread count, the process's CPU time
// (getrusage) over a few seconds of sampling, in percent of one core. The
// process holds the given number of threads while it samples: the main
// thread, the sampler and blocked ones.
//
// Usage: monitor_cost [--seconds S] [--threads N,N,...] [--measures M,M,...] [--others K]
//                     [--napping MS]
//   --others K: K threads of another process spin beside it at the idle
//   scheduling class, runnable but yielding to any other work, so that the
//   machine's runnable count stays above the processors and the own-thread
//   count is taken at every sample.
//   --napping MS: the threads wake every MS milliseconds rather than block
//   for good, so that all of them ran lately (with --others the sampler then
//   reads all of their states).
// By default 3 s a figure, at 34, 500 and 2,000 threads, for each measure.
// Each figure's line gives /proc/loadavg as it was when the figure began.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utilization_monitor.hpp"

namespace {

struct options {
    double seconds = 3.0;
    std::vector<std::size_t> threads{34, 500, 2000};
    std::vector<std::string> measures{"competing", "beyond_own_waiters", "own_run_time", "machine_spaced", "machine"};
    unsigned others = 0;
    unsigned napping_ms = 0;
};

std::vector<std::string> split(const std::string& list)
{
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

bool parse(int argc, char** argv, options& o)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seconds") {
            o.seconds = std::strtod(value.c_str(), nullptr);
        } else if (flag == "--threads") {
            o.threads.clear();
            for (const auto& n : split(value)) o.threads.push_back(std::strtoul(n.c_str(), nullptr, 10));
        } else if (flag == "--measures") {
            o.measures = split(value);
        } else if (flag == "--others") {
            o.others = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (flag == "--napping") {
            o.napping_ms = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.seconds > 0 && !o.threads.empty() && !o.measures.empty();
}

// Threads that wait until released, on small stacks: 2,000 of them take
// 128 MiB of address space rather than 16 GiB. With a nap they wake every
// nap until then.
class blocked_threads {
public:
    explicit blocked_threads(unsigned napping_ms) : nap_ms_(napping_ms) {}

    ~blocked_threads()
    {
        pthread_mutex_lock(&mtx_);
        released_ = true;
        pthread_cond_broadcast(&cv_);
        pthread_mutex_unlock(&mtx_);
        for (pthread_t t : threads_) pthread_join(t, nullptr);
    }

    bool grow_to(std::size_t count)
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 64 << 10);
        bool started = true;
        while (threads_.size() < count && started) {
            pthread_t t;
            started = pthread_create(&t, &attr, wait_for_release, this) == 0;
            if (started) threads_.push_back(t);
        }
        pthread_attr_destroy(&attr);
        return started;
    }

private:
    static void* wait_for_release(void* self)
    {
        auto* group = static_cast<blocked_threads*>(self);
        pthread_mutex_lock(&group->mtx_);
        while (!group->released_) {
            if (group->nap_ms_ == 0) {
                pthread_cond_wait(&group->cv_, &group->mtx_);
                continue;
            }
            timespec wake{};
            clock_gettime(CLOCK_REALTIME, &wake);
            wake.tv_nsec += static_cast<long>(group->nap_ms_ % 1000) * 1000000;
            wake.tv_sec += group->nap_ms_ / 1000 + wake.tv_nsec / 1000000000;
            wake.tv_nsec %= 1000000000;
            pthread_cond_timedwait(&group->cv_, &group->mtx_, &wake);
        }
        pthread_mutex_unlock(&group->mtx_);
        return nullptr;
    }

    const unsigned nap_ms_;
    pthread_mutex_t mtx_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv_ = PTHREAD_COND_INITIALIZER;
    bool released_ = false;
    std::vector<pthread_t> threads_;
};

// A child process of `count` spinning threads at the idle scheduling class;
// it ends with this process (killed here, or by the parent-death signal).
pid_t start_idle_spinners(unsigned count)
{
    const pid_t child = fork();
    if (child != 0) return child;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const sched_param none{};
    sched_setscheduler(0, SCHED_IDLE, &none);
    for (unsigned i = 1; i < count; ++i)
        std::thread([] {
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }).detach();
    for (volatile unsigned long n = 0;; n = n + 1) {
    }
}

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string loadavg()
{
    std::ifstream in("/proc/loadavg");
    std::string text;
    std::getline(in, text);
    return text;
}

// The process's CPU share while the monitor samples for `seconds`, in percent
// of one core. The monitor is window_sort's: 1 ms asked, weights 0.7 and 0.8.
double cpu_share(const std::string& measure, double seconds)
{
    setenv("CPUMON_MEASURE", measure.c_str(), 1);
    UtilizationMonitor monitor(1, 0.7, 0.8);
    monitor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // past the start and first listing
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    monitor.stop();
    return 100.0 * cpu / wall;
}

}  // namespace

int main(int argc, char** argv)
{
    options o;
    if (!parse(argc, argv, o)) {
        std::cerr << "usage: monitor_cost [--seconds S] [--threads N,N,...] [--measures M,M,...] [--others K] "
                     "[--napping MS]\n";
        return 2;
    }
    const pid_t spinners = o.others ? start_idle_spinners(o.others) : 0;
    std::printf("%u processors, %u idle-class threads of another process beside, threads %s\n",
                std::thread::hardware_concurrency(), o.others,
                o.napping_ms ? ("waking every " + std::to_string(o.napping_ms) + " ms").c_str() : "blocked");
    int status = 0;
    {
        blocked_threads blocked(o.napping_ms);
        for (const std::size_t total : o.threads) {
            // Besides the main thread and the sampler.
            if (!blocked.grow_to(total > 2 ? total - 2 : 0)) {
                std::cerr << "monitor_cost: could not start " << total << " threads\n";
                status = 1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const auto& measure : o.measures) {
                const std::string load = loadavg();
                double share = 0.0;
                try {
                    share = cpu_share(measure, o.seconds);
                } catch (const std::exception& e) {
                    std::cerr << "monitor_cost: " << e.what() << "\n";
                    status = 1;
                    break;
                }
                std::printf("%-18s %5zu threads: %6.2f%% of a core  (loadavg %s)\n", measure.c_str(), total, share,
                            load.c_str());
                std::fflush(stdout);
            }
        }
    }
    if (spinners > 0) {
        kill(spinners, SIGKILL);
        waitpid(spinners, nullptr, 0);
    }
    return status;
}
