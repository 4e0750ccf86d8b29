#include "utilization_monitor.hpp"

#include <atomic>
#include <chrono>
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

TEST(UtilizationMonitor, RejectsValuesOutsideTheirRanges)
{
    EXPECT_THROW(UtilizationMonitor(0, 0.7, 0.8), std::invalid_argument);
    EXPECT_THROW(UtilizationMonitor(1, 0.0, 0.8), std::invalid_argument);
    EXPECT_THROW(UtilizationMonitor(1, 0.7, 1.5), std::invalid_argument);
    EXPECT_NO_THROW(UtilizationMonitor(1, 1.0, 1.0));
}

// Twice as many spinning threads as processors: the reading must climb above
// the processor count. Waits for it, with a generous bound, rather than timing.
TEST(UtilizationMonitor, ReadingRisesAboveTheProcessorsUnderOverload)
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    UtilizationMonitor monitor(1, 0.7, 0.8);
    EXPECT_EQ(monitor.getEwmaRawUtilization(), 0.0);
    monitor.start();

    std::atomic<bool> spinning{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < 2 * processors; ++i)
        load.emplace_back([&spinning] {
            while (spinning.load(std::memory_order_relaxed)) {
            }
        });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    double highest = 0.0;
    while (highest <= processors && std::chrono::steady_clock::now() < give_up) {
        highest = std::max(highest, monitor.getEwmaRawUtilization());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    spinning = false;
    for (auto& t : load) t.join();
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
