"""Every report's figures in the formats other tools read, beside its own
JSON: Google Benchmark's JSON (google-benchmark.json; Debian's
libbenchmark-tools compare.py and the benchmark actions read it) and a plain
name -> metric -> {value, lower_value, upper_value} map (bmf.json, the
Bencher Metric Format that continuous-benchmarking services take).

A report's samples are repeated timings of one thing; each becomes one
Google Benchmark family: an "iteration" entry per round, then the mean,
median and standard deviation as "aggregate" entries, as a run with
--benchmark_repetitions writes them. The suite measures wall time only, so
cpu_time repeats real_time (the readers require the field); the context says
so."""

import json
import statistics

from bench.render.formats import UNIT_NS
from bench.version import suite_version

GOOGLE_BENCHMARK_FILE = "google-benchmark.json"
BMF_FILE = "bmf.json"
CPU_TIME_NOTE = "wall time only: cpu_time repeats real_time"


def _mhz(frequencies):
    """The highest frequency of the description's, a whole number; 0 unknown."""
    found = frequencies.values() if isinstance(frequencies, dict) else frequencies or []
    numbers = [f for f in found if isinstance(f, (int, float)) and not isinstance(f, bool)]
    return int(max(numbers)) if numbers else 0


def context(machine, executable):
    """Google Benchmark's `context` for a report of this machine."""
    load = machine.get("load_at_start") or {}
    return {
        "date": machine.get("date"),
        "host_name": machine.get("hostname"),
        "executable": executable,
        "num_cpus": machine.get("usable_processors") or machine.get("online_cores"),
        "mhz_per_cpu": _mhz(machine.get("frequencies_mhz")),
        "cpu_scaling_enabled": machine.get("governor") not in (None, "performance"),
        "load_avg": [load.get(k) for k in ("loadavg_1m", "loadavg_5m", "loadavg_15m") if load.get(k) is not None],
        "library_build_type": (machine.get("build_type") or "unknown").lower(),
        "caches": [],
        "suite_version": suite_version(),
        "cpu_model": machine.get("cpu_model"),
        "timing": CPU_TIME_NOTE,
    }


def google_benchmark(machine, samples, executable):
    """Google Benchmark's JSON of `samples` (each {"id", "unit", "values"})."""
    benchmarks = []
    for family, sample in enumerate(s for s in samples if s.get("values")):
        name, values, unit = sample["id"], sample["values"], sample.get("unit", "ns")
        common = {"family_index": family, "per_family_instance_index": 0, "run_name": name,
                  "repetitions": len(values), "threads": 1, "time_unit": unit}
        for index, value in enumerate(values):
            benchmarks.append({"name": name, **common, "run_type": "iteration", "repetition_index": index,
                               "iterations": 1, "real_time": value, "cpu_time": value})
        if len(values) > 1:
            for aggregate, value in (("mean", statistics.fmean(values)), ("median", statistics.median(values)),
                                     ("stddev", statistics.stdev(values))):
                benchmarks.append({"name": f"{name}_{aggregate}", **common, "run_type": "aggregate",
                                   "aggregate_name": aggregate, "aggregate_unit": "time",
                                   "iterations": len(values), "real_time": value, "cpu_time": value})
    return {"context": context(machine, executable), "benchmarks": benchmarks}


def bmf(samples, ratios=()):
    """{name: {metric: {value, lower_value, upper_value}}}: each sample's
    median with its bootstrap 95% interval as "latency" in nanoseconds, and
    each (name, ratio, low, high) of `ratios` as "ratio"."""
    from bench import stats

    out = {}
    for sample in samples:
        values = sample.get("values")
        if not values:
            continue
        low, high = stats.bootstrap_ci(values)
        factor = UNIT_NS[sample.get("unit", "ns")]
        out[sample["id"]] = {"latency": {"value": stats.median(values) * factor, "lower_value": low * factor,
                                         "upper_value": high * factor}}
    for name, ratio, low, high in ratios:
        if ratio is not None:
            out.setdefault(name, {})["ratio"] = {"value": ratio, "lower_value": low, "upper_value": high}
    return out


def write_exports(folder, machine, samples, executable, ratios=()):
    """google-benchmark.json and bmf.json in `folder`."""
    (folder / GOOGLE_BENCHMARK_FILE).write_text(
        json.dumps(google_benchmark(machine, samples, executable), indent=1, allow_nan=False) + "\n")
    (folder / BMF_FILE).write_text(json.dumps(bmf(samples, ratios), indent=1, allow_nan=False) + "\n")
