/*
 * Checks the flat layout of the tensor and the fill, sort and print built on it. The expected
 * bytes come from seeded random data, so a fill can be repeated and a sorted tensor compared with
 * its copy from before the sort.
 */
#include "tensor_store.hpp"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/support/scheduler_harness.hpp"

TEST(Idx, LaysOutSliceByRowByColumn)
{
    EXPECT_EQ(idx(6, 0, 0, 0), 0);
    EXPECT_EQ(idx(6, 0, 0, 5), 5);
    EXPECT_EQ(idx(6, 0, 1, 0), 6);
    EXPECT_EQ(idx(6, 1, 0, 0), 36);
    // The last byte of 500 slices of width 6: 17999 of 18000.
    EXPECT_EQ(idx(6, 499, 5, 5), 499 * 36 + 35);
    EXPECT_EQ(idx<std::size_t>(10, 499999, 9, 9), 49999999u);
}

TEST(FillTensorRandom, DrawsOneValuePerByteInFlatOrder)
{
    const int n = 3, slices = 4;
    std::vector<unsigned char> first(n * n * slices), second(n * n * slices);
    srandom(1234);
    fill_tensor_random(first.data(), n, slices);
    srandom(1234);
    fill_tensor_random(second.data(), n, slices);
    EXPECT_EQ(first, second);
    // Holds only while the fill draws once per byte in flat order, as one extra or skipped draw
    // shifts the bytes after it.
    EXPECT_EQ(first, random_bytes(first.size(), 1234));
}

TEST(SortRowsOfSlice, SortsOnlyTheRowsOfThatSlice)
{
    for (int n : {0, 1, 6, 10}) {
        const int slices = 3;
        const auto before = random_bytes(static_cast<std::size_t>(n * n * slices), 7u + static_cast<unsigned>(n));
        auto tensor = before;
        // Slice 1 of 3 has a neighbour on each side, so a write past either end shows. At width 0
        // the ranges are empty.
        sort_rows_of_slice(tensor.data(), n, 1);

        const auto slice_begin = static_cast<std::ptrdiff_t>(n * n), slice_end = 2 * slice_begin;
        EXPECT_TRUE(std::equal(tensor.begin(), tensor.begin() + slice_begin, before.begin())) << n;
        EXPECT_TRUE(std::equal(tensor.begin() + slice_end, tensor.end(), before.begin() + slice_end)) << n;
        const std::vector<unsigned char> slice_before(before.begin() + slice_begin, before.begin() + slice_end);
        expect_rows_sorted_from(slice_before, tensor.data() + slice_begin, static_cast<std::size_t>(n), 1);
    }
}

TEST(PrintTensor, WritesTabbedRowsUnderSliceHeadings)
{
    // Eight bytes are just enough for the largest case, 2 slices of 2 x 2.
    const unsigned char bytes[] = {7, 200, 0, 31, 9, 9, 255, 1};
    const struct {
        int n, slices;
        const char* text;
    } cases[] = {
        {2, 1, "\nSlice 0:\n7\t200\t\n0\t31\t\n"},
        {2, 2, "\nSlice 0:\n7\t200\t\n0\t31\t\n\nSlice 1:\n9\t9\t\n255\t1\t\n"},
        {0, 2, "\nSlice 0:\n\nSlice 1:\n"},
        {2, 0, ""},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        print_tensor(out, bytes, c.n, c.slices);
        EXPECT_EQ(out.str(), c.text) << c.n << " x " << c.slices;
    }
}
