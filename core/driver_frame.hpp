// The main shared by the fixed-size schedulers: size, seed, allocate and fill
// the tensor, run the program's preparation, time k workers on a thread group,
// print the sorted tensor, the program's report and the total line, free.
//
// Failures end the run with one line on standard error and status 1: a tensor
// or preparation that cannot be allocated, or a worker that cannot be
// started. Workers already started are joined before the line is written, and
// everything allocated is freed.
#pragma once

#include <cstddef>
#include <ctime>
#include <iostream>
#include <new>

#include "job_sizes.hpp"
#include "output_labels.hpp"
#include "steady_timing.hpp"
#include "tensor_store.hpp"
#include "worker_start.hpp"

struct frame_program {
    void (*worker)(int);
    const char* heading;      // written before the tensor
    const char* total_label;  // written before the elapsed milliseconds
    void (*prepare)();        // after the fill, before the clock; null if none
    void (*report)();         // after the tensor, before the total line; null if none
    void (*release)();        // after the tensor is freed; null if none
};

struct frame_globals {
    unsigned char*& tensor;
    int& n;
    int& slices;
    int& k;
};

inline int run_driver_frame(const frame_program& program, frame_globals g)
{
    g.n = job_sizes::small_n;
    g.slices = job_sizes::small_slices;
    g.k = job_sizes::small_workers;
    srandom(static_cast<unsigned int>(time(nullptr)));

    const int elements = g.slices * g.n * g.n;
    try {
        g.tensor = new unsigned char[static_cast<std::size_t>(elements)];
    } catch (const std::bad_alloc&) {
        std::cerr << "Failed to allocate tensor of " << elements << " bytes: out of memory\n";
        return 1;
    }
    fill_tensor_random(g.tensor, g.n, g.slices);

    auto free_all = [&] {
        delete[] g.tensor;
        g.tensor = nullptr;
        if (program.release) program.release();
    };

    if (program.prepare) {
        try {
            program.prepare();
        } catch (const std::bad_alloc&) {
            std::cerr << prepare_failure_line;
            free_all();
            return 1;
        }
    }

    // Made before the clock starts; its thread objects go when the run ends.
    boost::thread_group group;
    worker_start_failure<int> failure;
    const auto elapsed = time_steady([&] { failure = start_and_join_workers(group, program.worker, g.k); });
    if (failure.failed) {
        report_start_failure(std::cerr, failure, g.k);
        free_all();
        return 1;
    }

    std::cout << program.heading;
    print_tensor(std::cout, g.tensor, g.n, g.slices);
    if (program.report) program.report();
    std::cout << program.total_label << whole_milliseconds(elapsed) << " ms\n";

    free_all();
    return 0;
}
