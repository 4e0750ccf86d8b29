"""The suite's main job: run every program several times, check every run,
summarise and draw the comparison. tools/bench is the way in."""

import argparse
import datetime
import importlib
import json
import os
import platform
import re
import subprocess
import sys
import time
from pathlib import Path

import micro
import report
import stats
import suite_output

ROOT = Path(__file__).resolve().parent.parent

SCHEDULERS = ["unit_sort", "batch_sort", "deque_sort", "pace_sort", "window_sort"]
PROGRAMS = SCHEDULERS + ["row_demo"]
WINDOW_RUNS = 3
DEFAULT_RUNS = 10
DEFAULT_PROBE_AS = 8 << 30
TIMEOUT_S = {"window_sort": 1800}
DEFAULT_TIMEOUT_S = 120

FULL_PROBE_WARNING = (
    "bench: --full-probe: window_sort will start threads until the system refuses one. On a large\n"
    "machine this takes minutes and briefly fills the system's process table: while it runs, other\n"
    "programs on this machine may fail to start threads or processes."
)


def parse_size(text):
    """'8G', '512M', '4096K' or a byte count; binary units."""
    m = re.fullmatch(r"(\d+)([KMGT]?)(?:i?B)?", text.strip(), re.IGNORECASE)
    if not m or int(m[1]) == 0:
        raise argparse.ArgumentTypeError(f"not a size: {text!r} (for example 8G, 512M or 1073741824)")
    return int(m[1]) << {"": 0, "K": 10, "M": 20, "G": 30, "T": 40}[m[2].upper()]


def parse_runs(text):
    if not re.fullmatch(r"\d+", text) or int(text) < 1:
        raise argparse.ArgumentTypeError(f"not a run count: {text!r} (a whole number, at least 1)")
    return int(text)


def parse_programs(text):
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in PROGRAMS]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown program {', '.join(unknown) or '(none given)'}; choose from {', '.join(PROGRAMS)}"
        )
    return list(dict.fromkeys(names))


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="tools/bench",
        description="Build the suite, run every program several times interleaved, check every run, "
        "and print and write the comparison.",
    )
    parser.add_argument("--runs", type=parse_runs, default=DEFAULT_RUNS,
                        help=f"runs of each scheduler (default {DEFAULT_RUNS}; window_sort at most {WINDOW_RUNS})")
    parser.add_argument("--programs", type=parse_programs, default=PROGRAMS,
                        help="comma-separated programs to run (default: all six)")
    parser.add_argument("--out", type=Path, default=ROOT / "report", help="report folder (default report/)")
    parser.add_argument("--probe-as", type=parse_size, default=DEFAULT_PROBE_AS, metavar="SIZE",
                        help="address-space limit that bounds window_sort's thread probe (default 8G)")
    parser.add_argument("--full-probe", action="store_true",
                        help="run window_sort's probe unbounded (minutes on a large machine)")
    parser.add_argument("--micro", action="store_true",
                        help="also run the microbenchmarks and report their ratios")
    return parser.parse_args(argv)


# The library loop nearest to each scheduler, on the same job: (name, binary,
# arguments). "{workers}" stands for the worker count of window_sort's latest
# checked run in the same round.
REFERENCES = {
    "unit_sort": [("omp dynamic,1", "omp_sort", ["--schedule", "dynamic", "--chunk", "1"])],
    "batch_sort": [("omp dynamic,3", "omp_sort", ["--schedule", "dynamic", "--chunk", "3"])],
    "pace_sort": [("omp guided", "omp_sort", ["--schedule", "guided"])],
    "deque_sort": [("tbb simple,2", "tbb_sort", ["--partitioner", "simple", "--grain", "2"]),
                   ("tbb auto", "tbb_sort", ["--partitioner", "auto"])],
    "window_sort": [("omp dynamic,100 @ processors", "omp_sort", ["--job", "large", "--schedule", "dynamic",
                                                                  "--chunk", "100"]),
                    ("omp dynamic,100 @ window workers", "omp_sort", ["--job", "large", "--schedule", "dynamic",
                                                                      "--chunk", "100", "--threads", "{workers}"])],
}
REFERENCE_PAIR = {name: program for program, refs in REFERENCES.items() for name, _, _ in refs}
REFERENCE_COMMAND = {name: (binary, args) for refs in REFERENCES.values() for name, binary, args in refs}


def runs_large_job(job):
    return "--job" in REFERENCE_COMMAND[job][1]


def run_plan(programs, runs, references=True):
    """(job, run number) in round-robin order, so that drift of the machine
    spreads over every program, each scheduler followed by its library loops;
    row_demo once, first."""
    jobs = []
    for p in programs:
        jobs.append(p)
        if references:
            jobs.extend(name for name, _, _ in REFERENCES.get(p, []))

    def count(job):
        program = REFERENCE_PAIR.get(job, job)
        return 1 if program == "row_demo" else min(runs, WINDOW_RUNS) if program == "window_sort" else runs

    plan = []
    for i in range(1, max(count(j) for j in jobs) + 1):
        plan.extend((j, i) for j in jobs if i <= count(j))
    return plan


def check_run(job, status, stdout, stderr, threads=None):
    """The run's figures, or raises OutputError with the reason it failed its check."""
    if status != 0:
        last = stderr.strip().splitlines()[-1] if stderr.strip() else "no message"
        raise suite_output.OutputError(f"exit status {status}: {last}")
    if job == "window_sort":
        return suite_output.parse_window_sort(stdout, stderr)
    if stderr:
        raise suite_output.OutputError(f"unexpected standard error: {stderr.splitlines()[0]!r}")
    if job == "row_demo":
        return suite_output.parse_row_demo(stdout)
    if job in REFERENCE_PAIR:
        if runs_large_job(job):
            return suite_output.parse_reference_large(stdout, threads)
        return suite_output.parse_fixed_program("unit_sort", stdout, workers=threads)
    return suite_output.parse_fixed_program(job, stdout)


def run_figures(program, figures):
    """What results.json keeps of a checked run."""
    kept = {"slices_per_worker": figures.get("slices_per_worker")}
    if program == "pace_sort":
        kept["claims"] = figures["claims"]
    if program == "window_sort":
        in_flight = [c["in_flight"] for c in figures["chunks"]]
        kept.update({
            "probe_count": figures["probe_count"],
            "processors": figures["processors"],
            "workers": figures["workers"],
            "final_window": figures["final_window"],
            "final_ewma_raw": figures["final_ewma_raw"],
            "window_halvings": figures["window_decreases"],
            "mean_in_flight": stats.mean(in_flight),
            "max_in_flight": max(in_flight),
            "chunks": {key: [c[key] for c in figures["chunks"]] for key in ("cwnd", "in_flight", "ewma_raw")},
        })
    return kept


class Progress:
    """One line updated in place on a terminal; plain lines otherwise."""

    def __init__(self, total):
        self.total = total
        self.tty = sys.stdout.isatty()

    def show(self, i, program, outcome):
        text = f"run {i} of {self.total}: {program}: {outcome}"
        if self.tty:
            sys.stdout.write("\r\033[K" + text)
        else:
            sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def done(self):
        if self.tty:
            sys.stdout.write("\n")


def reference_command(job, window_workers):
    """The command of a library loop and its thread count, or None when it
    needs window_sort's worker count and no run has given one."""
    binary, arguments = REFERENCE_COMMAND[job]
    if "{workers}" in arguments:
        if window_workers is None:
            return None
        arguments = [str(window_workers) if a == "{workers}" else a for a in arguments]
    threads = int(arguments[arguments.index("--threads") + 1]) if "--threads" in arguments else None
    if threads is None:
        threads = (os.cpu_count() or 1) if runs_large_job(job) else 4
    return [binary, *arguments], threads


def command_for(job, args, window_workers):
    """The command line of a job and its thread count (None for the suite's
    programs, which report their own), or None when a library loop needs
    window_sort's worker count and no run has given one."""
    bin_dir = ROOT / "build" / "bin"
    if job not in REFERENCE_PAIR:
        command = [str(bin_dir / job)]
        if job == "window_sort" and not args.full_probe:
            command = ["prlimit", f"--as={args.probe_as}", *command]
        return command, None
    found = reference_command(job, window_workers)
    if found is None:
        return None
    (binary, *arguments), threads = found
    return [str(bin_dir / binary), *arguments], threads


def run_once(command, cwd, timeout):
    """(exit status or None after the timeout, stdout, stderr)."""
    try:
        completed = subprocess.run(command, cwd=cwd, capture_output=True, text=True, timeout=timeout)
        return completed.returncode, completed.stdout, completed.stderr
    except subprocess.TimeoutExpired as e:
        def text(captured):
            return captured.decode(errors="replace") if isinstance(captured, bytes) else (captured or "")
        return None, text(e.stdout), text(e.stderr)


def execute(plan, args, runs_dir):
    results = []
    progress = Progress(len(plan))
    window_workers = None
    for i, (job, number) in enumerate(plan, 1):
        progress.show(i, job, "running")
        record = {"program": job, "run": number, "order": i}
        if job in REFERENCE_PAIR:
            record["paired_with"] = REFERENCE_PAIR[job]
        found = command_for(job, args, window_workers)
        if found is None:
            record.update(ok=False, total_ms=None, reason="no checked window_sort run gave a worker count")
        else:
            command, threads = found
            timeout = TIMEOUT_S.get(REFERENCE_PAIR.get(job, job), DEFAULT_TIMEOUT_S)
            started = time.monotonic()
            status, stdout, stderr = run_once(command, runs_dir, timeout)
            stem = re.sub(r"[^A-Za-z0-9]+", "_", job).strip("_") + f"-{number:02d}"
            (runs_dir / f"{stem}.stdout").write_text(stdout)
            (runs_dir / f"{stem}.stderr").write_text(stderr)
            record.update(command=command, wall_s=round(time.monotonic() - started, 3), exit_status=status,
                          stdout=f"runs/{stem}.stdout", stderr=f"runs/{stem}.stderr")
            try:
                if status is None:
                    raise suite_output.OutputError(f"no end within {timeout} s")
                figures = check_run(job, status, stdout, stderr, threads)
                if job == "window_sort":
                    window_workers = figures["workers"]
                record.update(ok=True, total_ms=figures.get("total_ms"), figures=run_figures(job, figures))
            except suite_output.OutputError as e:
                record.update(ok=False, reason=str(e), total_ms=None)
        results.append(record)
        if not record["ok"]:
            outcome = f"FAILED: {record['reason']}"
        else:
            outcome = "checked" if job == "row_demo" else f"{record['total_ms']} ms"
        progress.show(i, job, outcome)
        if not record["ok"] and progress.tty:
            sys.stdout.write("\n")
    progress.done()
    return results


def command_output(command):
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=10).stdout.strip()
    except (OSError, subprocess.TimeoutExpired):
        return ""


def describe_machine():
    cpu_model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    boost = ""
    try:
        m = re.search(r'#define BOOST_LIB_VERSION "([^"]+)"', Path("/usr/include/boost/version.hpp").read_text())
        boost = m[1].replace("_", ".") if m else ""
    except OSError:
        pass
    compiler = command_output(["c++", "--version"])
    revision = command_output(["git", "-C", str(ROOT), "rev-parse", "HEAD"])
    if revision and command_output(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"]):
        revision += " (with uncommitted changes)"
    return {
        "cores": os.cpu_count(),
        "cpu_model": cpu_model,
        "kernel": platform.release(),
        "boost": boost,
        "compiler": compiler.splitlines()[0] if compiler else "",
        "git_revision": revision,
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }


# `tools/bench NAME ...` hands the rest of the command line to bench/NAME.py.
SUBCOMMANDS = ("sweep", "interfere", "compare")


def main(argv):
    if argv and argv[0] in SUBCOMMANDS:
        return importlib.import_module(argv[0]).main(argv[1:])
    args = parse_args(argv)
    if args.full_probe and "window_sort" in args.programs:
        print(FULL_PROBE_WARNING, file=sys.stderr)
    setup = subprocess.run([str(ROOT / "tools" / "setup")])
    if setup.returncode != 0:
        print("bench: the build failed; nothing was run", file=sys.stderr)
        return 1

    out = args.out.resolve()
    runs_dir = out / "runs"
    runs_dir.mkdir(parents=True, exist_ok=True)
    for old in runs_dir.glob("*.std*"):
        old.unlink()

    plan = run_plan(args.programs, args.runs)
    results = execute(plan, args, runs_dir)
    probe = ({"bounded": False} if args.full_probe else {"bounded": True, "address_space_bytes": args.probe_as})
    document = {"machine": describe_machine(), "probe": probe, "noise_rule": report.NOISE_RULE,
                "runs": results}
    summary = report.summarize_programs(args.programs, results)
    comparison = report.compare_with_references(summary, results, REFERENCES)
    document["summary"] = summary
    document["references"] = comparison

    micro_failures = []
    if args.micro:
        ratios, figures, micro_failures = micro.run_microbenchmarks(ROOT / "build" / "bin", out / "micro")
        document["ratios"] = ratios
        document["micro_figures"] = figures

    (out / "results.json").write_text(json.dumps(document, indent=1) + "\n")
    report.write_csv(out / "results.csv", results)
    plots = report.draw_plots(out, results)
    report.write_markdown(out / "report.md", document, summary, comparison, plots)

    print()
    print(report.table_text(summary, comparison, probe))
    if args.micro:
        print()
        for name, value in document["ratios"].items():
            print(f"ratio {name}: {value:.2f}")
        for name, value in document["micro_figures"].items():
            print(f"figure {name}: {value:.2f}")
    print(f"\nreport: {out / 'report.md'}")
    for failure in micro_failures:
        print(f"bench: microbenchmark failed: {failure}", file=sys.stderr)
    failures = [r for r in results if not r["ok"]]
    if failures:
        print(f"bench: {len(failures)} of {len(results)} runs failed their check:", file=sys.stderr)
        for r in failures:
            print(f"  {r['program']} run {r['run']}: {r['reason']}", file=sys.stderr)
        return 1
    return 1 if micro_failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
