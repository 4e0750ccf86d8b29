#include "utilization_monitor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs `work` on a thread of its own and waits up to `bound` for it, so that a
// hang fails the test with a message rather than at CTest's timeout. Work that
// overruns is left running (detached); it must own everything it touches.
template <class Work>
bool finishes_within(std::chrono::seconds bound, Work work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work] {
        work();
        done->set_value();
    }).detach();
    return finished.wait_for(bound) == std::future_status::ready;
}

constexpr auto hang_bound = std::chrono::seconds(30);

}  // namespace

TEST(SmoothReading, WeighsRisingAndFallingSamplesApart)
{
    const struct {
        double current, sample, expected;
    } cases[] = {{0.0, 10.0, 7.0}, {10.0, 0.0, 2.0}, {5.0, 5.0, 5.0}, {2.0, 4.0, 3.4}, {4.0, 2.0, 2.4}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpumon::smooth_reading(c.current, c.sample, 0.7, 0.8), c.expected)
            << c.current << " <- " << c.sample;
}

// Weights 0.7 up, 0.8 down. The raw count includes the sampler itself.
TEST(NextReading, LeavesTheSamplerOutTakesTheFirstSampleAsItIsAndKeepsUnreadableOnes)
{
    const std::optional<double> unreadable;
    const struct {
        double previous;
        std::optional<double> runnable;
        bool first_sample;
        double expected;
        const char* what;
    } cases[] = {
        {0.0, 5.0, true, 4.0, "first sample: the count less the sampler, not smoothed"},
        {9.0, 3.0, true, 2.0, "first sample replaces whatever stood before"},
        {0.0, 1.0, true, 0.0, "only the sampler runnable"},
        {0.0, 0.0, true, 0.0, "a count of 0 gives 0, not -1"},
        {2.0, 5.0, false, 3.4, "rising: 2 + 0.7 * (4 - 2)"},
        {4.0, 3.0, false, 2.4, "falling: 4 + 0.8 * (2 - 4)"},
        {4.0, 5.0, false, 4.0, "a sample equal to the reading keeps it"},
        {3.5, unreadable, false, 3.5, "unreadable later sample keeps the reading"},
        {0.0, unreadable, true, 0.0, "unreadable first sample keeps the reading"},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpumon::next_reading(c.previous, c.runnable, c.first_sample, 0.7, 0.8), c.expected)
            << c.what;
}

TEST(ParseRunnableThreads, ReadsTheFourthFieldOfLoadavg)
{
    const struct {
        const char* text;
        bool parses;
        double runnable;
    } cases[] = {
        {"0.50 0.40 0.30 3/456 789\n", true, 3},
        {"12.00 8.10 4.00 41/2000 31337", true, 41},
        {"", false, -1},
        {"0.50 0.40 0.30", false, -1},
        {"0.50 0.40 0.30 x/456 789", false, -1},
        {"0.50 0.40 0.30 3 789", false, -1},
        {"0.50 0.40 0.30 -3/456 789", false, -1},
    };
    for (const auto& c : cases) {
        double runnable = -1;
        EXPECT_EQ(cpumon::parse_runnable_threads(c.text, runnable), c.parses) << c.text;
        EXPECT_EQ(runnable, c.runnable) << c.text;
    }
}

TEST(ParseTaskState, ReadsTheLetterAfterTheLastParenthesis)
{
    const struct {
        const char* text;
        bool parses;
        char state;
    } cases[] = {
        {"4242 (window_sort) R 1 4242 4242 0 -1", true, 'R'},
        {"17 (a (b) c) S 1 17", true, 'S'},
        {"9 (name) ", false, '?'},
        {"9 name R 1", false, '?'},
        {"", false, '?'},
    };
    for (const auto& c : cases) {
        char state = '?';
        EXPECT_EQ(cpumon::parse_task_state(c.text, state), c.parses) << c.text;
        EXPECT_EQ(state, c.state) << c.text;
    }
}

// On 15 processors: a pool of 47 woken waiters on an idle machine reads
// below the processors (the monitor then leaves out its own sampler), while
// the same pool beside 30 threads of other processes reads above them.
TEST(RunnableBeyondOwnWaiters, CountsOthersAndOwnThreadsUpToTheProcessors)
{
    const struct {
        double machine, own, processors, counted;
    } cases[] = {
        {48, 47, 15, 16},   // the pool beside one thread of another process
        {47, 47, 15, 15},   // woken waiters alone: the processors, no more
        {77, 47, 15, 45},   // beside 30 threads of other processes
        {20, 4, 15, 20},    // fewer own than processors: all of them count
        {3, 5, 15, 3},      // own read above the machine's count (read at another moment)
        {0, 0, 15, 0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpumon::runnable_beyond_own_waiters(c.machine, c.own, c.processors), c.counted)
            << c.machine << " " << c.own << " " << c.processors;
    const double processors = 15;
    EXPECT_LT(cpumon::next_reading(0, cpumon::runnable_beyond_own_waiters(47, 47, processors), true, 0.7, 0.8),
              processors);
    EXPECT_GT(cpumon::next_reading(0, cpumon::runnable_beyond_own_waiters(77, 47, processors), true, 0.7, 0.8),
              processors);
}

TEST(ParseSchedstat, AddsTheRunAndWaitTimes)
{
    const struct {
        const char* text;
        bool parses;
        double runnable_ns;
    } cases[] = {
        {"691365 159008 2\n", true, 850373}, {"5 0 1", true, 5}, {"0 0 0\n", true, 0},
        {"", false, -1},                      {"12", false, -1},  {"12 x 3", false, -1},
        {"-5 3 1", false, -1},                {"1.5 2 3", false, -1},
        {"99999999999999999999999 1 1", false, -1},
    };
    for (const auto& c : cases) {
        double runnable_ns = -1;
        EXPECT_EQ(cpumon::parse_schedstat(c.text, runnable_ns), c.parses) << c.text;
        EXPECT_DOUBLE_EQ(runnable_ns, c.runnable_ns) << c.text;
    }
}

// Over a 10 ms interval on 15 processors. A finished chunk has just woken
// the pool: the machine counts 48 runnable, 47 of them this process's
// (46 waiters and the sampler). Its four workers ran the whole interval and
// the waiters were runnable for 2 ms in all: the process counts as 4.2, and
// the reading stays below the processors. The same moment beside 30 busy
// threads of other processes reads above them.
TEST(RunnableWithOwnRunTime, CountsOwnThreadsForTheTimeTheyWereRunnable)
{
    const double interval = 10e6, processors = 15;
    const struct {
        double machine, own, own_ns, counted;
        const char* what;
    } cases[] = {
        {48, 47, 42e6, 1 + 4.2 + 1, "woken pool, four workers busy, one thread of another process"},
        {78, 47, 42e6, 31 + 4.2 + 1, "the same beside 30 threads of other processes"},
        {16, 16, 150e6, 15 + 1, "fifteen workers busy the whole interval"},
        {3, 5, 0, 0 + 0 + 1, "own read above the machine's count (read at another moment)"},
        {0, 0, 0, 0, "nothing runnable, not even the sampler"},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpumon::runnable_with_own_run_time(c.machine, c.own, c.own_ns, interval), c.counted)
            << c.what;
    EXPECT_LT(cpumon::next_reading(0, cpumon::runnable_with_own_run_time(48, 47, 42e6, interval), true, 0.7, 0.8),
              processors);
    EXPECT_GT(cpumon::next_reading(0, cpumon::runnable_with_own_run_time(78, 47, 42e6, interval), true, 0.7, 0.8),
              processors);
}

TEST(ParseMeasure, NamesTheMeasuresAndNothingElse)
{
    using cpumon::measure;
    const struct {
        const char* text;
        bool parses;
        measure chosen;
    } cases[] = {
        {nullptr, true, measure::beyond_own_waiters},       {"", true, measure::beyond_own_waiters},
        {"beyond_own_waiters", true, measure::beyond_own_waiters}, {"machine", true, measure::machine},
        {"machine_spaced", true, measure::machine_spaced},  {"Machine", false, measure::machine_spaced},
        {"machine ", false, measure::machine_spaced},       {"own", false, measure::machine_spaced},
        {"own_run_time", true, measure::own_run_time},
    };
    for (const auto& c : cases) {
        measure chosen = measure::machine_spaced;
        EXPECT_EQ(cpumon::parse_measure(c.text, chosen), c.parses) << (c.text ? c.text : "(unset)");
        EXPECT_EQ(chosen, c.chosen) << (c.text ? c.text : "(unset)");
    }
}

TEST(UtilizationMonitor, RefusesAMeasureItDoesNotKnow)
{
    ASSERT_EQ(::setenv("CPUMON_MEASURE", "loadavg", 1), 0);
    EXPECT_THROW(UtilizationMonitor(1, 0.7, 0.8), std::invalid_argument);
    ASSERT_EQ(::setenv("CPUMON_MEASURE", "machine", 1), 0);
    EXPECT_NO_THROW(UtilizationMonitor(1, 0.7, 0.8));
    ASSERT_EQ(::unsetenv("CPUMON_MEASURE"), 0);
}

TEST(UtilizationMonitor, RejectsValuesOutsideTheirRanges)
{
    EXPECT_THROW(UtilizationMonitor(0, 0.7, 0.8), std::invalid_argument);
    EXPECT_THROW(UtilizationMonitor(1, 0.0, 0.8), std::invalid_argument);
    EXPECT_THROW(UtilizationMonitor(1, 0.7, 1.5), std::invalid_argument);
    EXPECT_NO_THROW(UtilizationMonitor(1, 1.0, 1.0));
}

// Twice as many spinning processes as processors, other work than this
// process's own: the reading must climb above the processor count. Waits for
// it, with a generous bound, rather than timing.
TEST(UtilizationMonitor, ReadingRisesAboveTheProcessorsUnderOverload)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    UtilizationMonitor monitor(1, 0.7, 0.8);
    EXPECT_EQ(monitor.getEwmaRawUtilization(), 0.0);
    monitor.start();

    std::vector<pid_t> load;
    for (unsigned i = 0; i < 2 * processors; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Spins until killed, touching nothing of the parent's.
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }
        load.push_back(child);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double highest = 0.0;
    while (highest <= processors && std::chrono::steady_clock::now() < give_up) {
        highest = std::max(highest, monitor.getEwmaRawUtilization());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const pid_t child : load) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_GT(highest, processors);

    monitor.stop();
    const double after_stop = monitor.getEwmaRawUtilization();
    EXPECT_GT(after_stop, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(monitor.getEwmaRawUtilization(), after_stop);
}

// An hour between samples: a stop() or destructor that waited out the
// interval would not finish within the bound.
TEST(UtilizationMonitor, StopsWithoutWaitingOutTheInterval)
{
    EXPECT_TRUE(finishes_within(hang_bound, [] {
        UtilizationMonitor monitor(3600 * 1000, 0.7, 0.8);
        monitor.start();
        monitor.start();
        monitor.stop();
        monitor.stop();
        monitor.start();

        UtilizationMonitor destroyed_running(3600 * 1000, 0.7, 0.8);
        destroyed_running.start();
    })) << "stop() or the destructor waited for the next sample";
}

// Callers that start and stop one monitor at once, released together, each
// alternating from its own phase. Unguarded, two racing start() calls would
// assign to a joinable std::thread (terminate), and two racing stop() calls
// would join one thread twice (hang or error).
TEST(UtilizationMonitor, StartsAndStopsFromManyThreadsAtOnce)
{
    EXPECT_TRUE(finishes_within(hang_bound, [] {
        constexpr int callers = 8;
        constexpr int rounds = 200;
        UtilizationMonitor monitor(1, 0.7, 0.8);
        std::atomic<int> waiting{callers};
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t)
            threads.emplace_back([&waiting, &monitor, t] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                for (int round = 0; round < rounds; ++round) {
                    if ((round + t) % 2 == 0)
                        monitor.start();
                    else
                        monitor.stop();
                    monitor.getEwmaRawUtilization();
                }
            });
        for (auto& thread : threads) thread.join();
        monitor.start();
        monitor.stop();
    })) << "concurrent start() and stop() did not finish";
}
