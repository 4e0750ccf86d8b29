"""Runs the Google Benchmark microbenchmarks and turns their medians into ratios."""

import json
import subprocess

REPETITIONS = 5

# name: (binary, numerator benchmark, denominator benchmark, goal: the ratio at most)
RATIOS = {
    "row_vs_raw_n6": ("micro_row", "BM_quick_sort_row/6", "BM_quick_sort_raw/6", 1.05),
    "row_vs_raw_n10": ("micro_row", "BM_quick_sort_row/10", "BM_quick_sort_raw/10", 1.05),
    "row_vs_std_sort_n6": ("micro_row", "BM_quick_sort_row/6", "BM_std_sort/6", None),
    "row_vs_std_sort_n10": ("micro_row", "BM_quick_sort_row/10", "BM_std_sort/10", None),
    "unit_sort_vs_omp_dynamic1": ("micro_unit_sort", "BM_unit_sort_worker/real_time", "BM_omp_dynamic_1/real_time",
                                  1.10),
    "batch_sort_vs_omp_dynamic3": ("micro_batch_sort", "BM_batch_sort_worker/real_time",
                                   "BM_omp_dynamic_3/real_time", 1.10),
    "deque_sort_vs_tbb_simple2": ("micro_deque_sort", "BM_deque_sort_worker/real_time",
                                  "BM_tbb/simple:1/real_time", 1.10),
    "deque_sort_vs_tbb_auto": ("micro_deque_sort", "BM_deque_sort_worker/real_time", "BM_tbb/simple:0/real_time",
                               1.10),
    "pace_sort_vs_omp_guided": ("micro_pace_sort", "BM_pace_sort_worker/real_time", "BM_omp_guided_1/real_time",
                                None),
    "window_sort_vs_omp_dynamic100": ("micro_window_sort", "BM_window_sort_worker/real_time",
                                      "BM_omp_dynamic_100/real_time", None),
    "ewma_read_vs_atomic_load": ("micro_monitor", "BM_utilization_reading", "BM_atomic_load", None),
    "probe_thread_vs_create_join": ("micro_monitor", "BM_probe_per_thread/iterations:20/manual_time",
                                    "BM_thread_create_join/real_time", None),
}
# name: (binary, benchmark, goal: at most this many nanoseconds)
FIGURES = {"ewma_read_ns": ("micro_monitor", "BM_utilization_reading", 20.0)}

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians_ns(report):
    """Median real time in ns of each benchmark of one Google Benchmark JSON report."""
    medians = {}
    for b in report["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            medians[b["run_name"]] = b["real_time"] * UNIT_NS[b["time_unit"]]
    return medians


def ratios_from(medians_by_binary):
    """Ratios and figures from {binary: {benchmark: median ns}}; missing ones are left out."""
    ratios, figures = {}, {}
    for name, (binary, top, bottom, _) in RATIOS.items():
        medians = medians_by_binary.get(binary, {})
        if top in medians and medians.get(bottom):
            ratios[name] = medians[top] / medians[bottom]
    for name, (binary, benchmark, _) in FIGURES.items():
        if benchmark in medians_by_binary.get(binary, {}):
            figures[name] = medians_by_binary[binary][benchmark]
    return ratios, figures


def run_microbenchmarks(bin_dir, out_dir):
    """Runs every microbenchmark binary; returns (ratios, figures, failures)."""
    out_dir.mkdir(parents=True, exist_ok=True)
    medians_by_binary, failures = {}, []
    for binary in dict.fromkeys(b for b, *_ in RATIOS.values()):
        result_file = out_dir / f"{binary}.json"
        command = [str(bin_dir / binary), f"--benchmark_repetitions={REPETITIONS}",
                   "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
                   "--benchmark_min_time=0.2", f"--benchmark_out={result_file}", "--benchmark_out_format=json"]
        print(f"micro: {binary}", flush=True)
        completed = subprocess.run(command, capture_output=True, text=True, timeout=1800)
        if completed.returncode != 0:
            failures.append(f"{binary}: exit status {completed.returncode}: {completed.stderr.strip()[-300:]}")
            continue
        medians_by_binary[binary] = medians_ns(json.loads(result_file.read_text()))
    ratios, figures = ratios_from(medians_by_binary)
    return ratios, figures, failures


def goal_of(name):
    return RATIOS[name][3] if name in RATIOS else FIGURES[name][2]
