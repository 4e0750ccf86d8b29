/*
 * Lays rows over vectors, sorts through the row and reads the result back from the vector. Quick
 * sort and enumeration sort share one table of cases judged against std::sort; the other tests fix
 * what that comparison cannot show, namely where the partition puts each element, that elements
 * outside the bounds stay put, and the order of equal keys.
 */
#include "sort_kernels.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

template <class T>
struct sort_case {
    const char* name;
    std::vector<T> values;
};

template <class T>
std::vector<sort_case<T>> sort_cases()
{
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937 gen(42);
    std::vector<T> random_values(37);
    for (auto& v : random_values) v = static_cast<T>(gen());
    return {
        {"empty", {}},
        {"one element", {T(7)}},
        {"two ascending", {T(1), T(2)}},
        {"two descending", {T(2), T(1)}},
        {"all equal", std::vector<T>(10, T(5))},
        {"already ascending", {T(1), T(2), T(3), T(4), T(5), T(6)}},
        {"descending", {T(9), T(7), T(5), T(3), T(1)}},
        {"worked example", {T(5), T(2), T(8), T(1), T(3)}},
        {"random", random_values},
    };
}

template <class T, class Sort>
void expect_matches_std_sort(Sort sort, const std::vector<sort_case<T>>& cases)
{
    for (const auto& c : cases) {
        std::vector<T> actual = c.values;
        row<T> r(actual.data(), static_cast<unsigned int>(actual.size()));
        sort(r);
        std::vector<T> expected = c.values;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(actual, expected) << c.name;
    }
}

}  // namespace

TEST(QuickSort, MatchesStdSortOnBytes)
{
    auto cases = sort_cases<unsigned char>();
    // Read as signed bytes, 255 would be -1 and sort before 0.
    cases.push_back({"bytes 255 and 0", {255, 0, 255, 0}});
    expect_matches_std_sort<unsigned char>([](row<unsigned char>& r) { quick_sort(r); }, cases);
}

TEST(QuickSort, MatchesStdSortOnInts)
{
    auto cases = sort_cases<int>();
    // Compared as unsigned, -1 would be the largest value and sort after 0.
    cases.push_back({"ints -1 and 0", {0, -1, 0, -1}});
    expect_matches_std_sort<int>([](row<int>& r) { quick_sort(r); }, cases);
}

TEST(EnumerationSort, MatchesStdSortOnInts)
{
    auto cases = sort_cases<int>();
    cases.push_back({"ints -1 and 0", {0, -1, 0, -1}});
    expect_matches_std_sort<int>([](row<int>& r) { enumeration_sort(r); }, cases);
}

TEST(Partition, SplitsAroundTheLastElementWithEqualsOnTheRight)
{
    std::vector<int> v{4, 9, 4, 1, 7, 4};
    row<int> r(v.data(), 6);
    const int p = partition(r, 0, 5);
    // Only 1 is below the pivot 4, so it is swapped to index 0 and the pivot then trades places
    // with the 9 at index 1.
    EXPECT_EQ(p, 1);
    EXPECT_EQ(v, (std::vector<int>{1, 4, 4, 4, 7, 9}));
}

TEST(QuickSort, LeavesBytesOutsideTheBoundsAlone)
{
    std::vector<int> v{9, 5, 3, 4, 0};
    row<int> r(v.data(), 5);
    // Both bounds are inclusive: indices 1 to 3 are sorted, while 9 and 0 would move if the sort
    // strayed past them.
    quick_sort_recursive(r, 1, 3);
    EXPECT_EQ(v, (std::vector<int>{9, 3, 4, 5, 0}));
}

// Equal keys that differ in a field the comparison ignores show the order.
struct keyed {
    int key;
    int tag;
    bool operator<(const keyed& o) const { return key < o.key; }
    bool operator==(const keyed& o) const { return key == o.key; }
};

// librow instantiates rows of bytes and ints only.
template <>
row<keyed>::row(keyed* elements, unsigned int count) : elements_(elements), count_(count)
{
}

template <>
row<keyed>::~row() = default;

TEST(EnumerationSort, IsStable)
{
    std::vector<keyed> v{{2, 0}, {1, 1}, {2, 2}, {1, 3}, {2, 4}};
    row<keyed> r(v.data(), 5);
    enumeration_sort(r);
    std::vector<int> tags;
    for (const auto& e : v) tags.push_back(e.tag);
    // Tag 2 has two smaller keys and one equal key before it, so its rank is 3.
    EXPECT_EQ(tags, (std::vector<int>{1, 3, 0, 2, 4}));
}
