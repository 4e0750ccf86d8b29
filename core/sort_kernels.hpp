// Sort kernels over row<T>. They reach elements only through size() and
// operator[], so every read, comparison and exchange goes through the row.
#pragma once

#include <utility>

#include "row.hpp"

// __restrict on the row: a sort writes elements, never the row object, and the
// elements never overlap it. Without it each byte stored through operator[]
// might have changed the row (a byte may alias anything), and the row's state
// is loaded again after every exchange.

// Lomuto partition around the last element; values equal to the pivot end on
// the right side. Returns the pivot's final position.
template <class T>
int partition(row<T>& __restrict r, int lo, int hi)
{
    const T pivot = r[static_cast<unsigned int>(hi)];
    int i = lo - 1;
    for (int j = lo; j < hi; ++j) {
        if (r[static_cast<unsigned int>(j)] < pivot) {
            ++i;
            std::swap(r[static_cast<unsigned int>(i)], r[static_cast<unsigned int>(j)]);
        }
    }
    std::swap(r[static_cast<unsigned int>(i + 1)], r[static_cast<unsigned int>(hi)]);
    return i + 1;
}

// Both sides are plain recursive calls, left first: the recursion depth is
// part of what the benchmark measures.
template <class T>
void quick_sort_recursive(row<T>& __restrict r, int lo, int hi)
{
    if (lo < hi) {
        const int p = partition(r, lo, hi);
        quick_sort_recursive(r, lo, p - 1);
        quick_sort_recursive(r, p + 1, hi);
    }
}

template <class T>
void quick_sort(row<T>& r)
{
    if (r.size() > 1u) quick_sort_recursive(r, 0, static_cast<int>(r.size() - 1u));
}

// Stable: an element's rank is the number of smaller elements plus the number
// of equal elements before it. If the temporary array cannot be allocated,
// std::bad_alloc reaches the caller with the row unchanged.
template <class T>
void enumeration_sort(row<T>& r)
{
    const unsigned int count = r.size();
    if (count < 2u) return;
    T* ranked = new T[count];
    for (unsigned int i = 0; i < count; ++i) {
        unsigned int pos = 0;
        for (unsigned int j = 0; j < count; ++j) {
            if (r[j] < r[i]) ++pos;
            if (r[j] == r[i] && j < i) ++pos;
        }
        ranked[pos] = r[i];
    }
    for (unsigned int i = 0; i < count; ++i) r[i] = ranked[i];
    delete[] ranked;
}
