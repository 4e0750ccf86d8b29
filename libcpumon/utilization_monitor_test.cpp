#include "utilization_monitor.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cpumon {

// The samples that failed in this process so far (utilization_monitor.cpp).
// libcpumon does not export it: this test is built from the monitor's source.
unsigned long failed_samples();

// The competing threads of the processes under a /proc folder other than
// `self` (utilization_monitor.cpp; not exported either).
std::optional<double> count_competing_threads(const char* proc, pid_t self, const cpu_set_t& mask);

// The other processes' competing threads between two scans, from what the
// machine's count shows of them (not exported).
double others_between_scans(double shown, double competing);

}  // namespace cpumon

namespace {

// While set, every allocation of a thread other than the tests' own fails:
// the sampler's, as when memory runs out.
std::atomic<bool> refusing_other_threads{false};
const pthread_t test_thread = pthread_self();

}  // namespace

void* operator new(std::size_t size)
{
    if (refusing_other_threads.load(std::memory_order_relaxed) && !pthread_equal(pthread_self(), test_thread))
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

// The blocks come from malloc above: GCC, which takes operator new for the
// standard one, would warn of a mismatch where the delete it inlines frees one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept
{
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop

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

// Spins until done() holds, up to hang_bound; false if it never did. The
// spinning thread stays runnable, so that every sample counts it.
template <class Done>
bool spins_until(Done done)
{
    const auto give_up = std::chrono::steady_clock::now() + hang_bound;
    while (!done())
        if (std::chrono::steady_clock::now() > give_up) return false;
    return true;
}

// Threads of this process that wait until the object goes.
class waiting_threads {
public:
    explicit waiting_threads(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                std::unique_lock<std::mutex> lock(mtx_);
                released_cv_.wait(lock, [this] { return released_; });
            });
    }

    ~waiting_threads()
    {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            released_ = true;
        }
        released_cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    waiting_threads(const waiting_threads&) = delete;
    waiting_threads& operator=(const waiting_threads&) = delete;

private:
    std::mutex mtx_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::thread> threads_;
};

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

// On 15 processors. The machine's count and this process's own both hold
// the sampler; the count gives it back as one, for next_reading to leave out.
// Overload is a reading above the processors.
TEST(RunnableBeyondOwnWaiters, CountsOthersAndOwnThreadsBesidesTheSamplerUpToTheProcessors)
{
    const double processors = 15;
    const struct {
        double machine, own, counted;
        bool overload;
        const char* what;
    } cases[] = {
        {17, 16, 17, true, "15 own workers beside 1 thread of another process: 16 want 15 processors"},
        {17, 15, 17, true, "14 own workers beside 2 threads of other processes: the same 16"},
        {16, 16, 16, false, "15 own workers alone fill the processors"},
        {16, 15, 16, false, "14 own workers beside 1 thread of another process: 15"},
        {17, 17, 16, false, "16 own workers alone: own threads count up to the processors"},
        {48, 47, 17, true, "a pool of 46 woken waiters beside 1 thread of another process"},
        {47, 47, 16, false, "the woken pool alone: the processors, no more"},
        {77, 47, 46, true, "the pool beside 30 threads of other processes"},
        {20, 4, 20, true, "fewer own than processors: all of them count"},
        {3, 5, 3, false, "own read above the machine's count (read at another moment)"},
        {1, 1, 1, false, "only the sampler"},
        {0, 0, 0, false, "nothing runnable, not even the sampler"},
    };
    for (const auto& c : cases) {
        const double counted = cpumon::runnable_beyond_own_waiters(c.machine, c.own, processors);
        EXPECT_DOUBLE_EQ(counted, c.counted) << c.what;
        EXPECT_EQ(cpumon::next_reading(0, counted, true, 0.7, 0.8) > processors, c.overload) << c.what;
    }
}

TEST(ParseTaskSched, ReadsTheStateTheLastProcessorAndThePolicy)
{
    // Fields 4 to 38 as "0", then the processor (39), the real-time priority
    // (40) and the policy (41), and the fields after them.
    auto stat = [](const char* head, const char* tail) {
        std::string text = head;
        for (int field = 4; field <= 38; ++field) text += " 0";
        return text + tail;
    };
    const struct {
        std::string text;
        bool parses;
        cpumon::task_sched sched;
    } cases[] = {
        {stat("4242 (window_sort) R", " 11 0 0 0 0 0\n"), true, {'R', 11, 0}},
        {stat("17 (a (b) c) S", " 3 0 5 0"), true, {'S', 3, 5}},
        {stat("9 (idle) R", " 1023 0 5"), true, {'R', 1023, 5}},
        {stat("9 (short) R", " 2"), false, {'?', 7, 7}},
        {stat("9 (text) R", " x 0 0"), false, {'?', 7, 7}},
        {stat("9 (negative) R", " -1 0 0"), false, {'?', 7, 7}},
        {"9 name R 1", false, {'?', 7, 7}},
        {"", false, {'?', 7, 7}},
    };
    for (const auto& c : cases) {
        cpumon::task_sched sched{'?', 7, 7};
        EXPECT_EQ(cpumon::parse_task_sched(c.text.c_str(), sched), c.parses) << c.text;
        EXPECT_EQ(sched.state, c.sched.state) << c.text;
        EXPECT_EQ(sched.processor, c.sched.processor) << c.text;
        EXPECT_EQ(sched.policy, c.sched.policy) << c.text;
    }
}

// 12 usable processors of 15: the count is scaled by 15/12, so that a
// reading above 15 means more than 12 competing threads.
TEST(RunnableCompeting, CountsWhatCompetesForTheUsableProcessorsScaledToTheMachine)
{
    const double usable = 12, processors = 15;
    const struct {
        double others, own, sample;
        bool overload;
        const char* what;
    } cases[] = {
        {0, 13, 15, false, "12 own workers alone fill the usable processors"},
        {0, 40, 15, false, "39 own workers alone: own threads count up to the usable processors"},
        {1, 12, 15, false, "11 own workers beside 1 competing thread: 12"},
        {1, 13, 16.25, true, "12 own workers beside 1 competing thread: 13 want 12 processors"},
        {2, 12, 16.25, true, "11 own workers beside 2 competing threads: the same 13"},
        {13, 1, 16.25, true, "no own worker, 13 competing threads"},
        {12, 1, 15, false, "no own worker, 12 competing threads"},
        {0, 1, 0, false, "only the sampler"},
        {0, 0, 0, false, "not even the sampler read"},
    };
    for (const auto& c : cases) {
        const double counted = cpumon::runnable_competing(c.others, c.own, usable, processors);
        const double sample = cpumon::next_reading(0, counted, true, 0.7, 0.8);
        EXPECT_DOUBLE_EQ(sample, c.sample) << c.what;
        EXPECT_EQ(sample > processors, c.overload) << c.what;
    }
    // All processors usable: no scaling.
    EXPECT_DOUBLE_EQ(cpumon::runnable_competing(3, 16, 15, 15), 19);
}

// Between scans the machine's count and the process's own are read apart;
// woken waiters that block again in between make the difference overstate
// the other work. With 15 own threads counted on 15 usable processors, one
// thread too many is overload, so the estimate never counts more than the
// last scan found.
TEST(OthersBetweenScans, NeverCountMoreOtherWorkThanTheLastScanFound)
{
    const struct {
        double machine, own, not_competing, competing, others;
        const char* what;
    } cases[] = {
        {69, 64, 1, 0, 0, "quiet: 4 own waiters blocked again between the reads, the last scan found nothing"},
        {56, 42, 0, 0, 0, "quiet: 13 such waiters"},
        {69, 66, 0, 3, 3, "the last scan's 3 competing threads still there"},
        {69, 60, 0, 3, 3, "more than the last scan found: still only its 3"},
        {67, 66, 0, 3, 1, "2 of the last scan's 3 gone: the fall shows at once"},
        {69, 66, 3, 0, 0, "3 runnable that the last scan found on other processors or idle-class"},
        {60, 66, 0, 3, 0, "own threads read runnable that the machine's count missed: never below 0"},
    };
    for (const auto& c : cases) {
        const double shown = c.machine - c.own - c.not_competing;
        EXPECT_DOUBLE_EQ(cpumon::others_between_scans(shown, c.competing), c.others) << c.what;
    }
    // With the estimate as it was, the first case reads overload on 15 processors.
    const double others = cpumon::others_between_scans(69 - 64 - 1, 0);
    EXPECT_LE(cpumon::next_reading(0, cpumon::runnable_competing(others, 64, 15, 15), true, 0.7, 0.8), 15.0);
}

namespace {

// A /proc of the test's own making: one folder a process, a task folder in
// each, a stat text a thread.
class fake_proc {
public:
    fake_proc()
        : root_(std::filesystem::temp_directory_path() /
                ("cpumon-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++made_)))
    {
        std::filesystem::create_directories(root_);
    }
    ~fake_proc() { std::filesystem::remove_all(root_); }

    // A thread of a process of several (the process's own stat text gives
    // no thread count of 1, so its task folder is read).
    void thread(int pid, int tid, char state, int processor, int policy)
    {
        write(pid, tid, stat(tid, state, processor, policy, 0));
        std::ofstream(root_ / std::to_string(pid) / "stat") << stat(pid, 'S', 0, 0, 0);
    }
    // A process of one thread, with no task folder: its own stat text does.
    void single(int pid, char state, int processor, int policy)
    {
        std::filesystem::create_directories(root_ / std::to_string(pid));
        std::ofstream(root_ / std::to_string(pid) / "stat") << stat(pid, state, processor, policy, 1);
    }
    void write(int pid, int tid, const std::string& text)
    {
        const auto folder = root_ / std::to_string(pid) / "task" / std::to_string(tid);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "stat") << text;
    }
    void link(const std::string& name, const std::filesystem::path& to)
    {
        std::filesystem::create_directory_symlink(to, root_ / name);
    }
    const char* path() const { return root_.c_str(); }

private:
    // Fields 4 to 38 as "0" but the thread count (20), then the processor
    // (39), the real-time priority and the policy (41).
    static std::string stat(int id, char state, int processor, int policy, int threads)
    {
        std::string text = std::to_string(id) + " (w (1)) " + state;
        for (int field = 4; field <= 38; ++field) text += field == 20 ? " " + std::to_string(threads) : " 0";
        return text + " " + std::to_string(processor) + " 0 " + std::to_string(policy) + " 0 0\n";
    }

    static inline int made_ = 0;
    std::filesystem::path root_;
};

cpu_set_t processors_of(std::initializer_list<int> cpus)
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (const int cpu : cpus) CPU_SET(cpu, &mask);
    return mask;
}

}  // namespace

TEST(CountCompetingThreads, CountsOtherProcessesRunnableThreadsOnTheMaskThatAreNotIdle)
{
    fake_proc proc;
    const int self = 100;
    proc.thread(self, 100, 'R', 0, SCHED_OTHER);  // this process: its own are counted apart
    proc.thread(self, 101, 'R', 1, SCHED_OTHER);
    proc.thread(200, 200, 'R', 0, SCHED_OTHER);  // counts
    proc.thread(200, 201, 'R', 1, SCHED_BATCH);  // counts: batch competes like any other
    proc.thread(200, 202, 'R', 3, SCHED_OTHER);  // on a processor outside the mask
    proc.thread(200, 203, 'R', 1, SCHED_IDLE);   // gives way to every other thread
    proc.thread(200, 204, 'S', 0, SCHED_OTHER);  // asleep
    proc.thread(300, 300, 'R', 2, SCHED_FIFO);   // counts
    proc.thread(300, 301, 'D', 2, SCHED_OTHER);  // waiting for a device, not a processor
    proc.single(600, 'R', 2, SCHED_OTHER);       // counts, from its own stat text
    proc.single(601, 'R', 2, SCHED_IDLE);
    proc.single(602, 'S', 1, SCHED_OTHER);
    proc.write(400, 400, "400 (cut");            // does not parse
    std::filesystem::create_directories(std::filesystem::path(proc.path()) / "500");  // ended: no task folder
    std::filesystem::create_directories(std::filesystem::path(proc.path()) / "self" / "task");
    const auto counted = cpumon::count_competing_threads(proc.path(), self, processors_of({0, 1, 2}));
    ASSERT_TRUE(counted.has_value());
    EXPECT_EQ(*counted, 4.0);
    EXPECT_EQ(cpumon::count_competing_threads(proc.path(), self, processors_of({3})), 1.0);
    EXPECT_FALSE(cpumon::count_competing_threads("/nonexistent-proc", self, processors_of({0})).has_value());
}

// A spinning child of this test, seen through the real /proc of its own
// alone: counted on its processor, not once SCHED_IDLE, nor off the mask.
TEST(CountCompetingThreads, SeesALiveSpinnerByItsProcessorAndItsClass)
{
    cpu_set_t usable;
    ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &usable)) ++cpu;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const cpu_set_t one = processors_of({cpu});
        ::sched_setaffinity(0, sizeof one, &one);
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
    }
    fake_proc proc;
    proc.link(std::to_string(child), "/proc/" + std::to_string(child));
    // Until the child has moved to its processor, it may be queued elsewhere.
    const cpu_set_t on_it = processors_of({cpu});
    std::optional<double> seen;
    for (int tries = 0; tries < 2000 && seen != 1.0; ++tries) {
        seen = cpumon::count_competing_threads(proc.path(), ::getpid(), on_it);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen, 1.0);
    cpu_set_t elsewhere = usable;
    CPU_CLR(cpu, &elsewhere);
    if (CPU_COUNT(&elsewhere) == 0) CPU_SET(cpu + 1, &elsewhere);
    EXPECT_EQ(cpumon::count_competing_threads(proc.path(), ::getpid(), elsewhere), 0.0);
    const sched_param none{};
    ASSERT_EQ(::sched_setscheduler(child, SCHED_IDLE, &none), 0);
    EXPECT_EQ(cpumon::count_competing_threads(proc.path(), ::getpid(), on_it), 0.0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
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
        {nullptr, true, measure::competing},                {"", true, measure::competing},
        {"competing", true, measure::competing},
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

// The message quotes the value refused, on one line whatever it holds.
TEST(UtilizationMonitor, RefusesAMeasureItDoesNotKnow)
{
    const struct {
        const char* value;
        const char* quoted;
    } cases[] = {{"loadavg", "CPUMON_MEASURE=\"loadavg\" names no measure"},
                 {"own\nrun_time", "CPUMON_MEASURE=\"own\\x0arun_time\" names no measure"}};
    for (const auto& c : cases) {
        ASSERT_EQ(::setenv("CPUMON_MEASURE", c.value, 1), 0);
        try {
            UtilizationMonitor refused(1, 0.7, 0.8);
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string("UtilizationMonitor: ") + c.quoted +
                                                 ": it must be competing, beyond_own_waiters, machine, "
                                                 "machine_spaced or own_run_time");
        }
    }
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

// The measures that list this process's threads need memory for the list: at
// the first listing, and when more threads start than it has room for (64 at
// first). Without it every sample fails and is counted, the reading stays
// where it was, and the sampler goes on: once memory returns, it reads again.
TEST(UtilizationMonitor, ASampleWithoutMemoryKeepsTheReadingAndIsCounted)
{
    for (const char* measure : {"competing", "beyond_own_waiters", "own_run_time"}) {
        SCOPED_TRACE(measure);
        ASSERT_EQ(::setenv("CPUMON_MEASURE", measure, 1), 0);
        UtilizationMonitor monitor(1, 0.7, 0.8);

        const unsigned long before_start = cpumon::failed_samples();
        refusing_other_threads = true;
        monitor.start();
        EXPECT_TRUE(spins_until([&] { return cpumon::failed_samples() >= before_start + 3; }));
        EXPECT_EQ(monitor.getEwmaRawUtilization(), 0.0) << "a sample without its thread list was taken";
        refusing_other_threads = false;
        // This thread spins, so a sample that is taken reads above 0.
        EXPECT_TRUE(spins_until([&] { return monitor.getEwmaRawUtilization() > 0.0; }))
            << "no sample was taken once memory returned";

        refusing_other_threads = true;
        {
            const waiting_threads beyond_the_room(100);
            const unsigned long started = cpumon::failed_samples();
            EXPECT_TRUE(spins_until([&] { return cpumon::failed_samples() >= started + 2; }));
            // From here on no sample can list the threads.
            const double kept = monitor.getEwmaRawUtilization();
            const unsigned long kept_at = cpumon::failed_samples();
            EXPECT_TRUE(spins_until([&] { return cpumon::failed_samples() >= kept_at + 3; }));
            EXPECT_EQ(monitor.getEwmaRawUtilization(), kept);
            EXPECT_GT(kept, 0.0);
            refusing_other_threads = false;
        }
        monitor.stop();
    }
    ASSERT_EQ(::unsetenv("CPUMON_MEASURE"), 0);
}
