"""Microbenchmark ratios from repetitions: the interval, a denominator below
the clock's resolution left out, and a wide interval said to be one; the
twins each scheduler's binary is given from the catalogue, and what the
built binaries list with them and say without them."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import conftest

from bench import catalogue
from bench.runner import microbenchmarks as micro
from bench.runner.progress import Progress


def report(*benchmarks):
    return {"benchmarks": [{"run_type": "iteration", "run_name": name, "real_time": t, "time_unit": unit}
                           for name, times, unit in benchmarks for t in times]
            + [{"run_type": "aggregate", "aggregate_name": "median", "run_name": name, "real_time": 0,
                "time_unit": "ns"} for name, _, _ in benchmarks]}


def test_repetitions_are_read_in_ns_and_aggregates_skipped():
    found = micro.repetitions_ns(report(("a", [1.0, 2.0], "us"), ("b", [3.0], "ns")))
    assert found == {"a": [1000.0, 2000.0], "b": [3.0]}


@pytest.mark.parametrize("top, bottom, value, note", [
    ([110, 111, 109, 110, 112], [100, 101, 99, 100, 102], pytest.approx(1.10), ""),
    ([2.0, 2.1, 1.9], [0.3, 0.3, 0.31], None, "left out: the denominator, 0.3 ns, is below the clock's resolution"),
    ([100, 200, 150, 120, 180], [100, 101, 99, 100, 102], pytest.approx(1.5), "interval half-width"),
])
def test_ratio_entry(top, bottom, value, note):
    entry = micro.ratio_entry("x", top, bottom, 1.2, resolution_ns=1.0)
    assert entry["value"] == value
    assert entry["note"].startswith(note)
    if value is not None:
        assert entry["ci_low"] <= entry["value"] <= entry["ci_high"]


def test_each_scheduler_pair_at_the_programs_count_and_the_processor_count_with_and_without_lines():
    pairs = {r[0]: r for r in micro.scheduler_pairs(processors=16, window_workers=63)}
    assert pairs["unit_sort_vs_omp_dynamic1_4_workers"] == (
        "unit_sort_vs_omp_dynamic1_4_workers", "micro_unit_sort",
        "BM_unit_sort_vs_omp_dynamic1/workers:4/lines:1/manual_time", 1.10)
    assert pairs["unit_sort_vs_omp_dynamic1_16_workers_no_lines"][2:] == (
        "BM_unit_sort_vs_omp_dynamic1/workers:16/lines:0/manual_time", None)
    assert "window_sort_vs_omp_dynamic100_63_workers" in pairs and "deque_sort_vs_tbb_auto_16_workers" in pairs
    assert len(micro.scheduler_pairs(processors=4, window_workers=4)) == len(pairs) // 2


def test_paired_ratios_come_from_each_repetitions_counter():
    result = {"benchmarks": [
        {"run_type": "iteration", "run_name": "BM_row_over_raw/6/manual_time", "real_time": 5, "time_unit": "ns",
         "ratio": r} for r in (1.01, 1.03, 1.02)] + [
        {"run_type": "aggregate", "run_name": "BM_row_over_raw/6/manual_time", "real_time": 5, "time_unit": "ns",
         "ratio": 9.0}]}
    counters = {"micro_row": {"ratio": micro.repetition_counters(result, "ratio")}}
    entries = micro.entries_from({}, [], 1.0, counters)
    assert [(e["name"], e["value"], e["goal_verdict"]) for e in entries] == [("row_vs_raw_n6", 1.02, "met")]


def test_a_missing_binary_or_one_without_results_is_a_failure_not_a_crash(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "micro_unit_sort").write_text("#!/bin/sh\nexit 0\n")
    (bin_dir / "micro_unit_sort").chmod(0o755)
    entries, failures = micro.run_microbenchmarks(bin_dir, tmp_path / "out", 4, Progress("test"))
    binaries = [f.split(":", 1)[0] for f in failures]
    assert entries == [] and binaries == list(dict.fromkeys(
        [p[1] for p in micro.scheduler_pairs(4, 4)] + [r[1] for r in micro.pool_ratios(4) + micro.OTHER_RATIOS
                                                       + micro.OTHER_PAIRS]))
    assert "micro_unit_sort.json" in failures[binaries.index("micro_unit_sort")]


def test_the_report_and_its_exports_read_as_their_formats(tmp_path):
    from bench.runner import machine

    result = {"context": {"host_name": "h"}, "benchmarks": [
        {"name": "BM_row", "run_name": "BM_row", "run_type": "iteration", "real_time": 5.0, "cpu_time": 5.0,
         "time_unit": "ns", "iterations": 100}]}
    (tmp_path / "micro_row.json").write_text(json.dumps(result))
    entries = [{"name": "row_vs_raw_6", "unit": "ratio", "value": 1.02, "ci_low": 0.99, "ci_high": 1.05, "goal": 1.1,
                "note": ""}]
    micro.write_report(tmp_path, entries, ["micro_pool: exit status 1: x"], machine.describe_machine(tmp_path))
    conftest.assert_matches_schema(tmp_path / "micro.json")
    merged = json.loads((tmp_path / "google-benchmark.json").read_text())
    assert merged["benchmarks"] == result["benchmarks"] and merged["context"]["executable"] == "tools/bench micro"
    assert json.loads((tmp_path / "bmf.json").read_text()) == {
        "row_vs_raw_6": {"ratio": {"value": 1.02, "lower_value": 0.99, "upper_value": 1.05}}}


# Each fake binary notes its arguments, one a line, and leaves no results.
NOTING_BINARY = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit 1\n"


def test_each_scheduler_binary_is_given_the_twins_its_pairs_name_and_one_without_twins_is_not_run(
        tmp_path, monkeypatch):
    lone = (catalogue.Strategy("lone_sort", "lone_sort"),
            catalogue.Strategy("omp_lone", "omp lone", twin_of="lone_sort", settings="omp:static:0"))
    monkeypatch.setattr(catalogue, "STRATEGIES", catalogue.STRATEGIES + lone)
    pairs = micro.scheduler_pairs(4, 4)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    binaries = {p[1] for p in pairs} | {r[1] for r in micro.pool_ratios(4) + micro.OTHER_RATIOS + micro.OTHER_PAIRS}
    for binary in binaries | {"micro_lone_sort"}:
        (bin_dir / binary).write_text(NOTING_BINARY)
        (bin_dir / binary).chmod(0o755)
    micro.run_microbenchmarks(bin_dir, tmp_path / "out", 4, Progress("test"))
    assert not (bin_dir / "micro_lone_sort.args").exists()
    for binary in binaries:
        twins = [a for a in (bin_dir / f"{binary}.args").read_text().splitlines() if a.startswith("--twins")]
        keys = {p[2].split("/")[0].split("_vs_")[1] for p in pairs if p[1] == binary}
        if not keys:
            assert twins == [], binary
            continue
        [argument] = twins
        given = dict(item.split("=") for item in argument.removeprefix("--twins=").split(","))
        assert given == {key: catalogue.strategy(key).settings for key in keys}


# The built binaries, where the build holds them (bench_python and the
# micro_scheduler_twins ctest name it).
BIN = Path(os.environ.get("SUITE_BIN", conftest.ROOT / "build" / "bin"))


def built(binary):
    path = BIN / binary
    if not path.exists():
        pytest.skip(f"{path} is not built")
    return str(path)


@pytest.mark.parametrize("binary", sorted(micro.scheduler_twins()))
def test_built_binary_with_its_twins_lists_the_pairs_the_runner_reads(binary):
    window_workers = 3
    command = [built(binary), micro.scheduler_twins()[binary], "--benchmark_list_tests=true"]
    if binary == "micro_window_sort":
        command.append(f"--window_workers={window_workers}")
    listed = subprocess.run(command, capture_output=True, text=True, timeout=60)
    assert listed.returncode == 0, listed.stderr
    expected = {p[2] for p in micro.scheduler_pairs(os.cpu_count(), window_workers) if p[1] == binary}
    assert set(listed.stdout.split()) == expected


SCHEDULER_BINARIES = [f"micro_{s.key}" for s in catalogue.schedulers()]


@pytest.mark.parametrize("binary, arguments, said", [
    *((binary, [], "needs --twins=") for binary in SCHEDULER_BINARIES),
    ("micro_unit_sort", ["--twins=a=omp:dynamic:1", "--twins=b=omp:dynamic:1"], "needs --twins="),
    ("micro_unit_sort", ["--twins="], "--twins: '' is not"),
    ("micro_unit_sort", ["--twins=omp_dynamic1"], "'omp_dynamic1' is not"),
    ("micro_unit_sort", ["--twins=a=omp:dynamic:1,"], "'' is not"),
    ("micro_unit_sort", ["--twins=a=omp:sometimes:1"], "'a=omp:sometimes:1' is not"),
    ("micro_batch_sort", ["--twins=a=omp:dynamic:0"], "'a=omp:dynamic:0' is not"),
    ("micro_deque_sort", ["--twins=a=tbb:auto:0"], "'a=tbb:auto:0' is not"),
    ("micro_deque_sort", ["--twins=a=tbb:auto:1:slice_pairs"], "'a=tbb:auto:1:slice_pairs' is not"),
    ("micro_pace_sort", ["--twins=a=omp:guided:1,a=tbb:auto:1"], "'a=tbb:auto:1' is not"),
    ("micro_window_sort", ["--twins=a/b=omp:dynamic:100"], "'a/b=omp:dynamic:100' is not"),
])
def test_built_binary_without_twins_it_can_run_ends_with_status_2_and_one_line(binary, arguments, said):
    done = subprocess.run([built(binary), *arguments], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"{binary}: ") and said in done.stderr and done.stderr.count("\n") == 1
