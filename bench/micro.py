"""Runs the Google Benchmark microbenchmarks and turns their repetitions into
ratios with bootstrap intervals, and figures."""

import json
import os
import subprocess
import time

import catalogue
import stats

REPETITIONS = 15
MIN_TIME_S = 0.2
# A ratio is reported when its interval's half-width is at most this share of it.
HALF_WIDTH_GOAL = 0.05
SMALL_WORKERS = catalogue.SMALL_WORKERS

NOTE = ("Each scheduler's worker in a persistent pool against its library twin on the same job, at the program's "
        "own worker count and at the processor count, output to /dev/null; window_sort's worker is steered by the "
        "real monitor. Ratios: median of one benchmark's repetitions over the other's, randomly interleaved, with a "
        "bootstrap 95% interval; a ratio whose denominator is below the clock's resolution is left out.")


def _scheduler_ratios(processors, window_workers):
    """(name, binary, numerator, denominator, goal) of every scheduler
    against its twin, at each worker count."""
    ratios = []
    for workers in dict.fromkeys([SMALL_WORKERS, processors]):
        for base, binary, top, bottom, goal in [
            ("unit_sort_vs_omp_dynamic1", "micro_unit_sort", "BM_unit_sort_worker", "BM_omp_dynamic_1", 1.10),
            ("batch_sort_vs_omp_dynamic3", "micro_batch_sort", "BM_batch_sort_worker", "BM_omp_dynamic_3", 1.10),
            ("pace_sort_vs_omp_guided", "micro_pace_sort", "BM_pace_sort_worker", "BM_omp_guided_1", None),
        ]:
            ratios.append((f"{base}_{workers}_workers", binary, f"{top}/workers:{workers}/real_time",
                           f"{bottom}/workers:{workers}/real_time", goal))
        for partitioner, simple in (("simple2", 1), ("auto", 0)):
            ratios.append((f"deque_sort_vs_tbb_{partitioner}_{workers}_workers", "micro_deque_sort",
                           f"BM_deque_sort_worker/workers:{workers}/real_time",
                           f"BM_tbb/workers:{workers}/simple:{simple}/real_time", 1.10))
    for workers in dict.fromkeys([window_workers, processors]):
        ratios.append((f"window_sort_vs_omp_dynamic100_{workers}_workers", "micro_window_sort",
                       f"BM_window_sort_worker/workers:{workers}/real_time",
                       f"BM_omp_dynamic_100/workers:{workers}/real_time", None))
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
# name: (binary, benchmark, goal)
PAIRED_RATIOS = {
    "row_vs_raw_n6": ("micro_row", "BM_row_over_raw/6/manual_time", 1.05),
    "row_vs_raw_n10": ("micro_row", "BM_row_over_raw/10/manual_time", 1.05),
}
# name: (binary, benchmark, goal: at most this many nanoseconds)
FIGURES = {"ewma_read_ns": ("micro_monitor", "BM_utilization_reading", 20.0)}

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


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


def paired_ratio_entry(name, ratios, goal):
    """The median of per-repetition ratios measured in pairs, with its
    interval."""
    value = stats.median(ratios)
    low, high = stats.bootstrap_ci(ratios)
    entry = {"name": name, "unit": "ratio", "value": value, "ci_low": low, "ci_high": high, "goal": goal,
             "goal_verdict": _goal_verdict(goal, low, high), "note": ""}
    half_width = (high - low) / 2 / value
    if half_width > HALF_WIDTH_GOAL:
        entry["note"] = (f"interval half-width {half_width:.1%}, above {HALF_WIDTH_GOAL:.0%}: "
                         f"{REPETITIONS} repetitions do not resolve it on this machine now")
    return entry


def entries_from(values_by_binary, ratios, resolution_ns, counters_by_binary=None):
    """Ratio and figure entries from {binary: {benchmark: [ns, ...]}} and the
    paired ratios' {binary: {benchmark: [ratio, ...]}}; missing benchmarks are
    left out."""
    entries = []
    for name, binary, top, bottom, goal in ratios:
        values = values_by_binary.get(binary, {})
        if values.get(top) and values.get(bottom):
            entries.append(ratio_entry(name, values[top], values[bottom], goal, resolution_ns))
    for name, (binary, benchmark, goal) in PAIRED_RATIOS.items():
        ratios_found = (counters_by_binary or {}).get(binary, {}).get(benchmark)
        if ratios_found:
            entries.append(paired_ratio_entry(name, ratios_found, goal))
    for name, (binary, benchmark, goal) in FIGURES.items():
        values = values_by_binary.get(binary, {}).get(benchmark)
        if values:
            value = stats.median(values)
            low, high = stats.bootstrap_ci(values)
            entries.append({"name": name, "unit": "ns", "value": value, "ci_low": low, "ci_high": high,
                            "goal": goal, "goal_verdict": _goal_verdict(goal, low, high), "note": ""})
    return entries


def run_microbenchmarks(bin_dir, out_dir, window_workers):
    """Runs every microbenchmark binary; returns (entries, failures)."""
    processors = os.cpu_count() or 1
    ratios = _scheduler_ratios(processors, window_workers or processors) + OTHER_RATIOS
    out_dir.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, **catalogue.PASSIVE)
    values_by_binary, counters_by_binary, failures = {}, {}, []
    for binary in dict.fromkeys(r[1] for r in ratios):
        result_file = out_dir / f"{binary}.json"
        command = [str(bin_dir / binary), f"--benchmark_repetitions={REPETITIONS}",
                   "--benchmark_enable_random_interleaving=true", f"--benchmark_min_time={MIN_TIME_S}",
                   f"--benchmark_out={result_file}", "--benchmark_out_format=json"]
        if binary == "micro_window_sort":
            command.append(f"--window_workers={window_workers or processors}")
        print(f"micro: {binary}", flush=True)
        # A binary that is missing, hangs or leaves no readable results is
        # one failure in the report, as a non-zero exit is.
        try:
            completed = subprocess.run(command, capture_output=True, text=True, timeout=1800, env=env)
            if completed.returncode != 0:
                failures.append(f"{binary}: exit status {completed.returncode}: {completed.stderr.strip()[-300:]}")
                continue
            result = json.loads(result_file.read_text())
        except subprocess.TimeoutExpired as e:
            failures.append(f"{binary}: no result within {e.timeout:g} s")
            continue
        except (OSError, ValueError) as e:
            failures.append(f"{binary}: {e}")
            continue
        values_by_binary[binary] = repetitions_ns(result)
        counters_by_binary[binary] = repetition_counters(result, "ratio")
    return entries_from(values_by_binary, ratios, clock_resolution_ns(), counters_by_binary), failures
