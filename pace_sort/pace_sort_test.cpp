/*
 * Tests the chunk formula on literal cases, then whole runs of the scheduler, then the printed
 * statistics. A run is judged from its progress lines: they are parsed and replayed into claims
 * per worker, then compared with the shared cursor, the statistics and the sorted bytes. The tests
 * write the scheduler's globals directly, so each one sets what it needs first and they cannot run
 * side by side in one process.
 */
#include "pace_sort.hpp"

#include <cmath>
#include <limits>

#include "../tests/support/scheduler_harness.hpp"

namespace {

// One call of adaptive_chunk with four workers and its expected result; name labels a failure.
struct chunk_case {
    const char* name;
    int remaining;
    std::vector<double> time_ms;
    std::vector<int> slices_done;
    int id;
    int expected;
};

}  // namespace

TEST(AdaptiveChunk, LiteralCases)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> no_time(4, 0.0);
    const std::vector<int> none(4, 0);
    // The averages are 0.02, 0.04 and 0.04 ms, with worker 3 left out, so the mean is 0.0333. Base
    // 25 becomes 41.67, cut to 41, for worker 0 and 20.83, cut to 20, for worker 1.
    const std::vector<double> example_time{0.2, 0.2, 0.2, 0.0};
    const std::vector<int> example_done{10, 5, 5, 0};
    // The "first claim" cases form a chain: 500 gives 125 and leaves 375, which gives 93 and
    // leaves 282, which gives 70 and leaves 212. The last cases drive the product past int, to
    // infinity and to NaN, where the whole remainder is the answer.
    const chunk_case cases[] = {
        {"faster than the mean", 100, example_time, example_done, 0, 41},
        {"slower than the mean", 100, example_time, example_done, 1, 20},
        {"slower than the mean, again", 100, example_time, example_done, 2, 20},
        {"no slices yet", 100, example_time, example_done, 3, 25},
        {"first claim of 500", 500, no_time, none, 0, 125},
        {"first claim of 375", 375, no_time, none, 1, 93},
        {"first claim of 282", 282, no_time, none, 2, 70},
        {"first claim of 212", 212, no_time, none, 3, 53},
        {"fewer left than workers", 3, no_time, none, 0, 1},
        {"factor 2 on base 1", 3, {0.01, 0.03, 0, 0}, {1, 1, 0, 0}, 0, 2},
        {"factor 5 on base 1, cut to remaining", 3, {0.01, 0.09, 0, 0}, {1, 1, 0, 0}, 0, 3},
        {"product below 1", 4, {0.03, 0.01, 0, 0}, {1, 1, 0, 0}, 0, 1},
        {"zero own average keeps factor 1", 100, {0.0, 5.0, 0, 0}, {5, 5, 0, 0}, 0, 25},
        {"product beyond int", 400, {1e-12, 1.0, 0, 0}, {1, 1, 0, 0}, 0, 400},
        {"infinite factor", 400, {1e-320, inf, 0, 0}, {1, 1, 0, 0}, 0, 400},
        {"NaN factor", 400, {inf, inf, 0, 0}, {1, 1, 0, 0}, 0, 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adaptive_chunk(c.remaining, 4, c.time_ms, c.slices_done, c.id), c.expected) << c.name;
}

namespace {

struct adaptive_line {
    int worker, slice, chunk;
};

std::vector<adaptive_line> parse_adaptive_lines(const std::vector<std::string>& lines)
{
    std::vector<adaptive_line> parsed;
    for (const auto& line : lines) {
        adaptive_line a{};
        int consumed = 0;
        // %n stores the characters read so far and does not count as a field. It is reached only
        // if the whole pattern matched, so comparing it with the length also rejects trailing
        // text.
        const int fields =
            std::sscanf(line.c_str(), "Thread %d ADAPTIVE slice %d chunk=%d%n", &a.worker, &a.slice, &a.chunk, &consumed);
        EXPECT_TRUE(fields == 3 && consumed == static_cast<int>(line.size())) << "malformed line: " << line;
        parsed.push_back(a);
    }
    return parsed;
}

}  // namespace

namespace {

// Runs the scheduler once on random bytes and checks that its claims cover each slice exactly
// once.
void check_run(int width, int slice_count, int workers)
{
    n = width;
    slices = slice_count;
    k = workers;
    // State from an earlier run has to go: an old cursor could leave nothing to claim, and old
    // statistics would change the chunks and the final counts.
    next_slice = 0;
    total_time_ms.clear();
    total_slices_done.clear();
    size_statistics();
    auto bytes = random_bytes(static_cast<std::size_t>(slice_count * width * width), 8);
    const auto before = bytes;
    // tensor points into the local vector, so it is valid only until check_run returns.
    tensor = bytes.data();

    const auto lines = parse_adaptive_lines(run_workers(sort_rows_adaptive, workers));

    // A claim of chunk c is c lines of one worker over consecutive slices.
    struct open_claim {
        // lines_due of 0 means the worker's next line opens a new claim.
        int next_slice = -1, chunk = 0, lines_due = 0;
    };
    // -1 marks a slice that no line has named yet.
    std::vector<int> owner(static_cast<std::size_t>(slice_count), -1);
    std::vector<int> lines_per_worker(static_cast<std::size_t>(workers), 0);
    std::vector<open_claim> open(static_cast<std::size_t>(workers));
    for (const auto& line : lines) {
        // An assertion that stops the run, because the values index the vectors below.
        ASSERT_TRUE(line.worker >= 0 && line.worker < workers && line.slice >= 0 && line.slice < slice_count);
        auto& claim = open[static_cast<std::size_t>(line.worker)];
        // Lines of different workers may interleave, so each worker has its own open claim. A
        // claim of 3 from slice 10 starts as {10, 3, 3}, then expects slices 11 and 12, after
        // which lines_due is 0 again.
        if (claim.lines_due == 0) claim = {line.slice, line.chunk, line.chunk};
        EXPECT_EQ(line.slice, claim.next_slice) << "worker " << line.worker << " skips within its claim";
        EXPECT_EQ(line.chunk, claim.chunk) << "lines of one claim carry one chunk value";
        ++claim.next_slice;
        --claim.lines_due;
        EXPECT_EQ(owner[static_cast<std::size_t>(line.slice)], -1) << "slice " << line.slice << " twice";
        owner[static_cast<std::size_t>(line.slice)] = line.worker;
        ++lines_per_worker[static_cast<std::size_t>(line.worker)];
    }
    for (const auto& claim : open) EXPECT_EQ(claim.lines_due, 0) << "a claim ends early";
    // With no slice named twice, a line count equal to the slice count means that none was missed.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(slice_count));
    EXPECT_EQ(next_slice, slice_count);
    EXPECT_EQ(total_slices_done, lines_per_worker);
    for (double t : total_time_ms) EXPECT_GE(t, 0.0);
    expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(width), static_cast<std::size_t>(slice_count));
}

}  // namespace

TEST(PaceSort, ClaimsCoverEverySliceOnceAndTheStatisticsAddUp)
{
    // Covers a single worker, which takes all 7 slices in one claim, an empty job, and more
    // workers than slices, where 3 / 8 gives base 0 and the chunk is raised to 1.
    const struct {
        int slices, workers;
    } cases[] = {{500, 4}, {7, 1}, {0, 4}, {3, 8}, {1000, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slices << " slices, " << c.workers << " workers");
        check_run(3, c.slices, c.workers);
    }
}

TEST(PaceSort, StressRandomSizes)
{
    run_stress_rounds([](const stress_sizes& s, std::mt19937&) { check_run(s.n, s.slices, s.workers); });
}

TEST(PaceSort, ReportOmitsTheAverageForAWorkerWithoutSlices)
{
    k = 2;
    // 12.5 ms over 5 slices gives the average 2.5; worker 1 has no slices to divide by.
    total_time_ms = {12.5, 0.0};
    total_slices_done = {5, 0};
    stdout_capture capture;
    print_thread_statistics();
    EXPECT_EQ(capture.finish(),
              "\nPer-thread timing stats:\n"
              "Thread 0: slices = 5, total_time = 12.5 ms, avg_per_slice = 2.5 ms\n"
              "Thread 1: slices = 0, total_time = 0 ms\n");
}
