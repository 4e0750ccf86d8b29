"""The Google Benchmark microbenchmarks: each scheduler's worker against the
loops beside it, and the row and the monitor against what they replace; their
repetitions become ratios with their intervals, and figures."""

import json
import time

from bench import catalogue, registry, stats
from bench.render.formats import UNIT_NS
from bench.runner import machine, processes

REPETITIONS = 15
MIN_TIME_S = 0.2
TIMEOUT_S = 1800
# A ratio is reported when its interval's half-width is at most this share of it.
HALF_WIDTH_GOAL = 0.05

NOTE = ("Each scheduler's worker in a persistent pool against its library twin on the same job, at the program's "
        "own worker count and at the processor count, in pairs: both sides in every iteration, in turns, with the "
        "lines written to /dev/null, and again with the lines made but dropped (_no_lines); window_sort's worker is "
        "steered by the real monitor. A pair's ratio is the median over repetitions of one side's total over the "
        "other's; other ratios, of one benchmark's median over another's, randomly interleaved. Intervals: "
        "95% (bench/stats.py); a ratio whose denominator is below the clock's resolution is left out.")


def micro_twins(scheduler):
    """The twins of a scheduler that the microbenchmarks pair with its worker."""
    return [twin for twin in catalogue.twins_of(scheduler) if twin.micro]


def scheduler_pairs(processors, window_workers):
    """(name, binary, benchmark, goal) of every scheduler's worker against
    each twin beside it, measured in pairs, at the scheduler's own worker
    count and at the processor count, with the lines written and with the
    lines made but dropped (_no_lines), from the catalogue."""
    pairs = []
    for scheduler in catalogue.schedulers():
        large = any(j.size == "large" for j in scheduler.jobs)
        for workers in dict.fromkeys([window_workers if large else catalogue.SMALL_WORKERS, processors]):
            for twin in micro_twins(scheduler.key):
                for lines, suffix, goal in ((1, "", twin.micro_goal), (0, "_no_lines", None)):
                    pairs.append((f"{scheduler.key}_vs_{twin.key}_{workers}_workers{suffix}", f"micro_{scheduler.key}",
                                  f"BM_{scheduler.key}_vs_{twin.key}/workers:{workers}/lines:{lines}/manual_time",
                                  goal))
    return pairs


def twins_argument(scheduler):
    """The --twins argument of a scheduler's microbenchmark: the key and library
    settings of each twin beside it that the microbenchmarks pair with it;
    None when there is none, and its binary is not run."""
    twins = [f"{twin.key}={twin.settings}" for twin in micro_twins(scheduler)]
    return "--twins=" + ",".join(twins) if twins else None


def scheduler_twins():
    """{binary: its --twins argument} of each scheduler's microbenchmark that
    has twins."""
    found = {f"micro_{s.key}": twins_argument(s.key) for s in catalogue.schedulers()}
    return {binary: twins for binary, twins in found.items() if twins}


def pool_ratios(processors):
    """(name, binary, numerator, denominator, goal) of the pool's empty pass
    against an empty OpenMP region and an empty oneTBB loop, at the fixed-size
    programs' worker count and at the processor count."""
    ratios = []
    for workers in dict.fromkeys([catalogue.SMALL_WORKERS, processors]):
        pool = f"BM_pool_empty_pass/workers:{workers}/real_time"
        ratios += [(f"pool_vs_omp_empty_pass_{workers}_workers", "micro_pool", pool,
                    f"BM_omp_empty_region/workers:{workers}/real_time", 1.10),
                   (f"pool_vs_tbb_empty_pass_{workers}_workers", "micro_pool", pool,
                    f"BM_tbb_empty_parallel_for/workers:{workers}/real_time", None)]
    return ratios


OTHER_RATIOS = [
    ("row_vs_std_sort_n6", "micro_row", "BM_quick_sort_row/6", "BM_std_sort/6", None),
    ("row_vs_std_sort_n10", "micro_row", "BM_quick_sort_row/10", "BM_std_sort/10", None),
    ("ewma_read_vs_atomic_load", "micro_monitor", "BM_utilization_reading", "BM_atomic_load", None),
    ("probe_thread_vs_create_join", "micro_monitor", "BM_probe_per_thread/iterations:20/manual_time",
     "BM_thread_create_join/real_time", None),
]
# Ratios a benchmark measures within each iteration, both sides on the same
# data in turns, and reports as its counter "ratio": one value a repetition.
# (name, binary, benchmark, goal)
OTHER_PAIRS = [
    ("row_vs_raw_n6", "micro_row", "BM_row_over_raw/6/manual_time", 1.05),
    ("row_vs_raw_n10", "micro_row", "BM_row_over_raw/10/manual_time", 1.05),
]
# name: (binary, benchmark, goal: at most this many nanoseconds)
FIGURES = {"ewma_read_ns": ("micro_monitor", "BM_utilization_reading", 20.0)}

def clock_resolution_ns():
    return max(1.0, time.clock_getres(time.CLOCK_MONOTONIC) * 1e9)


def repetitions_ns(report):
    """{benchmark: [real time in ns of each repetition]} of one Google
    Benchmark JSON report."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "iteration":
            found.setdefault(b["run_name"], []).append(b["real_time"] * UNIT_NS[b["time_unit"]])
    return found


def repetition_counters(report, counter):
    """{benchmark: [the counter's value in each repetition]}."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "iteration" and counter in b:
            found.setdefault(b["run_name"], []).append(float(b[counter]))
    return found


def _goal_verdict(goal, low, high):
    if goal is None:
        return None
    return "met" if high <= goal else "missed" if low > goal else "not resolved"


def ratio_entry(name, top_values, bottom_values, goal, resolution_ns):
    entry = {"name": name, "unit": "ratio", "value": None, "ci_low": None, "ci_high": None, "goal": goal, "note": ""}
    bottom = stats.median(bottom_values)
    if bottom < resolution_ns:
        entry["note"] = (f"left out: the denominator, {bottom:.2g} ns, is below the clock's resolution "
                         f"({resolution_ns:g} ns)")
        return entry
    ratio, low, high = stats.ratio_of_medians_ci(top_values, bottom_values)
    entry.update(value=ratio, ci_low=low, ci_high=high, goal_verdict=_goal_verdict(goal, low, high))
    half_width = (high - low) / 2 / ratio
    if half_width > HALF_WIDTH_GOAL:
        entry["note"] = (f"interval half-width {half_width:.1%}, above {HALF_WIDTH_GOAL:.0%}: "
                         f"{REPETITIONS} repetitions do not resolve it on this machine now")
    return entry


def paired_ratio_entry(name, ratios, goal, sides=None):
    """The median of per-repetition ratios measured in pairs, with its
    interval, and each side's median pass in ns where the pair gives them."""
    value = stats.median(ratios)
    low, high = stats.median_interval(ratios)
    entry = {"name": name, "unit": "ratio", "value": value, "ci_low": low, "ci_high": high, "goal": goal,
             "goal_verdict": _goal_verdict(goal, low, high), "note": ""}
    for side, values in (sides or {}).items():
        entry[side] = stats.median(values)
    half_width = (high - low) / 2 / value
    if half_width > HALF_WIDTH_GOAL:
        entry["note"] = (f"interval half-width {half_width:.1%}, above {HALF_WIDTH_GOAL:.0%}: "
                         f"{REPETITIONS} repetitions do not resolve it on this machine now")
    return entry


PAIR_SIDES = ("scheduler_ns", "twin_ns")


def entries_from(values_by_binary, ratios, resolution_ns, counters_by_binary=None, pairs=()):
    """Ratio and figure entries from {binary: {benchmark: [ns, ...]}}, and of
    the pairs from {binary: {counter: {benchmark: [value, ...]}}}; missing
    benchmarks are left out."""
    counters = counters_by_binary or {}
    entries = []
    for name, binary, top, bottom, goal in ratios:
        values = values_by_binary.get(binary, {})
        if values.get(top) and values.get(bottom):
            entries.append(ratio_entry(name, values[top], values[bottom], goal, resolution_ns))
    for name, binary, benchmark, goal in list(pairs) + OTHER_PAIRS:
        found = counters.get(binary, {})
        if found.get("ratio", {}).get(benchmark):
            sides = {side: found[side][benchmark] for side in PAIR_SIDES if found.get(side, {}).get(benchmark)}
            entries.append(paired_ratio_entry(name, found["ratio"][benchmark], goal, sides))
    for name, (binary, benchmark, goal) in FIGURES.items():
        values = values_by_binary.get(binary, {}).get(benchmark)
        if values:
            value = stats.median(values)
            low, high = stats.median_interval(values)
            entries.append({"name": name, "unit": "ns", "value": value, "ci_low": low, "ci_high": high,
                            "goal": goal, "goal_verdict": _goal_verdict(goal, low, high), "note": ""})
    return entries


def run_microbenchmarks(bin_dir, out_dir, window_workers, progress):
    """Runs every microbenchmark binary, its results kept in out_dir;
    returns (entries, failures)."""
    processors = machine.processor_count()
    window_workers = window_workers or processors
    ratios = pool_ratios(processors) + OTHER_RATIOS
    pairs = scheduler_pairs(processors, window_workers)
    out_dir.mkdir(parents=True, exist_ok=True)
    env = machine.program_env(catalogue.PASSIVE)
    values_by_binary, counters_by_binary, failures = {}, {}, []
    twins = scheduler_twins()
    binaries = list(dict.fromkeys([p[1] for p in pairs] + [r[1] for r in ratios + OTHER_PAIRS]))
    progress.stage("microbenchmarks", len(binaries), "programs")
    for binary in binaries:
        result_file = out_dir / f"{binary}.json"
        command = [str(bin_dir / binary), f"--benchmark_repetitions={REPETITIONS}",
                   "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={MIN_TIME_S}",
                   f"--benchmark_out={result_file}", "--benchmark_out_format=json"]
        if binary in twins:
            command.append(twins[binary])
        if binary == "micro_window_sort":
            command.append(f"--window_workers={window_workers}")
        failure = _run_one(binary, command, env, result_file, values_by_binary, counters_by_binary)
        if failure:
            failures.append(failure)
        progress.advance(failure or binary, failed=bool(failure))
    progress.end_stage()
    return entries_from(values_by_binary, ratios, clock_resolution_ns(), counters_by_binary, pairs), failures


def _run_one(binary, command, env, result_file, values_by_binary, counters_by_binary):
    """Runs one binary and reads its results; the failure's line, or None.
    A binary that is missing, hangs or leaves no readable results is one
    failure in the report, as a non-zero exit is."""
    try:
        done = processes.run_command(command, env, TIMEOUT_S)
    except processes.CannotStart as e:
        return f"{binary}: {e}"
    except OSError as e:
        return f"{binary}: {e.strerror or e}"
    if done.status is None:
        return f"{binary}: no result within {TIMEOUT_S:g} s"
    if done.status != 0:
        return f"{binary}: exit status {done.status}: {done.stderr.strip()[-300:]}"
    try:
        result = json.loads(result_file.read_text())
    except (OSError, ValueError) as e:
        return f"{binary}: {e}"
    values_by_binary[binary] = repetitions_ns(result)
    counters_by_binary[binary] = {c: repetition_counters(result, c) for c in ("ratio", *PAIR_SIDES)}
    return None


def rows(entries):
    """The entries as table rows."""
    header = ["figure", "value", "95% interval", "goal", "note"]
    found = []
    for m in entries:
        value = "-" if m.get("value") is None else f"{m['value']:.3g}{' ns' if m['unit'] == 'ns' else ''}"
        interval = "-" if m.get("ci_low") is None else f"{m['ci_low']:.3g} - {m['ci_high']:.3g}"
        goal = "-" if m.get("goal") is None else f"at most {m['goal']:g}: {m.get('goal_verdict', '')}"
        found.append([m["name"], value, interval, goal, m.get("note", "")])
    return header, found


def write_exports(folder, entries, machine_description):
    """The binaries' Google Benchmark JSON merged into one file, which
    compare.py reads as any Google Benchmark output, and the entries as a
    metric map (bmf.json)."""
    import json

    from bench.runner import exports

    merged = {"context": exports.context(machine_description, "tools/bench micro"), "benchmarks": []}
    for result in sorted(folder.glob("micro_*.json")):
        try:
            merged["benchmarks"] += json.loads(result.read_text()).get("benchmarks", [])
        except (OSError, ValueError, AttributeError):
            continue
    (folder / exports.GOOGLE_BENCHMARK_FILE).write_text(json.dumps(merged, indent=1) + "\n")
    metrics = {}
    for e in entries:
        if e.get("value") is not None:
            metric = "ratio" if e["unit"] == "ratio" else "latency"
            metrics.setdefault(e["name"], {})[metric] = {"value": e["value"], "lower_value": e.get("ci_low"),
                                                        "upper_value": e.get("ci_high")}
    (folder / exports.BMF_FILE).write_text(json.dumps(metrics, indent=1) + "\n")


def write_report(folder, entries, failures, machine_description):
    """micro.json and micro.md beside the binaries' own JSON in folder."""
    import json

    from bench.render.tables import markdown_table
    from bench.runner import outdir

    document = {**outdir.header(registry.kind("micro")), "machine": machine_description,
                "note": NOTE, "entries": entries, "failures": failures}
    (folder / "micro.json").write_text(json.dumps(document, indent=1) + "\n")
    write_exports(folder, entries, machine_description)
    lines = ["# Microbenchmarks", "", NOTE, "", markdown_table(*rows(entries))]
    lines += [""] + [f"- failed: {f}" for f in failures] if failures else []
    lines += ["", "Each binary's Google Benchmark JSON is beside this page (micro_*.json)."]
    (folder / "micro.md").write_text("\n".join(lines) + "\n")


# The smoke tests (tests/CMakeLists.txt) run a scheduler's microbenchmark as
# the runner does, with its twins from the catalogue:
#   python3 -m bench.runner.microbenchmarks BINARY [ARGUMENT ...]
# Status 77, which the tests take as skipped, for a binary without twins.
SKIPPED = 77

if __name__ == "__main__":
    import os
    import sys
    from pathlib import Path

    if len(sys.argv) < 2:
        sys.exit("usage: python3 -m bench.runner.microbenchmarks BINARY [ARGUMENT ...]")
    binary = sys.argv[1]
    twins = scheduler_twins().get(Path(binary).name)
    if twins is None:
        print(f"{binary}: no twins in bench/catalogue.py, so tools/bench micro does not run it", file=sys.stderr)
        sys.exit(SKIPPED)
    os.execv(binary, [binary, twins, *sys.argv[2:]])
