#include "window_sort.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <string>

#include "../tests/support/limited_child.hpp"
#include "../tests/support/scheduler_harness.hpp"
#include "../tests/support/scripted_monitor.hpp"

namespace {

constexpr double nan_reading = std::numeric_limits<double>::quiet_NaN();

struct chunk_line {
    std::size_t worker, first, last, cwnd, in_flight;
    double reading;
};

std::vector<chunk_line> parse_chunk_lines(const std::vector<std::string>& lines)
{
    std::vector<chunk_line> parsed;
    for (const auto& line : lines) {
        chunk_line c{};
        char reading[64] = {};
        int consumed = 0;
        const int fields = std::sscanf(line.c_str(),
                                       "Thread %zu gets slice chunk [%zu, %zu] | cwnd=%zu | in_flight=%zu | "
                                       "ewma_raw=%63s%n",
                                       &c.worker, &c.first, &c.last, &c.cwnd, &c.in_flight, reading, &consumed);
        EXPECT_TRUE(fields == 6 && consumed == static_cast<int>(line.size())) << "malformed line: " << line;
        c.reading = std::strtod(reading, nullptr);
        parsed.push_back(c);
    }
    return parsed;
}

// Scheduler state as the driver leaves it before starting the workers.
void set_up(std::size_t slice_count, std::size_t workers, std::size_t processor_count,
            UtilizationMonitor* monitor, std::vector<unsigned char>& bytes, std::size_t width = 2)
{
    n = width;
    slices = slice_count;
    next_slice = 0;
    in_flight = 0;
    contention_window = 1;
    processors = processor_count;
    worker_threads = workers;
    total_time_ms.assign(workers, 0.0);
    total_slices_done.assign(workers, 0);
    util_monitor = monitor;
    bytes = random_bytes(slice_count * width * width, 11);
    tensor = bytes.data();
}

// The chunk lines of a run: in chunk order, without gaps, each within its
// window; the report's counts match them. Returns the lines.
std::vector<chunk_line> run_and_check(std::size_t workers)
{
    const auto before = std::vector<unsigned char>(tensor, tensor + slices * n * n);
    const auto lines = parse_chunk_lines(run_workers(sort_rows_dynamic_contention, workers));
    std::vector<unsigned long> lines_slices(workers, 0);
    std::size_t expected_first = 0;
    for (const auto& c : lines) {
        EXPECT_EQ(c.first, expected_first);
        EXPECT_EQ(c.last, std::min(c.first + CHUNK_SLICES, slices) - 1);
        EXPECT_GE(c.in_flight, 1u);
        EXPECT_LE(c.in_flight, c.cwnd);
        EXPECT_LT(c.worker, workers);
        if (c.worker < workers) lines_slices[c.worker] += c.last - c.first + 1;
        expected_first = c.last + 1;
    }
    EXPECT_EQ(expected_first, slices);
    EXPECT_EQ(lines.size(), (slices + CHUNK_SLICES - 1) / CHUNK_SLICES);
    if (!lines.empty()) {
        EXPECT_EQ(lines.front().cwnd, 1u);
        EXPECT_EQ(lines.front().in_flight, 1u);
    }
    EXPECT_EQ(total_slices_done, lines_slices);
    EXPECT_EQ(next_slice, slices);
    EXPECT_EQ(in_flight, 0u);
    EXPECT_GE(contention_window, 1u);
    expect_rows_sorted_from(before, tensor, n, slices);
    return lines;
}

class WindowSort : public ::testing::Test {
protected:
    void TearDown() override
    {
        util_monitor = nullptr;
        tensor = nullptr;
        script_readings({});
    }

    UtilizationMonitor monitor{1, 0.7, 0.8};
    std::vector<unsigned char> bytes;
};

}  // namespace

TEST_F(WindowSort, WindowRule)
{
    const double just_above_four = std::nextafter(4.0, 5.0);
    const struct {
        const char* name;
        bool monitored;
        double reading;
        std::size_t window, processor_count, workers, expected;
    } cases[] = {
        {"no monitor climbs", false, 0.0, 2, 4, 8, 3},
        {"no monitor stops at processors", false, 0.0, 4, 4, 8, 4},
        {"zero climbs", true, 0.0, 2, 4, 8, 3},
        {"zero stays at processors", true, 0.0, 4, 4, 8, 4},
        {"negative zero climbs", true, -0.0, 3, 4, 8, 4},
        {"negative zero stays at processors", true, -0.0, 4, 4, 8, 4},
        {"reading equal to processors climbs", true, 4.0, 4, 4, 8, 5},
        {"climb stops at worker threads", true, 2.0, 8, 4, 8, 8},
        {"just above processors halves 5 to 2", true, just_above_four, 5, 4, 8, 2},
        {"overload halves 3 to 1", true, 100.0, 3, 4, 8, 1},
        {"overload keeps 1", true, 100.0, 1, 4, 8, 1},
        {"negative climbs", true, -1.0, 2, 4, 8, 3},
        {"NaN climbs", true, nan_reading, 2, 4, 8, 3},
        {"NaN stops at worker threads", true, nan_reading, 8, 4, 8, 8},
        {"window above worker threads drops to them", true, 1.0, 10, 16, 4, 4},
    };
    for (const auto& c : cases) {
        script_readings({c.reading});
        util_monitor = c.monitored ? &monitor : nullptr;
        contention_window = c.window;
        processors = c.processor_count;
        worker_threads = c.workers;
        update_contention_window();
        EXPECT_EQ(contention_window, c.expected) << c.name;
    }
}

TEST_F(WindowSort, ChunksAreClaimedInOrderWithinTheWindow)
{
    const struct {
        std::size_t slices, workers, processors;
    } cases[] = {{1000, 4, 4}, {1050, 8, 2}, {99, 3, 4}, {7000, 16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slices << " slices, " << c.workers << " workers");
        script_readings({0.0, 1.0, 5.0, nan_reading, 2.0, 50.0, 0.0});
        set_up(c.slices, c.workers, c.processors, &monitor, bytes);
        run_and_check(c.workers);
    }
}

TEST_F(WindowSort, NoSlicesMeansNoLines)
{
    set_up(0, 4, 4, nullptr, bytes);
    EXPECT_TRUE(run_and_check(4).empty());
    EXPECT_EQ(total_slices_done, std::vector<unsigned long>(4, 0));
    EXPECT_EQ(total_time_ms, std::vector<double>(4, 0.0));
}

TEST_F(WindowSort, OneWorkerHasAtMostOneChunkInFlight)
{
    script_readings({1.0});
    set_up(2000, 1, 4, &monitor, bytes);
    const auto lines = run_and_check(1);
    for (const auto& c : lines) EXPECT_EQ(c.in_flight, 1u);
    EXPECT_EQ(lines.back().cwnd, 1u);  // worker_threads caps the window
}

TEST_F(WindowSort, ZeroReadingsClimbToProcessorsAndStay)
{
    for (UtilizationMonitor* m : {static_cast<UtilizationMonitor*>(nullptr), &monitor}) {
        script_readings({0.0});
        set_up(3000, 8, 3, m, bytes);
        const auto lines = run_and_check(8);
        for (const auto& c : lines) {
            EXPECT_LE(c.cwnd, 3u);
            EXPECT_EQ(c.reading, 0.0);
        }
        EXPECT_EQ(contention_window, 3u);
    }
}

TEST_F(WindowSort, OverloadHalvesTheWindowEachChunk)
{
    // Readings alternate between the claim's line and the window rule.
    script_readings({1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 9.0, 9.0});
    set_up(900, 1, 4, &monitor, bytes);
    worker_threads = 8;  // let the window grow past the lone worker
    const auto lines = run_and_check(1);
    std::vector<std::size_t> windows;
    for (const auto& c : lines) windows.push_back(c.cwnd);
    EXPECT_EQ(windows, (std::vector<std::size_t>{1, 2, 3, 4, 2, 1, 1, 1, 1}));
}

TEST_F(WindowSort, HundredsOfWorkersUnderChangingReadingsClaimEverySliceOnce)
{
    std::vector<double> readings;
    for (int i = 0; i < 400; ++i) readings.push_back(i % 7 == 0 ? 1e9 : i % 5 == 0 ? nan_reading : i % 3 == 0 ? 0.0 : 2.0);
    script_readings(readings);
    set_up(30000, 300, 4, &monitor, bytes);
    run_and_check(300);
}

TEST_F(WindowSort, StressRandomSizesAndReadings)
{
    run_stress_rounds([this](const stress_sizes& s, std::mt19937& gen) {
        const std::size_t processor_count = std::uniform_int_distribution<std::size_t>(1, 16)(gen);
        const double p = static_cast<double>(processor_count);
        const double kinds[] = {0.0, -0.0, nan_reading, -1.0, p / 2, p, std::nextafter(p, 1e300), 10 * p};
        std::vector<double> readings(200);
        for (auto& r : readings) r = kinds[std::uniform_int_distribution<int>(0, 7)(gen)];
        script_readings(readings);
        // Three times the slices, so that rounds have up to 90 chunks of 100.
        set_up(static_cast<std::size_t>(s.slices) * 3, static_cast<std::size_t>(s.workers), processor_count,
               &monitor, bytes, static_cast<std::size_t>(s.n));
        run_and_check(static_cast<std::size_t>(s.workers));
    });
}

TEST(WindowSortSizing, OverflowChecks)
{
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    const std::size_t two_32 = std::size_t(1) << 32;
    const struct {
        std::size_t n, slices;
        const char* failure;
        std::size_t bytes;
    } cases[] = {
        {10, 500000, nullptr, 50000000},
        {two_32, 1, "Overflow computing elements_per_slice\n", 0},
        {two_32 - 1, 2, "Overflow computing total tensor size\n", 0},
        {two_32 - 1, 1, nullptr, (two_32 - 1) * (two_32 - 1)},
        {1, max, nullptr, max},
        {std::size_t(1) << 16, two_32, "Overflow computing total tensor size\n", 0},
        {std::size_t(1) << 16, two_32 - 1, nullptr, (two_32 - 1) << 32},
        {0, max, nullptr, 0},
        {two_32, 0, "Overflow computing elements_per_slice\n", 0},
        {two_32 - 1, 0, nullptr, 0},
    };
    for (const auto& c : cases) {
        std::size_t bytes = 12345;
        const char* failure = check_tensor_size(c.n, c.slices, bytes);
        EXPECT_STREQ(failure, c.failure) << c.n << " x " << c.slices;
        if (!c.failure) {
            EXPECT_EQ(bytes, c.bytes) << c.n << " x " << c.slices;
        }
    }
    EXPECT_EQ(processors_from(0), 1u);
    EXPECT_EQ(processors_from(16), 16u);
}

TEST(WindowSortReport, StartUpLines)
{
    processors = 16;
    worker_threads = 31;
    contention_window = 1;
    stdout_capture capture;
    print_start_up_lines(50000000);
    EXPECT_EQ(capture.finish(),
              "Processors: 16\n"
              "Worker threads: 31\n"
              "Initial contention_window: 1\n"
              "Chunk size (slices): 100\n"
              "Tensor bytes: 50000000\n");
}

TEST(WindowSortReport, FinalReportWithAndWithoutTheMonitor)
{
    UtilizationMonitor monitor(1, 0.7, 0.8);
    const struct {
        UtilizationMonitor* monitor;
        const char* reading_line;
    } cases[] = {{&monitor, "final_ewma_utilization_raw = 17.8083\n"}, {nullptr, ""}};
    for (const auto& c : cases) {
        script_readings({17.80834});
        util_monitor = c.monitor;
        contention_window = 3;
        total_time_ms = {25.5, 0.0, 1e-7};
        total_slices_done = {13700, 0, 100};
        stdout_capture capture;
        print_final_report(1999);
        EXPECT_EQ(capture.finish(), std::string("\nPer-thread timing stats:\n"
                                                "Thread 0: slices = 13700, total_time = 25.5 ms, "
                                                "avg_per_slice = 0.00186131 ms\n"
                                                "Thread 1: slices = 0, total_time = 0 ms\n"
                                                "Thread 2: slices = 100, total_time = 1e-07 ms, "
                                                "avg_per_slice = 1e-09 ms\n"
                                                "\nFinal scheduler state:\n"
                                                "contention_window = 3\n") +
                                        c.reading_line + "\nTotal execution time: 1999 ms\n");
    }
    util_monitor = nullptr;
}

namespace {

std::size_t threads_in_process()
{
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// A joined thread can still be listed for a moment: the join returns once the
// kernel has cleared the thread's id word, which it does before it drops the
// thread from the task list. Waits for the list to come down to `expected`, up to a bound far
// above that moment, and returns the last count seen.
std::size_t threads_in_process_once_settled(std::size_t expected)
{
    std::size_t count = threads_in_process();
    for (int attempt = 0; attempt < 5000 && count != expected; ++attempt) {
        usleep(1000);
        count = threads_in_process();
    }
    return count;
}

struct probe_outcome {
    long count = -1;
    long threads_after = -1;
    std::string stderr_text;
};

// Runs the probe in a child whose address space allows `room` more bytes.
probe_outcome probe_in_child(std::size_t room)
{
    char path[] = "/tmp/probe_stderr_XXXXXX";
    const int err_fd = mkstemp(path);
    struct counts {
        long count, threads_after;
    } result{-1, -1};
    const bool delivered = run_in_limited_child(
        room, err_fd,
        [] {
            return counts{static_cast<long>(get_max_boost_threads_per_process()),
                          static_cast<long>(threads_in_process_once_settled(1))};
        },
        result);
    EXPECT_TRUE(delivered);

    std::ifstream err(path);
    std::stringstream text;
    text << err.rdbuf();
    close(err_fd);
    std::remove(path);
    return {result.count, result.threads_after, text.str()};
}

// Set in a process of this binary that runs one test alone.
constexpr char fresh_process_variable[] = "WINDOW_SORT_TEST_FRESH_PROCESS";

// Runs the current test alone in a new process of this binary (the same
// test, finding the variable above set, does its work there). Its exit
// status, or -1 when it could not run or did not exit. The variables that
// would make the new process write the report file or run a shard of the
// tests are left out.
int run_alone_in_fresh_process()
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    const std::string marker = std::string(fresh_process_variable) + "=1";
    std::vector<char*> environment;
    for (char** v = environ; *v != nullptr; ++v)
        if (std::strncmp(*v, "GTEST_OUTPUT=", 13) != 0 && std::strncmp(*v, "GTEST_SHARD_INDEX=", 18) != 0 &&
            std::strncmp(*v, "GTEST_TOTAL_SHARDS=", 19) != 0)
            environment.push_back(*v);
    environment.push_back(const_cast<char*>(marker.c_str()));
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>("window_sort_test"), const_cast<char*>(filter.c_str()), nullptr};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execve("/proc/self/exe", arguments, environment.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::size_t default_stack_bytes()
{
    pthread_attr_t attr;
    pthread_getattr_default_np(&attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace

// The count depends on the thread stacks that glibc keeps for reuse: a
// forked child inherits those that earlier tests of the process left, and
// fills them before it maps new ones. So the probe runs in a fresh process.
TEST(ThreadProbe, CountsTheThreadsTheAddressSpaceHolds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes map more address space than the limits here leave";
#endif
    if (std::getenv(fresh_process_variable) == nullptr) {
        EXPECT_EQ(run_alone_in_fresh_process(), 0) << "the probe's test failed in a fresh process (output above)";
        return;
    }
    const std::size_t stack = default_stack_bytes();
    const std::size_t guard = 1 << 16;
    const struct {
        std::size_t threads_room;
        long expected;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}};
    for (const auto& c : cases) {
        // Half a stack spare: not enough for one more thread.
        const probe_outcome outcome = probe_in_child(c.threads_room * (stack + guard) + stack / 2);
        EXPECT_EQ(outcome.count, c.expected) << c.threads_room << " threads of room";
        EXPECT_EQ(outcome.threads_after, 1) << "probe threads left running";
        EXPECT_EQ(outcome.stderr_text, "Thread probe stopped by unknown exception\n");
    }
}

namespace {

struct program_run {
    int status = -1;  // the exit status; -1 when it did not exit
    std::string out, err;
};

std::string file_text(const char* path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the program `name` of this test binary's folder (the build puts the
// programs beside their tests) with `setting` ("NAME=value") in place of the
// variable's value in this environment, and its address space limited to
// 4 GiB, so that a thread probe it runs stops at some 500 threads.
program_run run_program_beside_this_test(const char* name, const char* setting)
{
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return {};
    std::string program(self, static_cast<std::size_t>(length));
    program = program.substr(0, program.rfind('/') + 1) + name;
    char out_path[] = "/tmp/program_stdout_XXXXXX";
    char err_path[] = "/tmp/program_stderr_XXXXXX";
    const int out_fd = mkstemp(out_path);
    const int err_fd = mkstemp(err_path);
    const std::size_t name_length = std::strcspn(setting, "=") + 1;
    std::vector<char*> environment;
    for (char** v = environ; *v != nullptr; ++v)
        if (std::strncmp(*v, setting, name_length) != 0) environment.push_back(*v);
    environment.push_back(const_cast<char*>(setting));
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(name), nullptr};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        rlimit room{};
        getrlimit(RLIMIT_AS, &room);
        room.rlim_cur = std::min<rlim_t>(rlim_t(4) << 30, room.rlim_max);
        if (out_fd < 0 || err_fd < 0 || setrlimit(RLIMIT_AS, &room) != 0) _exit(126);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        execve(program.c_str(), arguments, environment.data());
        _exit(127);
    }
    program_run run;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = file_text(out_path);
    run.err = file_text(err_path);
    close(out_fd);
    close(err_fd);
    std::remove(out_path);
    std::remove(err_path);
    return run;
}

}  // namespace

// window_sort checks its monitor's settings where it starts: a measure that
// names none ends the run before the probe, with nothing on standard output,
// and one line that quotes the value.
TEST(WindowSortProgram, RefusesAnUnknownMeasureBeforeItsProbe)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes map more address space than the limit on the probe leaves";
#endif
    const program_run run = run_program_beside_this_test("window_sort", "CPUMON_MEASURE=loadavg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Failed to start the utilization monitor: UtilizationMonitor: CPUMON_MEASURE=\"loadavg\" names no "
              "measure: it must be competing, beyond_own_waiters, machine, machine_spaced or own_run_time\n");
}
