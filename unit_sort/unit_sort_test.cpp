#include "unit_sort.hpp"

#include "../tests/support/scheduler_harness.hpp"

namespace {

struct run_case {
    int n, slices, workers;
};

}  // namespace

TEST(UnitSort, EverySliceOnceInAscendingClaimsWithRowsSorted)
{
    const run_case cases[] = {{6, 500, 4}, {6, 7, 1}, {3, 0, 4}, {2, 5, 16}, {1, 40, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << "x" << c.n << ", " << c.slices << " slices, " << c.workers
                                          << " workers");
        n = c.n;
        slices = c.slices;
        k = c.workers;
        next_slice = 0;
        auto bytes = random_bytes(static_cast<std::size_t>(c.n * c.n * c.slices), 99);
        const auto before = bytes;
        tensor = bytes.data();

        const auto lines = run_workers(sort_slice_rows_dynamic, c.workers);
        const auto per_worker = check_slice_events(parse_slice_events(lines), c.slices, c.workers);
        for (const auto& claimed : per_worker) EXPECT_TRUE(std::is_sorted(claimed.begin(), claimed.end()));
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(2 * c.slices));
        EXPECT_EQ(next_slice, c.slices);
        expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.slices));
    }
}
