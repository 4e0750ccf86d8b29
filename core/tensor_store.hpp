// The tensor: slices of `width` rows of `width` bytes, stored slice by slice,
// row by row, column by column in one flat array. Sizes are int in the
// fixed-size programs and size_t in the large one; the arithmetic stays in
// that type.
#pragma once

#include <cstdlib>
#include <ostream>

#include "row.hpp"
#include "sort_kernels.hpp"

template <class Size>
inline Size idx(Size width, Size slice, Size row_index, Size column)
{
    return ((width * slice) + row_index) * width + column;
}

// random() is drawn exactly once per element in flat-index order, so after
// srandom(seed) the k-th value drawn fills byte k. The caller seeds.
template <class Size>
void fill_tensor_random(unsigned char* data, Size width, Size slice_count)
{
    for (Size s = 0; s < slice_count; ++s)
        for (Size r = 0; r < width; ++r)
            for (Size c = 0; c < width; ++c)
                data[idx(width, s, r, c)] = static_cast<unsigned char>(random() % 256);
}

// Sorts every row of one slice in place; writes no byte outside the slice.
template <class Size>
void sort_rows_of_slice(unsigned char* data, Size width, Size slice)
{
    for (Size r = 0; r < width; ++r) {
        unsigned char* p = data + idx(width, slice, r, Size(0));
        row<unsigned char> values(p, static_cast<unsigned int>(width));
        quick_sort(values);
        // The copy-back keeps the result right whether the row works on these
        // bytes or on a copy of its own.
        for (Size c = 0; c < width; ++c) p[c] = values[static_cast<unsigned int>(c)];
    }
}

// Each slice block begins with an empty line; every value is followed by a tab.
inline void print_tensor(std::ostream& out, const unsigned char* data, int width, int slice_count)
{
    for (int s = 0; s < slice_count; ++s) {
        out << "\nSlice " << s << ":\n";
        for (int r = 0; r < width; ++r) {
            for (int c = 0; c < width; ++c) out << static_cast<int>(data[idx(width, s, r, c)]) << "\t";
            out << std::endl;
        }
    }
}
