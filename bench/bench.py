"""The suite's main job: run every job of the catalogue in interleaved rounds,
check every run, and print and write the comparison. tools/bench is the way
in; `tools/bench sweep|interfere|compare ...` hands over to those commands.

Only the standard library is imported up here: the options and the report
folder are checked before the build, which installs the rest."""

import argparse
import dataclasses
import importlib
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

import catalogue
import outdir

ROOT = Path(__file__).resolve().parent.parent
SUBCOMMANDS = ("sweep", "interfere", "compare")

# Rounds sized from interleaved measurement (README, "How many rounds"): the
# small job's paired ratios resolve a 10% difference in this many on a quiet
# machine; window_sort's runs take a second, and 20 resolve its pairs.
DEFAULT_ROUNDS = 60
DEFAULT_WINDOW_ROUNDS = 20
DEFAULT_PROBE_AS = 8 << 30

FULL_PROBE_WARNING = (
    "tools/bench: --full-probe: window_sort will start threads until the system refuses one. On a large\n"
    "machine this takes minutes and briefly fills the system's process table: while it runs, other\n"
    "programs on this machine may fail to start threads or processes."
)


class Parser(argparse.ArgumentParser):
    """Option errors as one line and status 2, like the other bad values."""

    def error(self, message):
        raise outdir.UsageError(message)


def parse_size(text):
    """'8G', '512M', '4096K' or a byte count; binary units."""
    m = re.fullmatch(r"(\d+)([KMGT]?)(?:i?B)?", text.strip(), re.IGNORECASE)
    if not m or int(m[1]) == 0:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (for example 8G, 512M or 1073741824)")
    return int(m[1]) << {"": 0, "K": 10, "M": 20, "G": 30, "T": 40}[m[2].upper()]


def parse_rounds(text):
    if not re.fullmatch(r"\d+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a round count: {text!r} (a whole number, at least 1)")
    return int(text)


def parse_programs(text):
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in catalogue.PROGRAMS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown program {', '.join(unknown) or '(none given)'}; choose from {', '.join(catalogue.PROGRAMS)}")
    return list(dict.fromkeys(names))


def parse_args(argv):
    parser = Parser(prog="tools/bench",
                    description="Build the suite, run every program and its library twins in interleaved rounds, "
                                "check every run, and print and write the comparison. Subcommands: "
                                + ", ".join(SUBCOMMANDS) + " (tools/bench NAME --help).")
    parser.add_argument("--runs", type=parse_rounds, metavar="N",
                        help="timed rounds of every job, small and large (sets both counts below)")
    parser.add_argument("--rounds", type=parse_rounds,
                        help=f"timed rounds of the small job (default {DEFAULT_ROUNDS})")
    parser.add_argument("--window-rounds", type=parse_rounds,
                        help=f"timed rounds of window_sort and its twins (default {DEFAULT_WINDOW_ROUNDS})")
    parser.add_argument("--programs", type=parse_programs, default=list(catalogue.PROGRAMS),
                        help="comma-separated programs to run, each with its twins (default: all six)")
    parser.add_argument("--no-twins", action="store_true", help="leave out the library twins")
    parser.add_argument("--out", default=str(ROOT / "report"), help="report folder (default report/)")
    parser.add_argument("--probe-as", type=parse_size, default=DEFAULT_PROBE_AS, metavar="SIZE",
                        help="address-space limit that bounds window_sort's thread probe (default 8G)")
    parser.add_argument("--full-probe", action="store_true",
                        help="run window_sort's probe unbounded (minutes on a large machine)")
    parser.add_argument("--micro", action="store_true",
                        help="also run the microbenchmarks and report their ratios")
    args = parser.parse_args(argv)
    if args.rounds is None:
        args.rounds = args.runs or DEFAULT_ROUNDS
    if args.window_rounds is None:
        args.window_rounds = args.runs or DEFAULT_WINDOW_ROUNDS
    return args


def build_dir():
    return Path(os.environ.get("SUITE_BUILD_DIR") or ROOT / "build").resolve()


def run_setup():
    """tools/setup, unless tools/bench has just run it."""
    if os.environ.get("SUITE_SETUP_DONE") == "1":
        return True
    done = subprocess.run([str(ROOT / "tools" / "setup")]).returncode == 0
    if done:
        os.environ["SUITE_SETUP_DONE"] = "1"
    return done


# What the subcommands import at their top; tools/setup installs them.
SUBCOMMAND_PACKAGES = ("numpy", "scipy", "matplotlib")


def run_subcommand(name, argv):
    """Hands over to bench/NAME.py, installing its packages first on a
    machine that has none of them yet."""
    import importlib.util

    if any(importlib.util.find_spec(p) is None for p in SUBCOMMAND_PACKAGES) and not run_setup():
        print(f"tools/bench {name}: the setup failed; nothing was run", file=sys.stderr)
        return 1
    return importlib.import_module(name).main(argv)


class Progress:
    """One line updated in place on a terminal; plain lines otherwise."""

    def __init__(self, total):
        self.total = total
        self.tty = sys.stdout.isatty()

    def show(self, planned, job, outcome, failed=False):
        when = "warm-up" if planned.round == 0 else f"round {planned.round}"
        text = f"run {planned.order} of {self.total} ({when}): {job.key}: {outcome}"
        if self.tty:
            sys.stdout.write("\r\033[K" + text + ("\n" if failed else ""))
        elif outcome != "running":
            sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def done(self):
        if self.tty:
            sys.stdout.write("\r\033[K")


def build_document(machine_description, warnings, args, records, job_summaries, pairs):
    import runs

    samples = [{"id": s.job, "unit": "us", "label": s.label,
                "values": [r.timed_us for r in runs.counted(records, s.job)]}
               for s in job_summaries if catalogue.BY_KEY[s.job].timer]
    return {
        "schema_version": 1,
        "kind": "bench",
        "machine": machine_description,
        "warnings": warnings,
        "samples": samples,
        "probe": {"bounded": False} if args.full_probe else {"bounded": True, "address_space_bytes": args.probe_as},
        "rounds": {"small": args.rounds, "large": args.window_rounds, "warmup": 1},
        "jobs": [dataclasses.asdict(s) for s in job_summaries],
        "pairs": [dataclasses.asdict(p) for p in pairs],
        "runs": [r.to_json() for r in records],
    }


def run_bench(args, out):
    import machine
    import report
    import runs
    import summary

    bins = build_dir() / "bin"
    jobs = catalogue.jobs_for(args.programs, twins=not args.no_twins)
    missing = runs.missing_binaries(bins, [job.binary for job in jobs])
    if missing:
        # A build made without the library loops, for one.
        print(f"tools/bench: {bins} has no {', '.join(missing)}; nothing was run", file=sys.stderr)
        return 1
    plan = runs.plan_rounds(jobs, args.rounds, args.window_rounds)
    described = machine.describe_machine(build_dir())
    warnings = machine.machine_warnings(described)
    for w in warnings:
        print(f"tools/bench: warning: {w}", file=sys.stderr)
    late_warnings = []

    with outdir.publish(out, keep=outdir.SUB_REPORTS) as staging, \
            tempfile.TemporaryDirectory(prefix="bench-") as scratch:
        (staging / "runs").mkdir()
        context = runs.Context(bin_dir=bins, runs_dir=staging / "runs", scratch_dir=Path(scratch),
                               probe_as=args.probe_as, full_probe=args.full_probe, processors=os.cpu_count() or 1,
                               interval_timer=bins / "libinterval_timer.so")
        records = runs.execute(plan, context, Progress(len(plan)))
        job_summaries, pairs = summary.summarize(jobs, records, args.rounds, args.window_rounds)
        foreign = sum(s.foreign_load_runs or 0 for s in job_summaries if s.job == "window_sort")
        if foreign:
            late_warnings.append(f"{foreign} window_sort runs saw foreign load (marked * in its table)")
        document = build_document(described, warnings + late_warnings, args, records, job_summaries, pairs)
        micro_failures = []
        if args.micro:
            import micro

            document["micro"], micro_failures = micro.run_microbenchmarks(bins, staging / "micro",
                                                                          context.window_workers)
            document["micro_note"] = micro.NOTE
        (staging / "results.json").write_text(json.dumps(document, indent=1) + "\n")
        report.write_csv(staging / "results.csv", records, described)
        plots = report.draw_plots(staging, jobs, records, pairs)
        report.write_markdown(staging / "report.md", document, job_summaries, pairs, records, plots,
                              report.sub_report_links(out))

    print()
    print(report.table_text(document, job_summaries, pairs, records))
    if args.micro:
        print()
        print(report.text_table(*report.micro_rows(document["micro"])))
    for w in late_warnings:
        print(f"tools/bench: warning: {w}", file=sys.stderr)
    print(f"\nreport: {out / 'report.md'}")
    for failure in micro_failures:
        print(f"tools/bench: microbenchmark failed: {failure}", file=sys.stderr)
    failures = report.failure_lines(records)
    if failures:
        print(f"tools/bench: {len(failures)} of {len(records)} runs failed their check:", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 1 if micro_failures else 0


def interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv):
    # A terminal closed or a kill ends the run as Ctrl-C does: the run in
    # progress is stopped and the old report stays whole.
    signal.signal(signal.SIGTERM, interrupt)
    signal.signal(signal.SIGHUP, interrupt)
    if argv and argv[0] in SUBCOMMANDS:
        return run_subcommand(argv[0], argv[1:])
    try:
        args = parse_args(argv)
        out = outdir.validate_out(args.out, "results.json")
    except outdir.UsageError as e:
        print(f"tools/bench: {e}", file=sys.stderr)
        return 2
    if args.full_probe and "window_sort" in args.programs:
        print(FULL_PROBE_WARNING, file=sys.stderr)
    try:
        if not run_setup():
            print("tools/bench: the build failed; nothing was run", file=sys.stderr)
            return 1
        return run_bench(args, out)
    except KeyboardInterrupt:
        if sys.stdout.isatty():
            print()
        print(f"tools/bench: interrupted; {out} holds the report it held before", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
