// Helpers for in-process scheduler tests: capture what workers write to
// standard output, split it into lines, and check the tensor against the bytes
// it was filled with.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/thread.hpp>
#include <gtest/gtest.h>

#include "stdout_redirect.hpp"

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::vector<unsigned char> random_bytes(std::size_t count, unsigned int seed)
{
    std::vector<unsigned char> bytes(count);
    srandom(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(random() % 256);
    return bytes;
}

// Every row ascending and holding the same bytes as before the run.
inline void expect_rows_sorted_from(const std::vector<unsigned char>& before, const unsigned char* after,
                                    std::size_t width, std::size_t slice_count)
{
    std::vector<unsigned char> expected = before;
    const std::size_t rows = slice_count * width;
    for (std::size_t r = 0; r < rows; ++r)
        std::sort(expected.begin() + static_cast<long>(r * width), expected.begin() + static_cast<long>((r + 1) * width));
    for (std::size_t r = 0; r < rows; ++r) {
        if (!std::equal(after + r * width, after + (r + 1) * width, expected.begin() + static_cast<long>(r * width))) {
            ADD_FAILURE() << "row " << r % width << " of slice " << r / width << " is not its bytes in ascending order";
            return;
        }
    }
}

// The START/FINISH progress lines of the fixed-size schedulers.
struct slice_event {
    int worker;
    bool start;
    int slice;
};

inline std::vector<slice_event> parse_slice_events(const std::vector<std::string>& lines)
{
    std::vector<slice_event> events;
    for (const auto& line : lines) {
        int worker = -1, slice = -1, consumed = 0;
        char kind[8] = {};
        const int fields = std::sscanf(line.c_str(), "Thread %d %7s slice %d%n", &worker, kind, &slice, &consumed);
        const std::string word(kind);
        EXPECT_TRUE(fields == 3 && consumed == static_cast<int>(line.size()) && (word == "START" || word == "FINISH"))
            << "malformed line: " << line;
        events.push_back({worker, word == "START", slice});
    }
    return events;
}

// Every slice below `slice_count` has one START and then one FINISH, by one worker
// below `workers`, with nothing else of that worker between them. Returns the
// slices of each worker in the order it processed them.
inline std::vector<std::vector<int>> check_slice_events(const std::vector<slice_event>& events, int slice_count,
                                                        int workers)
{
    std::vector<std::vector<int>> per_worker(static_cast<std::size_t>(workers));
    std::vector<int> owner(static_cast<std::size_t>(slice_count), -1);
    std::vector<int> open(static_cast<std::size_t>(workers), -1);
    for (const auto& e : events) {
        if (e.worker < 0 || e.worker >= workers || e.slice < 0 || e.slice >= slice_count) {
            ADD_FAILURE() << "line names worker " << e.worker << " and slice " << e.slice;
            continue;
        }
        const auto w = static_cast<std::size_t>(e.worker);
        const auto s = static_cast<std::size_t>(e.slice);
        if (e.start) {
            EXPECT_EQ(open[w], -1) << "worker " << e.worker << " starts " << e.slice << " inside " << open[w];
            EXPECT_EQ(owner[s], -1) << "slice " << e.slice << " started twice";
            owner[s] = e.worker;
            open[w] = e.slice;
            per_worker[w].push_back(e.slice);
        } else {
            EXPECT_EQ(open[w], e.slice) << "worker " << e.worker << " finishes " << e.slice << " unstarted";
            open[w] = -1;
        }
    }
    for (int s = 0; s < slice_count; ++s) EXPECT_NE(owner[static_cast<std::size_t>(s)], -1) << "slice " << s << " never started";
    for (int w = 0; w < workers; ++w) EXPECT_EQ(open[static_cast<std::size_t>(w)], -1) << "worker " << w << " left a slice open";
    return per_worker;
}

// Runs `workers` threads of `worker` on a thread group and returns what they printed.
template <class Index>
std::vector<std::string> run_workers(void (*worker)(Index), Index workers)
{
    stdout_capture capture;
    boost::thread_group group;
    for (Index i = 0; i < workers; ++i) group.create_thread(boost::bind(worker, i));
    group.join_all();
    return lines_of(capture.finish());
}

// Random sizes for stress rounds, each round from a seed of its own so that a
// failing round can be replayed alone: SUITE_STRESS_SEED=<seed>
// SUITE_STRESS_ROUNDS=1. SUITE_STRESS_ROUNDS sets the count (default 200).
struct stress_sizes {
    int n, slices, workers, chunk;
};

template <class Round>
void run_stress_rounds(Round round)
{
    const char* seed_text = std::getenv("SUITE_STRESS_SEED");
    const char* rounds_text = std::getenv("SUITE_STRESS_ROUNDS");
    const unsigned base = seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 20261218u;
    const int rounds = rounds_text ? std::atoi(rounds_text) : 200;
    for (int r = 0; r < rounds; ++r) {
        const unsigned seed = base + static_cast<unsigned>(r);
        std::mt19937 gen(seed);
        auto pick = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
        const stress_sizes sizes{pick(0, 12), pick(0, 3000), pick(1, 64), pick(1, 7)};
        SCOPED_TRACE(::testing::Message() << "round with SUITE_STRESS_SEED=" << seed << ": n " << sizes.n << ", "
                                          << sizes.slices << " slices, " << sizes.workers << " workers, chunk "
                                          << sizes.chunk);
        round(sizes, gen);
        if (::testing::Test::HasFailure()) return;
    }
}
