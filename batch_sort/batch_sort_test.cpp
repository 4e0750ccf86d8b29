#include "batch_sort.hpp"

#include "../tests/support/scheduler_harness.hpp"

namespace {

struct run_case {
    int n, slices, workers, chunk;
};

}  // namespace

TEST(BatchSort, ClaimsWholeChunksClippedAtTheEnd)
{
    const run_case cases[] = {{6, 500, 4, 3}, {6, 7, 1, 3}, {3, 0, 4, 3}, {2, 11, 16, 5}, {1, 9, 3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.slices << " slices, " << c.workers << " workers, chunk " << c.chunk);
        n = c.n;
        slices = c.slices;
        k = c.workers;
        CHUNK = c.chunk;
        next_slice = 0;
        auto bytes = random_bytes(static_cast<std::size_t>(c.n * c.n * c.slices), 5);
        const auto before = bytes;
        tensor = bytes.data();

        const auto lines = run_workers(sort_slice_rows_chunk, c.workers);
        const auto per_worker = check_slice_events(parse_slice_events(lines), c.slices, c.workers);

        // A worker's slices split into runs that begin at a multiple of CHUNK
        // and hold CHUNK slices, or end at the last slice.
        for (const auto& claimed : per_worker) {
            EXPECT_TRUE(std::is_sorted(claimed.begin(), claimed.end()));
            for (std::size_t i = 0; i < claimed.size();) {
                const int first = claimed[i];
                EXPECT_EQ(first % c.chunk, 0) << "claim at " << first;
                const int expected_end = std::min(first + c.chunk, c.slices);
                for (int s = first; s < expected_end; ++s, ++i) {
                    ASSERT_LT(i, claimed.size());
                    EXPECT_EQ(claimed[i], s);
                }
            }
        }
        const int claims = (c.slices + c.chunk - 1) / c.chunk;
        EXPECT_EQ(next_slice, claims * c.chunk);
        expect_rows_sorted_from(before, tensor, static_cast<std::size_t>(c.n), static_cast<std::size_t>(c.slices));
    }
    CHUNK = 3;
}
