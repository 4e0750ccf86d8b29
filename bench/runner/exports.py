"""Every report's figures in the formats other tools read, beside its own
JSON: Google Benchmark's JSON (google-benchmark.json; Debian's
libbenchmark-tools compare.py and the benchmark actions read it) and a plain
name -> metric -> {value, lower_value, upper_value} map (bmf.json, the
Bencher Metric Format that continuous-benchmarking services take).

A report's samples are repeated timings of one thing; each becomes one
Google Benchmark family: one "iteration" entry whose time is the median of
the rounds (`iterations` and `repetitions` are the round count), then the
rounds' mean, median, standard deviation and coefficient of variation as
"aggregate" entries. compare.py pairs a family's entries of two files by
position and takes its OVERALL_GEOMEAN over every iteration entry of each
file, unpaired: an entry per round would pair unrelated rounds and weigh
each job by its round count there, while one entry per job makes that
geomean the geometric mean of the jobs' median ratios, as the suite's own.
The suite measures wall time only, so cpu_time repeats real_time (the
readers require the field); the context says so."""

import json
import re
import statistics
from pathlib import Path

from bench.render.formats import UNIT_NS
from bench.version import suite_version

GOOGLE_BENCHMARK_FILE = "google-benchmark.json"
BMF_FILE = "bmf.json"
CPU_TIME_NOTE = "wall time only: cpu_time repeats real_time"
# Where Google Benchmark reads the caches from: one index<N> folder per cache of cpu0.
CACHE_FOLDER = Path("/sys/devices/system/cpu/cpu0/cache")
CACHE_SIZE = re.compile(r"(\d+)([KMG]?)")
SIZE_FACTORS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
# CMake's build types that define NDEBUG: "release" to Google Benchmark.
RELEASE_BUILD_TYPES = ("release", "relwithdebinfo", "minsizerel")


def _mhz(frequencies):
    """The highest frequency of the description's, a whole number; 0 unknown."""
    found = frequencies.values() if isinstance(frequencies, dict) else frequencies or []
    numbers = [f for f in found if isinstance(f, (int, float)) and not isinstance(f, bool)]
    return int(max(numbers)) if numbers else 0


def _read(path):
    try:
        return path.read_text().strip()
    except (OSError, UnicodeDecodeError):
        return None


def _bits_set(cpu_map):
    """The processors a sysfs CPU map ("00000000,00007fff") names; 0 unreadable."""
    try:
        return sum(bin(int(word, 16)).count("1") for word in cpu_map.split(","))
    except (AttributeError, ValueError):
        return 0


def caches():
    """cpu0's caches as Google Benchmark lists them: type, level, size in
    bytes and num_sharing (the processors sharing it), in index order; a
    cache whose type, level or size cannot be read is left out."""
    try:
        indices = [p for p in CACHE_FOLDER.iterdir() if re.fullmatch(r"index\d+", p.name)]
    except OSError:
        return []
    found = []
    for index in sorted(indices, key=lambda p: int(p.name[5:])):
        kind, level, size = (_read(index / name) for name in ("type", "level", "size"))
        size = CACHE_SIZE.fullmatch(size or "")
        if not kind or not (level or "").isdigit() or not size:
            continue
        found.append({"type": kind, "level": int(level), "size": int(size[1]) * SIZE_FACTORS[size[2]],
                      "num_sharing": _bits_set(_read(index / "shared_cpu_map"))})
    return found


def _library_build_type(build_type):
    """Google Benchmark's "release" or "debug" for a CMake build type; any
    other as it is, lower case; "unknown" when there is none."""
    name = (build_type or "").lower()
    return "release" if name in RELEASE_BUILD_TYPES else name or "unknown"


def context(machine, executable):
    """Google Benchmark's `context` for a report of this machine, its caches
    read now from the machine that writes it; then the suite's own fields."""
    load = machine.get("load_at_start") or {}
    return {
        "date": machine.get("date"),
        "host_name": machine.get("hostname"),
        "executable": executable,
        "num_cpus": machine.get("online_cores"),
        "mhz_per_cpu": _mhz(machine.get("frequencies_mhz")),
        # As Google Benchmark on Linux: false when no governor could be read.
        "cpu_scaling_enabled": machine.get("governor") not in (None, "performance"),
        "caches": caches(),
        "load_avg": [load.get(k) for k in ("loadavg_1m", "loadavg_5m", "loadavg_15m") if load.get(k) is not None],
        "library_build_type": _library_build_type(machine.get("build_type")),
        "suite_version": suite_version(),
        "cpu_model": machine.get("cpu_model"),
        "usable_processors": machine.get("usable_processors"),
        "build_type": machine.get("build_type"),
        "timing": CPU_TIME_NOTE,
    }


def _times(rounds, value, unit):
    return {"iterations": rounds, "real_time": value, "cpu_time": value, "time_unit": unit}


def _family(family, sample):
    """One sample's entries, in Google Benchmark's order of fields."""
    name, values, unit = sample["id"], sample["values"], sample.get("unit", "ns")
    rounds, median, threads = len(values), statistics.median(values), sample.get("workers") or 1
    head = {"family_index": family, "per_family_instance_index": 0, "run_name": name}
    entries = [{"name": name, **head, "run_type": "iteration", "repetitions": rounds, "repetition_index": 0,
                "threads": threads, **_times(rounds, median, unit)}]
    if rounds > 1:
        mean, stddev = statistics.fmean(values), statistics.stdev(values)
        for aggregate, value, kind in (("mean", mean, "time"), ("median", median, "time"), ("stddev", stddev, "time"),
                                       ("cv", stddev / mean if mean else 0.0, "percentage")):
            entries.append({"name": f"{name}_{aggregate}", **head, "run_type": "aggregate", "repetitions": rounds,
                            "threads": threads, "aggregate_name": aggregate, "aggregate_unit": kind,
                            **_times(rounds, value, unit)})
    return entries


def google_benchmark(machine, samples, executable):
    """Google Benchmark's JSON of `samples` (each {"id", "unit", "values"},
    and "workers", 1 when absent, as `threads`)."""
    benchmarks = [entry for family, sample in enumerate(s for s in samples if s.get("values"))
                  for entry in _family(family, sample)]
    return {"context": context(machine, executable), "benchmarks": benchmarks}


def bmf(samples, ratios=()):
    """{name: {metric: {value, lower_value, upper_value}}}: each sample's
    median with its 95% interval as "latency" in nanoseconds, and
    each (name, ratio, low, high) of `ratios` as "ratio"."""
    from bench import stats

    out = {}
    for sample in samples:
        values = sample.get("values")
        if not values:
            continue
        low, high = stats.median_interval(values)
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
