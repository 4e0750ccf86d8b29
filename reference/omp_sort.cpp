// The suite's job on one OpenMP loop: schedule(static), schedule(dynamic,K)
// or schedule(guided,K), for comparison with the suite's schedulers.
#include <iostream>

#include "omp_loop.hpp"
#include "reference_options.hpp"
#include "stdout_check.hpp"

namespace {

// The defaults stated here are set in main, reference_job and parse_reference_options, so a change
// there has to be repeated in this text.
const char usage[] =
    "Usage: omp_sort [--job small|large] [--schedule static|dynamic|guided] [--chunk K] [--threads N]\n"
    "       [--lines start-finish|per-slice] [--interval-file FILE]\n"
    "Sorts every row of the suite's tensor in one OpenMP loop and prints progress lines and the total\n"
    "time in the suite's format.\n"
    "  --job small          500 slices of 6 x 6, START and FINISH lines per slice (default)\n"
    "  --job large          500,000 slices of 10 x 10, one line per chunk of 100 slices\n"
    "  --schedule KIND      the loop's schedule (default dynamic)\n"
    "  --chunk K            the schedule's chunk (default 1; static without it splits evenly)\n"
    "  --threads N          threads (default 4 for the small job, the processor count for the large)\n"
    "  --lines KIND         small job: START and FINISH per slice, or one line per slice\n"
    "  --interval-file FILE also write the timed interval in ns to FILE, as JSON\n";

}  // namespace

int main(int argc, char** argv)
{
    watch_stdout();
    reference_options options;
    // Set before parsing, since the parser leaves policy alone when --schedule is absent.
    options.policy = "dynamic";
    // Help also returns status 0, which is why options.help is tested separately.
    if (const int status = parse_reference_options("omp_sort", argc, argv, "schedule", "chunk", options)) return status;
    if (options.help) {
        std::cout << usage;
        return 0;
    }
    // Assigned on each path that goes on, as an unknown name returns from the last branch.
    omp_sched_t kind;
    if (options.policy == "static")
        kind = omp_sched_static;
    else if (options.policy == "dynamic")
        kind = omp_sched_dynamic;
    else if (options.policy == "guided")
        kind = omp_sched_guided;
    else
        return usage_error("omp_sort", "unknown schedule '" + options.policy + "' (static, dynamic or guided)");
    // 0 means that --chunk was not given, as the parser accepts only 1 and up. Static then keeps 0
    // for even blocks, such as 125 slices for each of 4 threads out of 500, while dynamic and
    // guided get 1.
    const int chunk = options.chunk != 0 ? options.chunk : kind == omp_sched_static ? 0 : 1;

    // The whole body runs inside the timed interval, including the call that sets the schedule.
    const auto sort = [&](unsigned char* data) { omp_sort_slices(options.job, data, kind, chunk); };
    const int status = run_reference_job("omp_sort", options.job, options.interval_file, sort);
    return finish_stdout(status);
}
