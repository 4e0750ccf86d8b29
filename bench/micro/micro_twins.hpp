// The library twins a scheduler's microbenchmark pairs its worker with, as
// the runner passes them from the catalogue (the rows beside the scheduler
// that the microbenchmarks pair with it):
//   --twins=<key>=<loop>,...   e.g. --twins=tbb_simple2=tbb:simple:2,tbb_auto=tbb:auto:1
// A pair is named by the twin's key; the loop is as loop_spec.hpp reads it.
#pragma once

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "loop_spec.hpp"
#include "omp_loop.hpp"
#include "tbb_loop.hpp"

struct twin {
    std::string key;
    loop_spec loop;
};

// The twin's pass: its loop over the job's slices on job.threads threads.
inline void run_twin(const loop_spec& loop, const reference_job& job, unsigned char* data)
{
    if (loop.library == loop_library::omp)
        omp_sort_slices(job, data, loop.schedule, loop.chunk);
    else
        tbb_sort_slices(job, data, loop.simple, loop.chunk);
}

namespace micro_twins_detail {

// A key stays one word of a benchmark's name, whose '/' separates its arguments.
inline bool is_key(const std::string& key)
{
    return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The twins of a list; false with the first item that is not one, or names
// a key twice, in `bad`.
inline bool parse_twins(const std::string& list, std::vector<twin>& twins, std::string& bad)
{
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        const std::size_t equals = item.find('=');
        twin found;
        if (equals != std::string::npos) found.key = item.substr(0, equals);
        const bool repeated = std::any_of(twins.begin(), twins.end(), [&](const twin& t) { return t.key == found.key; });
        if (!is_key(found.key) || repeated || !parse_loop_spec(item.substr(equals + 1), found.loop)) {
            bad = item;
            return false;
        }
        twins.push_back(found);
        if (end == list.size()) return true;
        start = end + 1;
    }
}

}  // namespace micro_twins_detail

// Takes --twins=... out of argv. Without it, with it twice or with a
// malformed one, writes one line to standard error and returns false: the
// binary has nothing to measure, and its caller ends with status 2.
inline bool take_twins(const std::string& program, int& argc, char** argv, std::vector<twin>& twins)
{
    static constexpr char flag[] = "--twins=";
    const auto is_flag = [](const char* arg) { return std::strncmp(arg, flag, sizeof flag - 1) == 0; };
    char** const at = std::find_if(argv + 1, argv + argc, is_flag);
    if (at == argv + argc || std::any_of(at + 1, argv + argc, is_flag)) {
        std::cerr << program << ": needs --twins=<key>=<loop>,... once: the library loops to pair with, as "
                  << "tools/bench micro passes them from bench/catalogue.py\n";
        return false;
    }
    std::string bad;
    if (!micro_twins_detail::parse_twins(*at + sizeof flag - 1, twins, bad)) {
        std::cerr << program << ": --twins: '" << bad << "' is not a <key>=<loop> of its own, the key of "
                  << "letters, digits and '_', the loop omp:<static|dynamic|guided>:<chunk> or "
                  << "tbb:<simple|auto>:<grain>\n";
        return false;
    }
    std::rotate(at, at + 1, argv + argc);
    argv[--argc] = nullptr;
    return true;
}
