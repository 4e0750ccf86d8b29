// The suite's job on one oneTBB parallel_for: simple_partitioner with a grain,
// or auto_partitioner, for comparison with the suite's work-stealing scheduler.
#include <iostream>

#include "reference_options.hpp"
#include "stdout_check.hpp"
#include "tbb_loop.hpp"

namespace {

// The defaults stated here are set in main, reference_job and parse_reference_options and have to
// stay in step with them.
const char usage[] =
    "Usage: tbb_sort [--job small|large] [--partitioner simple|auto] [--grain G] [--threads N]\n"
    "       [--lines start-finish|per-slice] [--interval-file FILE]\n"
    "Sorts every row of the suite's tensor in one oneTBB parallel_for and prints progress lines and the\n"
    "total time in the suite's format.\n"
    "  --job small          500 slices of 6 x 6, START and FINISH lines per slice (default)\n"
    "  --job large          500,000 slices of 10 x 10, one line per chunk of 100 slices\n"
    "  --partitioner KIND   simple (split down to the grain) or auto (default simple)\n"
    "  --grain G            the range's grain in slices (default 1)\n"
    "  --threads N          threads (default 4 for the small job, the processor count for the large)\n"
    "  --lines KIND         small job: START and FINISH per slice, or one line per slice\n"
    "  --interval-file FILE also write the timed interval in ns to FILE, as JSON\n";

}  // namespace

int main(int argc, char** argv)
{
    watch_stdout();
    reference_options options;
    // Stands unless --partitioner replaces it during parsing.
    options.policy = "simple";
    // A nonzero status means the message is already written; a request for help returns 0 and is
    // handled next.
    if (const int status = parse_reference_options("tbb_sort", argc, argv, "partitioner", "grain", options))
        return status;
    if (options.help) {
        std::cout << usage;
        return 0;
    }
    // The parser stores any policy text unchecked, since valid names differ between the tools, so
    // this one is checked before it is reduced to a bool below.
    if (options.policy != "simple" && options.policy != "auto")
        return usage_error("tbb_sort", "unknown partitioner '" + options.policy + "' (simple or auto)");
    const bool simple = options.policy == "simple";
    // 0 means that --grain was not given. blocked_range needs a positive grain, which holds here
    // because the parser refuses values below 1. The auto partitioner receives the grain as well.
    const int grain = options.chunk != 0 ? options.chunk : 1;

    // run_reference_job allocates and fills the data, then calls this once between its two clock
    // readings, so creating the arena counts as part of the measured time.
    const auto sort = [&](unsigned char* data) { tbb_sort_slices(options.job, data, simple, grain); };
    const int status = run_reference_job("tbb_sort", options.job, options.interval_file, sort);
    return finish_stdout(status);
}
