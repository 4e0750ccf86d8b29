"""tools/bench interfere: every strategy under co-running load, and what its
run costs the co-runners.

A scenario is a block of timed runs with K busy co-runner threads beside them
(bench/interfere/spin_counter.c), started before the block and stopped after
it, or, with --quota, the programs under a cgroup v2 CPU quota instead. In
every round of a block each program runs once, checked, and the co-runners'
throughput is read while it ran and then over an equal time alone, so what a
strategy takes from its neighbours is a measured ratio from the same block.
"""

import contextlib
import json
import os
import sys
import tempfile
from pathlib import Path

from bench.runner import build, ends, exports, machine, options, outdir, quiet

NAME = "interfere"
HELP = "every strategy under co-running load, and what it costs its neighbours"
DESCRIPTION = ("Run every strategy under co-running load, checked, and measure both sides: the program's slowdown "
               "and the co-runners' throughput kept.")
DEFAULT_ROUNDS = 10
# The runner reads the programs' output at this much higher priority, when it
# may, so that it sees each line as it comes even beside 2P busy threads; the
# programs and co-runners run at the priority it was started with.
RUNNER_NICE_BOOST = 10
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats", "matplotlib.pyplot")


def default_loads(processors):
    return sorted({0, max(1, processors // 2), processors, 2 * processors})


def parse_jobs(text):
    from bench.interfere.plan import jobs

    chosen = options.names(text, [job.key for job in jobs()], what="job")
    if "omp_dynamic100_window_workers" in chosen and "window_sort" not in chosen:
        raise options.UsageError("omp_dynamic100_window_workers runs on window_sort's worker count: "
                                 "add window_sort to --jobs")
    return chosen


def selected_jobs(args):
    """The keys of the jobs to run: those named by --jobs, or the programs'
    of --programs, each with its twins that run beside co-runners."""
    from bench.interfere.plan import default_jobs

    if args.jobs:
        return args.jobs
    return [job.key for job in default_jobs() if job.program in args.programs]


def quiet_lines(document):
    """The --quiet lines: each program's slowdown in each scenario, and every skipped scenario."""
    lines = []
    for scenario in document.get("scenarios", []):
        if scenario.get("skipped"):
            lines.append(f"{scenario['id']}: skipped: {scenario['skipped']}")
        for program, entry in (scenario.get("programs") or {}).items():
            slowdown = entry.get("slowdown")
            if slowdown:
                lines.append(f"{scenario['id']} {program}: {quiet.number(slowdown.get('ratio'))}x quiet "
                             f"[{quiet.number(slowdown.get('low'))}, {quiet.number(slowdown.get('high'))}]")
    return lines


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "interfere", "interfere.json", 2,
    page="interfere.md",
    title="Under co-running load (slowdown, and what the co-runners kept)",
    quiet=quiet_lines,
    compared=True,
)


def add_arguments(parser):
    from bench.interfere.plan import LONG_ROUNDS, default_jobs, jobs
    from bench.interfere.corunners import MAX_CORUNNERS

    processors = machine.processor_count()
    parser.add_argument("--load", type=options.typed(options.counts, low=0, high=MAX_CORUNNERS,
                                                      what=f"a list of co-runner counts (for example 0,8,16; "
                                                           f"at most {MAX_CORUNNERS})"),
                        default=default_loads(processors), metavar="K,K,...",
                        help=f"co-runner thread counts, at most {MAX_CORUNNERS} (default 0,P/2,P,2P with "
                        f"P={processors}, the processors this process may use; 0, the quiet scenario, is always "
                        "run)")
    defaults = [job.key for job in default_jobs()]
    candidates = [job.key for job in jobs() if job.key not in defaults]
    programs = list(dict.fromkeys(job.program for job in default_jobs()))
    chosen = parser.add_mutually_exclusive_group()
    chosen.add_argument("--programs", type=options.typed(options.names, known=programs, what="program"),
                        default=programs, metavar="a,b",
                        help=f"programs to run, each with its twins, as in the main job (default all: "
                        f"{', '.join(programs)})")
    chosen.add_argument("--jobs", type=options.typed(parse_jobs), metavar="a,b",
                        help=f"the catalogue's jobs to run instead, one by one ({', '.join(defaults)}; also "
                        f"{', '.join(candidates)}: window_sort with its monitor's other measures, to set "
                        "against window_sort's own, see docs/monitor.md)")
    options.add_rounds(parser, f"rounds per scenario (default {DEFAULT_ROUNDS}; window_sort and the large-job "
                       f"twins at most {LONG_ROUNDS})", DEFAULT_ROUNDS)
    parser.add_argument("--quota", type=options.typed(options.count, low=1, high=100,
                                                       what="a percentage from 1 to 100"),
                        metavar="PCT",
                        help="also run the programs under a cgroup v2 CPU quota of PCT%% of all processors")
    parser.add_argument("--out", default=str(build.ROOT / "report" / "interfere"),
                        help="report folder (default report/interfere/)")
    build.add_arguments(parser)


@contextlib.contextmanager
def runner_priority():
    """Raises this process's priority by RUNNER_NICE_BOOST where allowed and
    starts every child at the priority it had; yields both nice values."""
    base = os.getpriority(os.PRIO_PROCESS, 0)
    try:
        os.setpriority(os.PRIO_PROCESS, 0, base - RUNNER_NICE_BOOST)
        boosted = True
    except PermissionError:
        boosted = False
    try:
        yield {"runner_nice": os.getpriority(os.PRIO_PROCESS, 0), "programs_nice": base, "boosted": boosted}
    finally:
        if boosted:
            os.setpriority(os.PRIO_PROCESS, 0, base)


def run(args, progress):
    from bench.interfere.corunners import CORUNNER

    args.out = outdir.validate_out(args.out, REPORT)
    # The co-runners' P and the loads' unit.
    processors = machine.processor_count()
    build_dir = build.prepare(args, progress)
    bin_dir = build_dir / "bin"
    from bench.interfere.plan import jobs
    from bench.runner.execute import missing_binaries

    selected = selected_jobs(args)
    chosen = [job for job in jobs() if job.key in selected]
    missing = missing_binaries(bin_dir, [job.binary for job in chosen] + ([CORUNNER] if any(args.load) else []))
    if missing:
        print(f"{args.prog}: {bin_dir} has no {', '.join(missing)}; nothing was run", file=sys.stderr)
        # A build this run made and that lacks them failed; a folder named
        # to be used as it is was the wrong one.
        return 2 if args.no_build else 1
    with runner_priority() as priority:
        return run_scenarios(args, chosen, bin_dir, build_dir, processors, priority, progress)


def run_scenarios(args, chosen, bin_dir, build_dir, processors, priority, progress):
    from bench.interfere import blocks, plan, quota, report, time_shares

    scenarios = plan.plan_scenarios(args.load, args.quota)
    rounds = plan.block_plan(chosen, args.rounds)
    by_key = {job.key: job for job in chosen}
    machine_info = machine.describe_machine(build_dir)
    records, summaries, failures = [], {}, []
    with contextlib.ExitStack() as stack:
        quota_join, skipped = quota.prepare_quota(scenarios, processors, stack, args.prog)
        with outdir.publish(args.out) as folder, tempfile.TemporaryDirectory(prefix="interfere-") as scratch:
            runs_dir = folder / "runs"
            runs_dir.mkdir()
            for s in scenarios:
                if s.id in skipped:
                    continue
                progress.stage(f"{s.id} ({s.label})", len(rounds), "runs")
                block_records, loads = blocks.run_block(s, rounds, by_key, bin_dir, Path(scratch), runs_dir, progress,
                                                        quota_join if s.quota_pct is not None else None,
                                                        priority["programs_nice"] if priority["boosted"] else None)
                progress.end_stage()
                records += block_records
                failures += [f"{r.scenario} {r.job} round {r.round}: {r.reason}" for r in block_records
                             if not r.checked]
                summaries[s.id] = {"loads": loads}
            quiet = [r for r in records if r.scenario == "k0"]
            for s in scenarios:
                if s.id in summaries:
                    summaries[s.id]["summary"] = blocks.summarize_block(
                        [r for r in records if r.scenario == s.id], [] if s.quiet else quiet)
            corunner_info = {"program": "spin_counter", "description": "K threads each repeating a fixed unit of "
                             "integer work (2,000 xorshift steps) and counting units in a shared file read at the "
                             "interval's two ends", "processors": processors,
                             "runner_nice": priority["runner_nice"], "programs_nice": priority["programs_nice"]}
            progress.stage("report")
            document = report.build_document(machine_info, scenarios, skipped, summaries, records, corunner_info)
            (folder / "interfere.json").write_text(json.dumps(document, indent=1) + "\n")
            exports.write_exports(folder, document["machine"], document["samples"], "tools/bench interfere")
            report.write_csv(folder / "interfere.csv", scenarios, records)
            plots = []
            if report.plot_interference(folder / "interference.png", scenarios, summaries, chosen):
                plots.append(("interference.png", "each strategy's slowdown against the co-runners' loss, per load"))
            if time_shares.plot_time_shares(folder / "time_shares.png", scenarios, summaries, chosen):
                plots.append(("time_shares.png", "where each strategy's workers spent their time, per load"))
            if report.plot_window_under_load(folder / "window_under_load.png", scenarios, summaries, records):
                plots.append(("window_under_load.png", "window_sort's window and reading through one run per load"))
            report.write_markdown(folder / "interfere.md", document, scenarios, summaries, plots, failures)
            progress.end_stage()

    for s in scenarios:
        if s.id in summaries:
            print(f"\n{s.label} ({s.id})")
            print(report.scenario_table(s, summaries[s.id]["summary"], markdown=False))
    print(f"\nreport: {args.out / 'interfere.md'}")
    return ends.failed(args.prog, f"{len(failures)} runs failed their check (each ended its block)", failures)
