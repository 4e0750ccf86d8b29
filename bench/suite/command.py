"""tools/bench (run): build, run every job of the catalogue in interleaved
rounds, check every run, and print and write the comparison."""

import dataclasses
import json
import sys
import tempfile
from pathlib import Path

from bench import catalogue, registry
from bench.suite import rounds
from bench.runner import build, ends, exports, machine, options, outdir, quiet

NAME = "run"
HELP = "the main job (the default command)"
DESCRIPTION = ("Build the suite, run every program and its library twins in interleaved rounds, check every run, "
               "and print and write the comparison. Other commands: sweep, interfere, compare, micro "
               "(tools/bench COMMAND --help).")
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats", "matplotlib.pyplot")

# --probe-as's range. Every probe thread reserves an 8 MiB stack from the
# address space (8G gives about 1,000); below 256M window_sort has no room left
# for its 50 MB tensor, and above 32G the probe starts thousands of threads on
# a machine that others share. --full-probe is the unbounded probe, warned of.
PROBE_AS_LOW = 256 << 20
PROBE_AS_HIGH = 32 << 30

FULL_PROBE_WARNING = (
    "tools/bench: --full-probe: window_sort will start threads until the system refuses one. On a large\n"
    "machine this takes minutes and briefly fills the system's process table: while it runs, other\n"
    "programs on this machine may fail to start threads or processes."
)


def quiet_lines(document):
    """The --quiet lines: every pair's verdict and every job that had no checked run."""
    lines = []
    for p in document.get("pairs", []):
        if p.get("ratio") is None:
            lines.append(f"{p['scheduler']} vs {p['label']}: {p.get('no_ratio_reason') or 'no ratio'}")
        else:
            lines.append(f"{p['scheduler']} vs {p['label']}: {quiet.number(p['ratio'])} "
                         f"[{quiet.number(p['ci_low'])}, {quiet.number(p['ci_high'])}] {p['verdict']}")
    lines += [f"{j['job']}: {j['no_run_reason']}" for j in document.get("jobs", []) if j.get("no_run_reason")]
    return lines


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "bench", "results.json", 2,
    page="report.md",
    quiet=quiet_lines,
    compared=True,
)


def add_arguments(parser):
    options.add_rounds(parser, "timed rounds of every job, small and large (sets both counts below)")
    options.add_rounds(parser, f"timed rounds of the small job (default {rounds.DEFAULT_SMALL_ROUNDS})",
                       name="--small-rounds")
    options.add_rounds(parser, f"timed rounds of window_sort and its twins (default {rounds.DEFAULT_LARGE_ROUNDS})",
                       name="--large-rounds")
    parser.add_argument("--programs", type=options.typed(options.names, known=catalogue.programs(), what="program"),
                        default=catalogue.programs(),
                        help="comma-separated programs to run, each with its twins (default: all six)")
    parser.add_argument("--no-twins", action="store_true", help="leave out the library twins")
    parser.add_argument("--out", default=str(build.ROOT / "report"), help="report folder (default report/)")
    build.add_arguments(parser)
    parser.add_argument("--probe-as", type=options.typed(options.size, low=PROBE_AS_LOW, high=PROBE_AS_HIGH,
                                                          example="8G; from 256M to 32G"),
                        default=catalogue.PROBE_ADDRESS_SPACE, metavar="SIZE",
                        help="address-space limit that bounds window_sort's thread probe (default 8G; from 256M, "
                        "which leaves room for its tensor, to 32G, about 4,000 threads; --full-probe for none)")
    parser.add_argument("--full-probe", action="store_true",
                        help="run window_sort's probe unbounded (minutes on a large machine)")
    parser.add_argument("--micro", action="store_true",
                        help="also run the microbenchmarks and report their ratios")
    parser.add_argument("--migrations", action="store_true",
                        help="count each run's processor migrations too (their counter lengthens a short timed "
                        "interval by about 1%%)")


def build_document(machine_description, warnings, args, records, job_summaries, pairs):
    from bench.runner.record import counted

    samples = [{"id": s.job, "unit": "us", "label": s.label,
                "values": [r.timed_us for r in counted(records, s.job)],
                **({"workers": round(s.workers)} if s.workers else {})}
               for s in job_summaries if catalogue.job(s.job).timer]
    return {
        **outdir.header(REPORT),
        "machine": machine_description,
        "warnings": warnings,
        "samples": samples,
        "probe": {"bounded": False} if args.full_probe else {"bounded": True, "address_space_bytes": args.probe_as},
        "rounds": rounds.RoundPolicy.from_args(args).entry(),
        "jobs": [dataclasses.asdict(s) for s in job_summaries],
        "pairs": [dataclasses.asdict(p) for p in pairs],
        "runs": [r.to_json() for r in records],
    }


def run(args, progress):
    args.out = outdir.validate_out(args.out, REPORT, inside=registry.inside_main_report())
    if args.full_probe and "window_sort" in args.programs:
        print(FULL_PROBE_WARNING, file=sys.stderr)
    build_dir = build.prepare(args, progress)
    from bench.render.tables import text_table
    from bench.runner import execute, microbenchmarks
    from bench.runner.plan import groups_of, plan_rounds
    from bench.suite import report, summary

    bins = build_dir / "bin"
    jobs = catalogue.jobs_for(args.programs, twins=not args.no_twins)
    missing = execute.missing_binaries(bins, [job.binary for job in jobs])
    if missing:
        # A build made without the library loops, for one.
        print(f"{args.prog}: {bins} has no {', '.join(missing)}; nothing was run", file=sys.stderr)
        return 2 if args.no_build else 1
    policy = rounds.RoundPolicy.from_args(args)
    planned = policy.planned
    records = []
    stop = rounds.EarlyStop(policy, {group[0].program: group for group in groups_of(jobs)}, records,
                            on_stop=progress.shrink)

    described = machine.describe_machine(build_dir)
    warnings = machine.machine_warnings(described)
    for w in warnings:
        print(f"{args.prog}: warning: {w}", file=sys.stderr)
    late_warnings = []

    with outdir.publish(args.out, keep=[k.name for k in registry.inside_main_report()]) as staging, \
            tempfile.TemporaryDirectory(prefix="bench-") as scratch:
        (staging / "runs").mkdir()
        context = execute.Context(bin_dir=bins, runs_dir=staging / "runs", scratch_dir=Path(scratch),
                                  probe_as=args.probe_as, full_probe=args.full_probe,
                                  processors=machine.processor_count(), online=machine.online_processors(),
                                  interval_timer=bins / "libinterval_timer.so", count_migrations=args.migrations)
        # The warm-up round and every job's rounds, less those a program skips once settled.
        progress.stage("runs", len(jobs) + sum(planned(j) for j in jobs), "runs")
        execute.execute(plan_rounds(jobs, planned, goes_on=stop.goes_on), context, progress,
                        {j.key: j for j in jobs}, records)
        progress.end_stage()
        job_summaries, pairs = summary.summarize(jobs, records, lambda job: rounds.rounds_ran(records, job),
                                                 stop.confidence_of)
        foreign = sum(s.foreign_load_runs or 0 for s in job_summaries if s.job == "window_sort")
        if foreign:
            late_warnings.append(f"{foreign} window_sort runs saw foreign load (marked * in its table)")
        document = build_document(described, warnings + late_warnings, args, records, job_summaries, pairs)
        micro_failures = []
        if args.micro:
            document["micro"], micro_failures = microbenchmarks.run_microbenchmarks(
                bins, staging / "micro", context.window_workers, progress)
            document["micro_note"] = microbenchmarks.NOTE
            microbenchmarks.write_report(staging / "micro", document["micro"], micro_failures, described)
        progress.stage("report")
        (staging / "results.json").write_text(json.dumps(document, indent=1) + "\n")
        exports.write_exports(staging, described, document["samples"], "tools/bench",
                              ratios=[(f"{p.scheduler}_vs_{p.twin}", p.ratio, p.ci_low, p.ci_high) for p in pairs])
        report.write_csv(staging / "results.csv", records, described)
        plots = report.draw_plots(staging, jobs, records, pairs)
        report.write_markdown(staging / "report.md", document, job_summaries, pairs, records, plots,
                              report.sub_report_links(args.out, staging))
        progress.end_stage()

    print(report.table_text(document, job_summaries, pairs, records))
    if args.micro:
        print()
        print(text_table(*microbenchmarks.rows(document["micro"])))
    for w in late_warnings:
        print(f"{args.prog}: warning: {w}", file=sys.stderr)
    print(f"\nreport: {args.out / 'report.md'}")
    for failure in micro_failures:
        print(f"{args.prog}: microbenchmark failed: {failure}", file=sys.stderr)
    failures = report.failure_lines(records)
    return ends.failed(args.prog, f"{len(failures)} of {len(records)} runs failed their check", failures) or \
        (1 if micro_failures else 0)
