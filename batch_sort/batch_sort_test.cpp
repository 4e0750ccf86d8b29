/*
 * Runs the chunked worker on random bytes, then checks which slices each worker claimed and that
 * the rows came out sorted. check_run sets the globals the worker reads, so runs must follow one
 * another.
 */
#include "batch_sort.hpp"

#include "../tests/support/scheduler_harness.hpp"

namespace {

void check_run(int width, int slice_count, int workers, int chunk)
{
    n = width;
    slices = slice_count;
    k = workers;
    CHUNK = chunk;
    // The cursor keeps its final value after a run; without this reset the next run would skip
    // slices.
    next_slice = 0;
    auto bytes = random_bytes(static_cast<std::size_t>(width * width * slice_count), 5);
    const auto before = bytes;
    tensor = bytes.data();

    const auto lines = run_workers(sort_slice_rows_chunk, workers);
    const auto per_worker = check_slice_events(parse_slice_events(lines), slice_count, workers);

    // A worker's slices split into runs that begin at a multiple of CHUNK
    // and hold CHUNK slices, or end at the last slice.
    for (const auto& claimed : per_worker) {
        EXPECT_TRUE(std::is_sorted(claimed.begin(), claimed.end()));
        // The inner loop advances i, one whole claim per pass.
        for (std::size_t i = 0; i < claimed.size();) {
            const int first = claimed[i];
            EXPECT_EQ(first % chunk, 0) << "claim at " << first;
            const int expected_end = std::min(first + chunk, slice_count);
            for (int s = first; s < expected_end; ++s, ++i) {
                ASSERT_LT(i, claimed.size());
                EXPECT_EQ(claimed[i], s);
            }
        }
    }
    // Rounds up: 7 slices in chunks of 3 make 3 claims and leave the cursor at 9, past the end; 0
    // slices leave it at 0.
    const int claims = (slice_count + chunk - 1) / chunk;
    EXPECT_EQ(next_slice, claims * chunk);
    expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(width), static_cast<std::size_t>(slice_count));
}

class BatchSort : public ::testing::Test {
protected:
    // check_run overwrites this global, so its initial value is restored.
    void TearDown() override { CHUNK = 3; }
};

}  // namespace

TEST_F(BatchSort, ClaimsWholeChunksClippedAtTheEnd)
{
    const struct {
        int n, slices, workers, chunk;
    } cases[] = {{6, 500, 4, 3}, {6, 7, 1, 3}, {3, 0, 4, 3}, {2, 11, 16, 5}, {1, 9, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slices << " slices, " << c.workers << " workers, chunk " << c.chunk);
        check_run(c.n, c.slices, c.workers, c.chunk);
    }
}

TEST_F(BatchSort, StressRandomSizes)
{
    run_stress_rounds([](const stress_sizes& s, std::mt19937&) { check_run(s.n, s.slices, s.workers, s.chunk); });
}
