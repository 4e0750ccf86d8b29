// quick_sort through row<unsigned char> against the same algorithm on a raw
// pointer and against std::sort, on batches of random rows. The raw twin is the
// kernel's text with the row replaced by the pointer: the same size test and
// the same int indices converted to unsigned int, so that only the container
// differs.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "row.hpp"
#include "sort_kernels.hpp"

// Templates outside the anonymous namespace, like the kernel: a function local
// to this file would let the compiler specialize it across calls (which
// registers a call keeps, say) in ways the kernel cannot be.
template <class T>
int partition_raw(T* a, int lo, int hi)
{
    const T pivot = a[static_cast<unsigned int>(hi)];
    int i = lo - 1;
    for (int j = lo; j < hi; ++j) {
        if (a[static_cast<unsigned int>(j)] < pivot) {
            ++i;
            std::swap(a[static_cast<unsigned int>(i)], a[static_cast<unsigned int>(j)]);
        }
    }
    std::swap(a[static_cast<unsigned int>(i + 1)], a[static_cast<unsigned int>(hi)]);
    return i + 1;
}

template <class T>
void quick_sort_recursive_raw(T* a, int lo, int hi)
{
    if (lo < hi) {
        const int p = partition_raw(a, lo, hi);
        quick_sort_recursive_raw(a, lo, p - 1);
        quick_sort_recursive_raw(a, p + 1, hi);
    }
}

template <class T>
void quick_sort_raw(T* a, unsigned int count)
{
    if (count > 1u) quick_sort_recursive_raw(a, 0, static_cast<int>(count - 1u));
}

namespace {

constexpr int batch_rows = 4096;

std::vector<unsigned char> random_rows(int width)
{
    std::mt19937 gen(7);
    std::vector<unsigned char> bytes(static_cast<std::size_t>(batch_rows * width));
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    return bytes;
}

template <class SortRow>
void sort_batches(benchmark::State& state, SortRow sort_row)
{
    const int width = static_cast<int>(state.range(0));
    const auto source = random_rows(width);
    std::vector<unsigned char> work(source.size());
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), source.size());
        for (int r = 0; r < batch_rows; ++r) sort_row(work.data() + r * width, width);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * batch_rows);
}

void BM_quick_sort_row(benchmark::State& state)
{
    sort_batches(state, [](unsigned char* p, int width) {
        row<unsigned char> values(p, static_cast<unsigned int>(width));
        quick_sort(values);
    });
}

void BM_quick_sort_raw(benchmark::State& state)
{
    sort_batches(state, [](unsigned char* p, int width) { quick_sort_raw(p, static_cast<unsigned int>(width)); });
}

// Row and raw on the same batch in every iteration, in turns, each timed on
// its own: the machine's drift falls on both alike, so the ratio of their
// totals is the container's cost even where other work moves the times.
void BM_row_over_raw(benchmark::State& state)
{
    const int width = static_cast<int>(state.range(0));
    const auto source = random_rows(width);
    std::vector<unsigned char> work(source.size());
    double row_ns = 0.0;
    double raw_ns = 0.0;
    bool row_first = false;
    for (auto _ : state) {
        double iteration_ns = 0.0;
        for (int turn = 0; turn < 2; ++turn) {
            const bool through_row = (turn == 0) == row_first;
            std::memcpy(work.data(), source.data(), source.size());
            const auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < batch_rows; ++r) {
                unsigned char* p = work.data() + r * width;
                if (through_row) {
                    row<unsigned char> values(p, static_cast<unsigned int>(width));
                    quick_sort(values);
                } else {
                    quick_sort_raw(p, static_cast<unsigned int>(width));
                }
            }
            benchmark::ClobberMemory();
            const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            (through_row ? row_ns : raw_ns) += ns;
            iteration_ns += ns;
        }
        row_first = !row_first;
        state.SetIterationTime(iteration_ns * 1e-9);
    }
    state.counters["ratio"] = raw_ns > 0.0 ? row_ns / raw_ns : 0.0;
}

void BM_std_sort(benchmark::State& state)
{
    sort_batches(state, [](unsigned char* p, int width) { std::sort(p, p + width); });
}

}  // namespace

BENCHMARK(BM_quick_sort_row)->Arg(6)->Arg(10);
BENCHMARK(BM_quick_sort_raw)->Arg(6)->Arg(10);
BENCHMARK(BM_std_sort)->Arg(6)->Arg(10);
BENCHMARK(BM_row_over_raw)->Arg(6)->Arg(10)->UseManualTime();
BENCHMARK_MAIN();
