"""Microbenchmark ratios from repetitions: the interval, a denominator below
the clock's resolution left out, and a wide interval said to be one."""

import json

import pytest

import conftest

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
