// A library loop named by its settings, as the catalogue's rows name it, so
// that the runner's table decides the loops the sweep and the
// microbenchmarks run:
//   omp:<static|dynamic|guided>:<chunk>   (static with chunk 0: even blocks)
//   tbb:<simple|auto>:<grain>
// Its includers link the reference loops (OpenMP's schedule kinds and
// parse_count).
#pragma once

#include <omp.h>

#include <string>

#include "reference_job.hpp"

enum class loop_library { omp, tbb };

struct loop_spec {
    loop_library library = loop_library::omp;
    omp_sched_t schedule = omp_sched_static;  // omp: static, dynamic or guided
    bool simple = false;                      // tbb: simple_partitioner, else auto_partitioner
    int chunk = 0;                            // omp: the chunk; tbb: the grain
};

// False, leaving `loop` as it was, when `text` is no loop of the form above:
// exactly three fields, a chunk from 0 to 1,000,000, and 0 only for static.
inline bool parse_loop_spec(const std::string& text, loop_spec& loop)
{
    const auto first = text.find(':');
    const auto second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos) return false;
    const std::string library = text.substr(0, first);
    const std::string policy = text.substr(first + 1, second - first - 1);
    int chunk = 0;
    if (!parse_count(text.c_str() + second + 1, 0, 1000000, chunk)) return false;
    loop_spec found;
    found.chunk = chunk;
    if (library == "omp") {
        if (policy == "static")
            found.schedule = omp_sched_static;
        else if (chunk > 0 && policy == "dynamic")
            found.schedule = omp_sched_dynamic;
        else if (chunk > 0 && policy == "guided")
            found.schedule = omp_sched_guided;
        else
            return false;
    } else if (library == "tbb" && chunk > 0 && (policy == "simple" || policy == "auto")) {
        found.library = loop_library::tbb;
        found.simple = policy == "simple";
    } else {
        return false;
    }
    loop = found;
    return true;
}
