/*
 * Runs the slice-at-a-time workers on fixed and random sizes, then checks their progress lines,
 * the final cursor and the sorted bytes. The workers share global state, so each run sets all of
 * it before they start.
 */
#include "unit_sort.hpp"

#include "../tests/support/scheduler_harness.hpp"

namespace {

void check_run(int width, int slice_count, int workers)
{
    n = width;
    slices = slice_count;
    k = workers;
    next_slice = 0;
    auto bytes = random_bytes(static_cast<std::size_t>(width * width * slice_count), 99);
    const auto before = bytes;
    tensor = bytes.data();

    const auto lines = run_workers(sort_slice_rows_dynamic, workers);
    const auto per_worker = check_slice_events(parse_slice_events(lines), slice_count, workers);
    // The cursor only grows, so one worker's slices ascend even when other workers take those in
    // between.
    for (const auto& claimed : per_worker) EXPECT_TRUE(std::is_sorted(claimed.begin(), claimed.end()));
    // Each slice prints one START and one FINISH: 7 slices give 14 lines.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * slice_count));
    EXPECT_EQ(next_slice, slice_count);
    expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(width), static_cast<std::size_t>(slice_count));
}

}  // namespace

TEST(UnitSort, EverySliceOnceInAscendingClaimsWithRowsSorted)
{
    const struct {
        // The cases include no slices at all and more workers than slices.
        int n, slices, workers;
    } cases[] = {{6, 500, 4}, {6, 7, 1}, {3, 0, 4}, {2, 5, 16}, {1, 40, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << "x" << c.n << ", " << c.slices << " slices, " << c.workers
                                          << " workers");
        check_run(c.n, c.slices, c.workers);
    }
}

TEST(UnitSort, StressRandomSizes)
{
    run_stress_rounds([](const stress_sizes& s, std::mt19937&) { check_run(s.n, s.slices, s.workers); });
}
