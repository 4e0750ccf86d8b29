"""tools/bench micro: the microbenchmarks alone, into a report of their own."""

import sys

from bench.runner import build, machine, options, outdir, quiet

NAME = "micro"
HELP = "the microbenchmarks alone"
DESCRIPTION = ("Build the suite and run its Google Benchmark microbenchmarks: each scheduler's worker against its "
               "library twins, the row against a raw pointer, the monitor's reading against an atomic load. "
               "Writes micro.md, micro.json and each binary's Google Benchmark JSON.")
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats")


def quiet_lines(document):
    """The --quiet lines: each ratio with its interval and goal, and every binary that failed."""
    return [f"{e['name']}: {quiet.number(e.get('value'), 3)} [{quiet.number(e.get('ci_low'), 3)}, {quiet.number(e.get('ci_high'), 3)}]"
            + (f" goal {e['goal']:g}: {e['goal_verdict']}" if e.get("goal") and e.get("goal_verdict") else "")
            for e in document.get("entries", [])] + [f"failed: {f}" for f in document.get("failures", [])]


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "micro", "micro.json", 1,
    page="micro.md",
    title="Microbenchmarks (each scheduler's worker against its twin in a persistent pool)",
    quiet=quiet_lines,
)


def add_arguments(parser):
    parser.add_argument("--window-workers", type=options.typed(options.count, low=1, high=4096), metavar="N",
                        help="window_sort's worker count for its pair (default: the processor count)")
    parser.add_argument("--out", default=str(build.ROOT / "report" / "micro"),
                        help="report folder (default report/micro/)")
    build.add_arguments(parser)


def run(args, progress):
    args.out = outdir.validate_out(args.out, REPORT)
    build_dir = build.prepare(args, progress)
    from bench.render.tables import text_table
    from bench.runner import microbenchmarks

    bins = build_dir / "bin"
    described = machine.describe_machine(build_dir)
    with outdir.publish(args.out) as folder:
        entries, failures = microbenchmarks.run_microbenchmarks(bins, folder, args.window_workers, progress)
        microbenchmarks.write_report(folder, entries, failures, described)
    print(text_table(*microbenchmarks.rows(entries)))
    print(f"\nreport: {args.out / 'micro.md'}")
    for failure in failures:
        print(f"{args.prog}: microbenchmark failed: {failure}", file=sys.stderr)
    return 1 if failures else 0
