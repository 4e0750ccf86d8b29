"""google-benchmark.json as Google Benchmark's own readers take it: Debian's
compare.py on two reports of different round counts says what the suite
says, each family holds its threads and aggregates, and the context is the
one Google Benchmark writes, with the suite's fields beside it."""

import json
import math
import statistics
import subprocess
from pathlib import Path

import pytest

import conftest
from bench import stats
from bench.runner import exports

COMPARE_PY = Path("/usr/share/benchmark/compare.py")
# How far compare.py's change may be from the suite's (ratio - 1).
TOLERANCE = 0.02

# Two reports of the same jobs, B faster on each by a known ratio of medians,
# their round counts differing between jobs and between the reports as early
# stopping leaves them: (id, unit, workers, A's rounds, B's rounds).
JOBS = [
    # 120 -> 96: 0.8
    ("unit_sort", "us", None, [121, 118, 125, 119, 120, 131, 117, 122, 120], [97, 96, 95]),
    # 90000 -> 81000: 0.9
    ("omp_dynamic1", "us", 4, [90500, 89000, 90000],
     [81200, 80900, 81000, 80800, 81500, 81000, 80700, 82000, 80950]),
    # 5000 -> 3500: 0.7
    ("tbb_auto", "ns", 4, [5100, 4950, 5000, 5300, 4990], [3480, 3520]),
]
MACHINE = {"hostname": "host", "date": "2026-12-19T09:00:00+00:00", "online_cores": 16, "usable_processors": 4,
           "frequencies_mhz": [2400.0, 3600.4], "governor": "performance", "build_type": "Release",
           "cpu_model": "Some CPU", "load_at_start": {"runnable": 0, "loadavg_1m": 1.5, "loadavg_5m": 1.0,
                                                      "loadavg_15m": 0.5}}


def samples(report):
    """The samples of report "a" or "b" of JOBS, as the callers give them."""
    found = []
    for job, unit, workers, a, b in JOBS:
        sample = {"id": job, "unit": unit, "values": a if report == "a" else b}
        found.append(sample if workers is None else {**sample, "workers": workers})
    return found


def agrees(change, expected):
    return math.copysign(1, change) == math.copysign(1, expected) and abs(change - expected) <= TOLERANCE


def test_compare_py_says_what_the_suite_says_of_reports_of_different_round_counts(tmp_path):
    if not COMPARE_PY.exists():
        pytest.skip("Debian's libbenchmark-tools is not installed (tools/setup installs it)")
    files = []
    for report in ("a", "b"):
        (tmp_path / report).mkdir()
        exports.write_exports(tmp_path / report, MACHINE, samples(report), "tools/bench")
        files.append(str(tmp_path / report / exports.GOOGLE_BENCHMARK_FILE))
    dump = tmp_path / "diff.json"
    done = subprocess.run([conftest.PYTHON, str(COMPARE_PY), "--no-color", "-a", "-d", str(dump), "benchmarks",
                           *files], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # The suite's figures: per job the ratio of B's median to A's, overall their geometric mean.
    ratios = {job: stats.median(b) / stats.median(a) for job, _, _, a, b in JOBS}
    wanted = {name: ratios[job] - 1 for job in ratios for name in (job, f"{job}_median")}
    wanted["OVERALL_GEOMEAN"] = stats.geometric_mean(list(ratios.values())) - 1
    diff = {row["name"]: row for row in json.loads(dump.read_text())}
    found = {name: [m[column] for m in diff[name]["measurements"] for column in ("time", "cpu")] for name in wanted}
    wrong = {name: changes for name, changes in found.items() if not all(agrees(c, wanted[name]) for c in changes)}
    assert not wrong, f"compare.py's changes {wrong}; the suite's {wanted}"
    # The table printed shows the same overall change.
    printed = next(line.split() for line in done.stdout.splitlines() if line.startswith("OVERALL_GEOMEAN"))
    assert float(printed[1]) == pytest.approx(found["OVERALL_GEOMEAN"][0], abs=5e-5)


@pytest.mark.parametrize("sample, threads, aggregates", [
    ({"id": "pool", "unit": "us", "values": [2.0, 4.0, 6.0], "workers": 4}, 4,
     {"mean": (4.0, "time"), "median": (4.0, "time"), "stddev": (2.0, "time"), "cv": (0.5, "percentage")}),
    # The sample's standard deviation, sqrt(2000 / 3), as Google Benchmark's.
    ({"id": "row", "unit": "ns", "values": [70.0, 10.0, 50.0, 30.0]}, 1,
     {"mean": (40.0, "time"), "median": (40.0, "time"), "stddev": (25.819889, "time"),
      "cv": (0.6454972, "percentage")}),
    # One round has no spread: its iteration entry alone.
    ({"id": "once", "unit": "us", "values": [7.0], "workers": 2}, 2, {}),
], ids=["four workers", "no workers", "one round"])
def test_a_family_holds_its_workers_as_threads_and_mean_median_stddev_and_cv(sample, threads, aggregates):
    entries = exports.google_benchmark(MACHINE, [sample], "tools/bench")["benchmarks"]
    rounds, median = len(sample["values"]), statistics.median(sample["values"])
    assert {e["aggregate_name"]: (pytest.approx(e["real_time"]), e["aggregate_unit"]) for e in entries
            if e["run_type"] == "aggregate"} == aggregates
    assert {e["threads"] for e in entries} == {threads}
    assert all(e["name"] == f"{sample['id']}_{e['aggregate_name']}" for e in entries if e["run_type"] == "aggregate")
    # The rounds' median as one iteration entry, so that compare.py pairs job with job.
    assert [(e["name"], e["real_time"], e["iterations"]) for e in entries if e["run_type"] == "iteration"] == \
        [(sample["id"], median, rounds)]
    assert all(e["time_unit"] == sample["unit"] and e["run_name"] == sample["id"] and e["repetitions"] == rounds
               and e["cpu_time"] == e["real_time"] for e in entries)


# A cpu0 cache folder of sysfs: index -> (type, level, size, shared_cpu_map);
# None leaves the file out.
SYSFS_CACHES = {
    "index0": ("Data", "1", "32K", "00000000,00000003"),
    "index1": ("Instruction", "1", "32K", "00000003"),
    "index2": ("Unified", "2", "512K", "0000000f"),
    "index10": ("Unified", "3", "32768K", "00000000,0000ffff"),
    "index3": ("Unified", "3", None, "0000ffff"),
    "index4": ("Unified", "x", "1M", "0000ffff"),
}
CACHES = [{"type": "Data", "level": 1, "size": 32 << 10, "num_sharing": 2},
          {"type": "Instruction", "level": 1, "size": 32 << 10, "num_sharing": 2},
          {"type": "Unified", "level": 2, "size": 512 << 10, "num_sharing": 4},
          {"type": "Unified", "level": 3, "size": 32 << 20, "num_sharing": 16}]


@pytest.fixture
def sysfs_caches(tmp_path, monkeypatch):
    for index, contents in SYSFS_CACHES.items():
        (tmp_path / index).mkdir()
        for name, text in zip(("type", "level", "size", "shared_cpu_map"), contents):
            if text is not None:
                (tmp_path / index / name).write_text(text + "\n")
    monkeypatch.setattr(exports, "CACHE_FOLDER", tmp_path, raising=False)
    return tmp_path


@pytest.mark.parametrize("machine, written", [
    (MACHINE, {"num_cpus": 16, "mhz_per_cpu": 3600, "cpu_scaling_enabled": False, "load_avg": [1.5, 1.0, 0.5],
               "library_build_type": "release", "usable_processors": 4, "build_type": "Release"}),
    ({**MACHINE, "governor": "powersave", "build_type": "RelWithDebInfo", "frequencies_mhz": None,
      "load_at_start": None},
     {"cpu_scaling_enabled": True, "library_build_type": "release", "build_type": "RelWithDebInfo",
      "mhz_per_cpu": 0, "load_avg": []}),
    ({**MACHINE, "governor": None, "build_type": "Debug", "online_cores": 8, "usable_processors": 8},
     {"cpu_scaling_enabled": False, "library_build_type": "debug", "num_cpus": 8, "usable_processors": 8}),
    ({**MACHINE, "build_type": None}, {"library_build_type": "unknown", "build_type": None}),
])
def test_the_context_is_google_benchmarks_with_the_suites_fields_beside_it(sysfs_caches, machine, written):
    found = exports.google_benchmark(machine, [], "tools/bench")["context"]
    assert {name: found.get(name) for name in written} == written
    assert {name: found.get(name) for name in ("date", "host_name", "executable", "caches", "cpu_model", "timing")} \
        == {"date": machine["date"], "host_name": "host", "executable": "tools/bench", "caches": CACHES,
            "cpu_model": "Some CPU", "timing": exports.CPU_TIME_NOTE}
    assert found["suite_version"] == exports.suite_version()


def test_no_cache_folder_is_no_caches(tmp_path, monkeypatch):
    monkeypatch.setattr(exports, "CACHE_FOLDER", tmp_path / "absent", raising=False)
    assert exports.context(MACHINE, "tools/bench")["caches"] == []
