// Command-line options shared by the reference tools.
#pragma once

#include <getopt.h>

#include <cstring>
#include <string>

#include "job_sizes.hpp"
#include "processor_count.hpp"
#include "reference_job.hpp"

// The values in force when an option is absent. A tool sets its own policy before parsing and
// replaces a chunk of 0 afterwards.
struct reference_options {
    reference_job job;
    std::string policy;  // the tool's schedule or partitioner name
    int chunk = 0;       // 0: the tool's default
    std::string interval_file;
    bool help = false;
};

// Parses --job, --threads, --lines, --interval-file and the tool's policy
// option (--schedule or --partitioner) with its chunk option (--chunk or
// --grain). Returns 0, or the exit status 2 after a message on standard error.
inline int parse_reference_options(const char* tool, int argc, char** argv, const char* policy_option,
                                   const char* chunk_option, reference_options& options)
{
    // The last member of each entry is the value getopt_long returns. Both tools' differently
    // named policy and chunk options map to 'p' and 'c', so one switch serves them; the zero entry
    // ends the table.
    const option long_options[] = {
        {"job", required_argument, nullptr, 'j'},
        {"threads", required_argument, nullptr, 't'},
        {policy_option, required_argument, nullptr, 'p'},
        {chunk_option, required_argument, nullptr, 'c'},
        {"lines", required_argument, nullptr, 'l'},
        {"interval-file", required_argument, nullptr, 'i'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Needed because an explicit --threads 4 looks the same as the default of 4.
    bool threads_given = false;
    bool lines_given = false;
    // Silences getopt's own messages, as the cases below write theirs. The leading ':' in the
    // option string makes a missing value return ':' instead of '?'.
    opterr = 0;
    optind = 1;
    for (int opt; (opt = getopt_long(argc, argv, ":h", long_options, nullptr)) != -1;) {
        switch (opt) {
        case 'j':
            if (std::strcmp(optarg, "small") != 0 && std::strcmp(optarg, "large") != 0)
                return usage_error(tool, std::string("unknown job '") + optarg + "' (small or large)");
            // Only the flag is set here; the sizes follow after the loop, so the last --job given
            // decides.
            options.job.large = std::strcmp(optarg, "large") == 0;
            break;
        case 't':
            if (!parse_count(optarg, 1, 4096, options.job.threads))
                return usage_error(tool, std::string("--threads takes a count from 1 to 4096, not '") + optarg + "'");
            threads_given = true;
            break;
        case 'p':
            options.policy = optarg;
            break;
        case 'c':
            // The lower limit of 1 keeps 0 free to mean "not given".
            if (!parse_count(optarg, 1, 1000000, options.chunk))
                return usage_error(tool, std::string("--") + chunk_option + " takes a count from 1 to 1000000, not '" +
                                             optarg + "'");
            break;
        case 'l':
            if (std::strcmp(optarg, "start-finish") != 0 && std::strcmp(optarg, "per-slice") != 0)
                return usage_error(tool, std::string("unknown lines '") + optarg + "' (start-finish or per-slice)");
            options.job.line_per_slice = std::strcmp(optarg, "per-slice") == 0;
            lines_given = true;
            break;
        case 'i':
            // An empty name, as in "--interval-file=", would otherwise pass for no file at all in
            // run_reference_job.
            if (*optarg == '\0') return usage_error(tool, "--interval-file needs a file name");
            options.interval_file = optarg;
            break;
        case 'h':
            // Ends parsing at once: arguments after --help are not examined, but an error before
            // it still wins.
            options.help = true;
            return 0;
        case ':':
            // optind has already moved past the option, so the entry before it is the one lacking
            // a value.
            return usage_error(tool, std::string("option '") + argv[optind - 1] + "' needs a value");
        default:
            return usage_error(tool, std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // Whatever is left from optind on is not an option, and the tools take no plain arguments.
    if (optind < argc) return usage_error(tool, std::string("unexpected argument '") + argv[optind] + "'");
    // Checked after the loop because --lines may come before --job.
    if (options.job.large && lines_given)
        return usage_error(tool, "--lines applies to the small job; the large job writes a line per chunk");
    // The small sizes need no branch, being the defaults of reference_job.
    if (options.job.large) {
        options.job.n = static_cast<int>(job_sizes::large_n);
        options.job.slices = static_cast<int>(job_sizes::large_slices);
    }
    if (!threads_given && options.job.large) options.job.threads = static_cast<int>(processor_count());
    return 0;
}
