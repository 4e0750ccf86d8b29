#include "utilization_monitor.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

TEST(SmoothReading, WeighsRisingAndFallingSamplesApart)
{
    const struct {
        double current, sample, expected;
    } cases[] = {{0.0, 10.0, 7.0}, {10.0, 0.0, 2.0}, {5.0, 5.0, 5.0}, {2.0, 4.0, 3.4}, {4.0, 2.0, 2.4}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cpumon::smooth_reading(c.current, c.sample, 0.7, 0.8), c.expected)
            << c.current << " <- " << c.sample;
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
// interval would hang the test until its timeout.
TEST(UtilizationMonitor, StopsWithoutWaitingOutTheInterval)
{
    UtilizationMonitor monitor(3600 * 1000, 0.7, 0.8);
    monitor.start();
    monitor.start();
    monitor.stop();
    monitor.stop();
    monitor.start();

    UtilizationMonitor destroyed_running(3600 * 1000, 0.7, 0.8);
    destroyed_running.start();
}
