"""tools/bench micro: the microbenchmarks alone, into a report of their own."""

import sys

from bench.runner import build, machine, options, outdir

NAME = "micro"
KIND = "micro"  # the report it writes (outdir.REPORT_KINDS)
HELP = "the microbenchmarks alone"
DESCRIPTION = ("Build the suite and run its Google Benchmark microbenchmarks: each scheduler's worker against its "
               "library twins, the row against a raw pointer, the monitor's reading against an atomic load. "
               "Writes micro.md, micro.json and each binary's Google Benchmark JSON.")
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats")


def add_arguments(parser):
    parser.add_argument("--window-workers", type=options.typed(options.count, low=1, high=4096), metavar="N",
                        help="window_sort's worker count for its pair (default: the processor count)")
    parser.add_argument("--out", default=str(build.ROOT / "report" / "micro"),
                        help="report folder (default report/micro/)")


def run(args, progress):
    args.out = outdir.validate_out(args.out, outdir.report_file(KIND))
    build.run_setup(progress)
    from bench.render.tables import text_table
    from bench.runner import microbenchmarks

    bins = build.build_dir() / "bin"
    described = machine.describe_machine(build.build_dir())
    with outdir.publish(args.out) as folder:
        entries, failures = microbenchmarks.run_microbenchmarks(bins, folder, args.window_workers, progress)
        microbenchmarks.write_report(folder, entries, failures, described)
    print(text_table(*microbenchmarks.rows(entries)))
    print(f"\nreport: {args.out / 'micro.md'}")
    for failure in failures:
        print(f"{args.prog}: microbenchmark failed: {failure}", file=sys.stderr)
    return 1 if failures else 0
