"""tools/bench compare on fixture reports written here, and the statistics it
rests on, checked against values worked out by hand."""

import json
import os
import math
import re
import signal
import socket
import statistics
import subprocess

import pytest

import conftest
from bench import cli
from bench.compare import compute, load
from bench.runner import machine
from bench import stats

BASE_TIMES = [100.0 + 3 * i for i in range(10)]


def machine_fields(**changes):
    fields = {name: f"same {name}" for name in machine.COMPARED_FIELDS}
    fields.update(hostname="host", online_cores=16, usable_processors=16, affinity=list(range(16)),
                  governor="performance", git_revision="0123456789abcdef",
                  git_dirty=False, date="2026-12-18T17:00:00+00:00", sched_policy="SCHED_OTHER", nice=0,
                  load_at_start={"runnable": 1, "loadavg_1m": 0.5, "loadavg_5m": 0.5, "loadavg_15m": 0.5})
    fields.update(changes)
    return fields


def write_report(folder, samples, kind="bench", machine_changes=None, **top):
    """A report folder holding one report of `kind` with these samples:
    {id: values} in microseconds, or {id: (values, unit)}."""
    entries = []
    for id, values in samples.items():
        values, unit = values if isinstance(values, tuple) else (values, "us")
        entries.append({"id": id, "unit": unit, "values": values, "label": id.replace("/", " ")})
    document = {"schema_version": 1, "kind": kind, "machine": machine_fields(**(machine_changes or {})),
                "samples": entries, **top}
    folder.mkdir(parents=True, exist_ok=True)
    (folder / load.COMPARED_FILES[kind]).write_text(json.dumps(document))
    return folder


def run(tmp_path, *argv):
    return cli.main(["compare", *map(str, argv), "--out", str(tmp_path / "cmp")])


def result(tmp_path):
    return json.loads((tmp_path / "cmp" / "compare.json").read_text())


def verdicts(tmp_path, report="B"):
    comparison = next(c for c in result(tmp_path)["comparisons"] if c["report"] == report)
    return {row["id"]: row["verdict"] for row in comparison["rows"]}


def scaled(values, factor):
    return [v * factor for v in values]


JOBS = {"unit_sort": BASE_TIMES, "batch_sort": scaled(BASE_TIMES, 1.1), "omp_dynamic1": scaled(BASE_TIMES, 0.9)}


def test_the_same_samples_are_same_everywhere_and_pass_the_gate(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", JOBS)
    assert run(tmp_path, a, b, "--fail-on-regression") == 0
    assert verdicts(tmp_path) == dict.fromkeys(JOBS, "same")
    comparison = result(tmp_path)["comparisons"][0]
    assert comparison["geometric_mean_ratio"] == pytest.approx(1.0)
    assert all(row["p"] == pytest.approx(1.0) and row["ratio_ci95"][0] < 1 < row["ratio_ci95"][1]
               for row in comparison["rows"])
    shown = capsys.readouterr().out
    assert "B against A: 0 faster, 0 slower, 3 same" in shown
    assert (tmp_path / "cmp" / "compare.md").read_text().startswith("# Comparison of reports")


def test_a_job_two_times_slower_is_slower_and_fails_the_gate(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", {**JOBS, "batch_sort": scaled(JOBS["batch_sort"], 2)})
    assert run(tmp_path, a, b) == 0
    assert run(tmp_path, a, b, "--fail-on-regression") == 1
    assert verdicts(tmp_path) == {"unit_sort": "same", "batch_sort": "slower", "omp_dynamic1": "same"}
    row = next(r for r in result(tmp_path)["comparisons"][0]["rows"] if r["id"] == "batch_sort")
    assert row["change_percent"] == pytest.approx(100)
    assert row["ratio_ci95"][0] > 1.5 and row["p"] < 0.001
    assert result(tmp_path)["regressions"] == [
        {"report": "B", "id": "batch_sort", "change_percent": row["change_percent"], "p": row["p"]}]
    assert result(tmp_path)["comparisons"][0]["geometric_mean_ratio"] == pytest.approx(2 ** (1 / 3))
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "batch_sort (B +100.0%)" in err


def test_a_faster_job_passes_the_gate(tmp_path):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", {**JOBS, "unit_sort": scaled(BASE_TIMES, 0.5)})
    assert run(tmp_path, a, b, "--fail-on-regression") == 0
    assert verdicts(tmp_path)["unit_sort"] == "faster"


@pytest.mark.parametrize("argv, verdict", [([], "same"), (["--threshold", "2"], "slower"),
                                           (["--threshold", "2%"], "slower"), (["--threshold", "3.5"], "same")])
def test_a_clear_small_change_counts_only_from_the_threshold(tmp_path, argv, verdict):
    tight = [100 + 0.1 * i for i in range(10)]
    # Every new time above every base time (p < 0.001), 3% slower.
    a = write_report(tmp_path / "a", {"unit_sort": tight})
    b = write_report(tmp_path / "b", {"unit_sort": scaled(tight, 1.03)})
    run(tmp_path, a, b, *argv)
    assert verdicts(tmp_path) == {"unit_sort": verdict}


def test_jobs_in_only_one_report_are_listed(tmp_path, capsys):
    a = write_report(tmp_path / "a", {"unit_sort": BASE_TIMES, "window_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"unit_sort": BASE_TIMES, "tbb_auto": BASE_TIMES, "pace_sort": []})
    assert run(tmp_path, a, b) == 0
    comparison = result(tmp_path)["comparisons"][0]
    assert [row["id"] for row in comparison["rows"]] == ["unit_sort"]
    assert comparison["only_in_base"] == ["window_sort"]
    assert comparison["only_in_this"] == ["tbb_auto", "pace_sort"]
    shown = capsys.readouterr().out
    assert "only in A: window_sort" in shown and "only in B: tbb_auto, pace_sort" in shown


def test_a_job_without_timed_values_on_one_side_is_listed(tmp_path, capsys):
    a = write_report(tmp_path / "a", {"unit_sort": BASE_TIMES, "pace_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"unit_sort": BASE_TIMES, "pace_sort": []})
    assert run(tmp_path, a, b, "--fail-on-regression") == 0
    assert result(tmp_path)["comparisons"][0]["without_values"] == ["pace_sort"]
    assert "without timed values in A or B: pace_sort" in capsys.readouterr().out


def test_times_in_other_units_compare_by_value(tmp_path):
    a = write_report(tmp_path / "a", {"unit_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"unit_sort": (scaled(BASE_TIMES, 1000), "ns")})
    run(tmp_path, a, b)
    row = result(tmp_path)["comparisons"][0]["rows"][0]
    assert (row["verdict"], row["ratio"], row["unit"]) == ("same", pytest.approx(1), "us")


def report_document(**changes):
    document = {"schema_version": 1, "kind": "bench", "machine": machine_fields(),
                "samples": [{"id": "unit_sort", "unit": "us", "values": [1.0]}]}
    document.update(changes)
    return json.dumps(document)


@pytest.mark.parametrize("name, text, message", [
    ("unknown schema", report_document(schema_version=3), "unknown schema_version 3"),
    ("schema as text", report_document(schema_version="1"), "unknown schema_version '1'"),
    ("schema as true", report_document(schema_version=True), "unknown schema_version True"),
    ("no schema", json.dumps({"machine": {}, "runs": []}), "not a report of tools/bench (no schema_version)"),
    ("not JSON", "unit_sort 12 ms\n", "not a report (not readable as JSON"),
    ("a JSON list", "[1, 2]", "not a report of tools/bench"),
    ("unknown kind", report_document(kind="micro"), "unknown report kind 'micro'"),
    ("no samples", report_document(samples=None), "not a report (no machine or no samples)"),
    ("bad unit", report_document(samples=[{"id": "x", "unit": "ms", "values": [1]}]), "unknown unit 'ms'"),
    ("text values", report_document(samples=[{"id": "x", "unit": "us", "values": ["1"]}]), "not a list of numbers"),
    ("twice", report_document(samples=[{"id": "x", "unit": "us", "values": [1]}] * 2), "'x' appears twice"),
    # Values that cannot be times, which divided or averaged would raise or overflow.
    ("zero", report_document(samples=[{"id": "x", "unit": "us", "values": [5, 0]}]), "not a time: 0 (times in us"),
    ("negative", report_document(samples=[{"id": "x", "unit": "ns", "values": [-3]}]), "not a time: -3"),
    ("1e308", report_document(samples=[{"id": "x", "unit": "us", "values": [1e308]}]), "not a time: 1e+308"),
    ("subnormal", report_document(samples=[{"id": "x", "unit": "us", "values": [5e-324]}]), "not a time: 5e-324"),
    ("400 digits", report_document(samples=[{"id": "x", "unit": "us", "values": [10 ** 400]}]),
     "not a time: 100000000000... (401 digits)"),
    ("NaN", report_document(samples=[{"id": "x", "unit": "us", "values": [float("nan")]}]), "not a time: nan"),
    ("nested deep", "[" * 100000 + "]" * 100000, "not a report (JSON nested too deep to be one)"),
])
def test_what_is_not_a_readable_report_is_refused_with_one_line(tmp_path, capsys, name, text, message):
    good = write_report(tmp_path / "good", {"unit_sort": BASE_TIMES})
    bad = tmp_path / "bad.json"
    bad.write_text(text)
    assert run(tmp_path, good, bad) == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench compare: ") and err.count("\n") == 1 and message in err
    assert not (tmp_path / "cmp").exists()


@pytest.mark.parametrize("make, message", [
    (lambda tmp: tmp / "missing", "no such report file or folder"),
    (lambda tmp: tmp, "not a report folder (no results.json, sweep.json, interfere.json)"),
    (lambda tmp: write_report(write_report(tmp / "two", {"x": [1]}), {"x": [1]}, kind="sweep"), "holds 2 reports"),
    (lambda tmp: write_report(tmp / "sweep", {"x": [1]}, kind="sweep"), "compare reports of one kind"),
])
def test_folders_that_are_not_one_comparable_report_are_refused(tmp_path, capsys, make, message):
    good = write_report(tmp_path / "good", {"unit_sort": BASE_TIMES})
    assert run(tmp_path, good, make(tmp_path)) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err


def test_an_output_path_that_is_a_file_is_refused_before_reading(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    taken = tmp_path / "taken"
    taken.write_text("")
    assert cli.main(["compare", str(a), str(a), "--out", str(taken)]) == 2
    assert capsys.readouterr().err.startswith("tools/bench compare: ")


def test_an_output_folder_that_holds_a_compared_report_is_refused(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", JOBS)
    assert cli.main(["compare", str(a), str(b / "results.json"), "--out", str(b)]) == 2
    assert "something other than a compare report" in capsys.readouterr().err
    assert (b / "results.json").is_file()
    # A comparison kept beside a report does not make the report replaceable.
    (b / "compare.json").write_text('{"kind": "compare"}')
    assert cli.main(["compare", str(a), str(b / "results.json"), "--out", str(b)]) == 2
    assert "holds the report" in capsys.readouterr().err
    assert (b / "results.json").is_file()


@pytest.mark.parametrize("argv, message", [
    (["only_one"], "give at least two reports: the base and one to compare with it"),
    ([], "the following arguments are required: REPORT"),
    (["a", "b", "--threshold", "-1"], "argument --threshold: not a threshold: '-1'"),
    (["a", "b", "--threshold", "x"], "argument --threshold: not a threshold: 'x'"),
    (["a", "b", "--threshold", "\u0665"], "argument --threshold: not a threshold"),
    (["a", "b", "--threshold", "nan"], "argument --threshold: not a threshold: 'nan'"),
    (["a", "b", "--frobnicate"], "unrecognized arguments: --frobnicate"),
])
def test_wrong_options_are_one_line_and_status_2(argv, message, capsys):
    assert cli.main(["compare", *argv]) == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench compare: ") and err.count("\n") == 1 and message in err


def test_an_interrupted_comparison_says_so_in_one_line_and_writes_nothing(tmp_path, capsys, monkeypatch):
    a = write_report(tmp_path / "a", JOBS)

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr(compute, "compare_reports", interrupted)
    assert run(tmp_path, a, a) == 130
    captured = capsys.readouterr()
    assert captured.err == f"tools/bench compare: interrupted; nothing was written to {tmp_path / 'cmp'}\n"
    assert captured.out == ""
    assert not (tmp_path / "cmp").exists()


def test_machine_and_build_fields_that_differ_are_listed_above_the_table(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", JOBS, machine_changes={"governor": "powersave", "git_dirty": True})
    run(tmp_path, a, b)
    shown = capsys.readouterr().out
    listed = shown[:shown.index("job ")]
    assert "Machine and build fields that differ:" in listed
    assert "governor: A performance; B powersave" in listed and "git_dirty: A False; B True" in listed
    assert "warning, B: the frequency governor is 'powersave'" in listed
    assert [d["field"] for d in result(tmp_path)["machine_differences"]] == [
        name for name in machine.COMPARED_FIELDS if name in ("governor", "git_dirty")]


def test_reports_of_one_machine_and_build_say_so_and_still_warn(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS, machine_changes={"git_dirty": True})
    run(tmp_path, a, a)
    shown = capsys.readouterr().out
    assert "Machine and build: the same in every field recorded on every side (cpu_model, online_cores" in shown
    assert "warning, A: the tree has uncommitted changes" in shown and "warning, B: the tree" in shown
    assert result(tmp_path)["machine_differences"] == []


def test_more_reports_each_compare_with_the_first_side_by_side(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", JOBS, machine_changes={"cpu_model": "other"})
    c = write_report(tmp_path / "c", {**JOBS, "unit_sort": scaled(BASE_TIMES, 2)})
    assert run(tmp_path, a, b, c, "--fail-on-regression") == 1
    assert verdicts(tmp_path, "B") == dict.fromkeys(JOBS, "same")
    assert verdicts(tmp_path, "C")["unit_sort"] == "slower"
    # Side by side in compare.md; on the terminal one table per report, each within its width.
    side_by_side = next(line for line in (tmp_path / "cmp" / "compare.md").read_text().splitlines()
                        if line.startswith("| job "))
    assert side_by_side.split(" | ")[-1] == "C verdict |" and "B verdict" in side_by_side
    shown = capsys.readouterr().out.splitlines()
    headers = [line.split() for line in shown if line.startswith("job ")]
    assert headers == [["job", "runs", "A", "median", letter, "median", letter, "change", letter, "95%", "CI", letter,
                        "p", letter, "verdict"] for letter in "BC"]
    assert shown.index("B against A:") < shown.index("C against A:") and max(map(len, shown)) <= 100
    assert [d["field"] for d in result(tmp_path)["machine_differences"]] == ["cpu_model"]


def test_a_job_with_too_few_runs_for_the_test_is_named(tmp_path, capsys):
    a = write_report(tmp_path / "a", {"window_sort": [1e6, 1.1e6, 1.2e6], "unit_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"window_sort": [3e6, 3.1e6, 3.2e6], "unit_sort": BASE_TIMES})
    run(tmp_path, a, b)
    assert verdicts(tmp_path)["window_sort"] == "same"
    assert "'same' whatever the times: window_sort (B, 3 and 3 runs)" in capsys.readouterr().out


def metg_entry(work_ns, status="interpolated"):
    return {"work_ns": work_ns, "status": status, "falls_below_at": None, "workers": 4}


def test_sweep_points_group_by_strategy_beside_the_metg_table(tmp_path, capsys):
    points = {"sweep/deque_sort/w4/n16/null": BASE_TIMES, "sweep/deque_sort/w4/n64/null": BASE_TIMES,
              "sweep/unit_sort/w4/n16/null": BASE_TIMES}
    a = write_report(tmp_path / "a", points, kind="sweep",
                     metg={"null": {"deque_sort": metg_entry(2000.0), "unit_sort": metg_entry(None, "not reached")}})
    b = write_report(tmp_path / "b", {**points, "sweep/unit_sort/w4/n16/null": scaled(BASE_TIMES, 2)}, kind="sweep",
                     metg={"null": {"deque_sort": metg_entry(3000.0), "pace_sort": metg_entry(1e4),
                                    "unit_sort": metg_entry(500.0, "at or below the grid")}})
    run(tmp_path, a, b)
    assert verdicts(tmp_path)["sweep/unit_sort/w4/n16/null"] == "slower"
    shown = capsys.readouterr().out.splitlines()
    assert shown.index("sweep/deque_sort:") < shown.index("sweep/unit_sort:") < shown.index("METG:")
    cells = [re.split(r"\s{2,}", line) for line in shown[shown.index("METG:") + 4:][:3]]
    # No ratio where one side is only a bound or was not reached.
    assert cells == [["deque_sort null", "2 us", "3 us", "1.50"], ["unit_sort null", "not reached", "<= 500 ns", "-"],
                     ["pace_sort null", "-", "10 us", "-"]]
    assert result(tmp_path)["metg"][1] == {"strategy": "unit_sort null", "reports": {
        "A": {"metg_ns": None, "upper_bound": False}, "B": {"metg_ns": 500.0, "upper_bound": True}}}


def law_curve(sigma, kappa, largest, speedup, strategy="deque_sort", status="fits"):
    return {"strategy": strategy, "n": 64, "sink": "devnull", "status": status, "sigma": sigma, "kappa": kappa,
            "points": [{"workers": 2, "speedup": 1.9}, {"workers": largest, "speedup": speedup}]}


def test_the_scalability_laws_stand_side_by_side_each_predicting_the_other_machine(tmp_path, capsys):
    points = {"sweep/deque_sort/w4/n64/devnull": BASE_TIMES}
    # A 4-processor sweep whose law predicts the 16-processor one's 16 workers,
    # and the other way round; a curve of B alone, and a malformed one.
    a = write_report(tmp_path / "a", points, kind="sweep", scalability={"processors": 4, "curves": [
        law_curve(0.05, 0.0, 4, 3.5), {"strategy": "x", "status": "fits", "sigma": "high"}]})
    b = write_report(tmp_path / "b", points, kind="sweep", scalability={"processors": 16, "curves": [
        law_curve(0.04, 0.001, 16, 9.0), law_curve(0.2, 0.01, 16, 3.0, strategy="unit_sort", status="does not fit")]})
    run(tmp_path, a, b)
    shown = capsys.readouterr().out
    a_at_16 = 16 / (1 + 0.05 * 15)
    b_at_4 = 4 / (1 + 0.04 * 3 + 0.001 * 4 * 3)
    assert f"16: {a_at_16:.2f}/9.00 +2%" in shown and f"4: {b_at_4:.2f}/3.50 +1%" in shown
    assert "0.20/0.01 *" in shown
    laws = {e["curve"]: e["reports"] for e in result(tmp_path)["scalability"]}
    assert set(laws) == {"deque_sort n=64", "unit_sort n=64"}
    assert laws["deque_sort n=64"]["B"]["largest"] == [16, 9.0]
    assert set(laws["unit_sort n=64"]) == {"B"}


def test_a_law_fitted_on_too_few_counts_is_not_taken_past_them(tmp_path, capsys):
    # The 4-processor sweep's law from workers 1-4 says it may not be
    # extrapolated: compare does not predict 16 workers from it, while the
    # 16-processor law still predicts 4, inside its own range.
    points = {"sweep/deque_sort/w4/n64/devnull": BASE_TIMES}
    short = law_curve(0.05, 0.0, 4, 3.5) | {"extrapolated": False}
    a = write_report(tmp_path / "a", points, kind="sweep", scalability={"processors": 4, "curves": [short]})
    b = write_report(tmp_path / "b", points, kind="sweep", scalability={"processors": 16, "curves": [
        law_curve(0.04, 0.001, 16, 9.0)]})
    run(tmp_path, a, b)
    shown = capsys.readouterr().out
    b_at_4 = 4 / (1 + 0.04 * 3 + 0.001 * 4 * 3)
    assert "16: not extrapolated" in shown and f"4: {b_at_4:.2f}/3.50 +1%" in shown
    laws = {e["curve"]: e["reports"] for e in result(tmp_path)["scalability"]}
    assert (laws["deque_sort n=64"]["A"]["extrapolates"], laws["deque_sort n=64"]["B"]["extrapolates"]) == (False, True)


def test_interference_compares_per_scenario(tmp_path, capsys):
    scenarios = {f"interfere/{k}/{p}": BASE_TIMES for k in ("k0", "k16") for p in ("window_sort", "unit_sort")}
    labels = [{"id": "k0", "label": "alone"}, {"id": "k16", "label": "16 co-runners"}]
    a = write_report(tmp_path / "a", scenarios, kind="interfere", scenarios=labels)
    b = write_report(tmp_path / "b", {**scenarios, "interfere/k16/window_sort": scaled(BASE_TIMES, 3)},
                     kind="interfere", scenarios=labels)
    run(tmp_path, a, b)
    shown = capsys.readouterr().out.splitlines()
    assert shown.index("interfere/k0: alone:") < shown.index("interfere/k16: 16 co-runners:")
    k16 = shown[shown.index("interfere/k16: 16 co-runners:"):]
    assert any(line.startswith("interfere k16 window_sort") and line.endswith("slower") for line in k16)


def test_a_second_comparison_into_the_same_folder_replaces_the_first(tmp_path):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", {"unit_sort": BASE_TIMES})
    assert run(tmp_path, a, a) == 0
    (tmp_path / "cmp" / "notes.txt").write_text("left by the user")
    assert run(tmp_path, a, b) == 0
    assert sorted(p.name for p in (tmp_path / "cmp").iterdir()) == ["compare.json", "compare.md"]
    assert [row["id"] for row in result(tmp_path)["comparisons"][0]["rows"]] == ["unit_sort"]


@pytest.mark.parametrize("change, p, threshold, verdict", [
    (100, 0.001, 5, "slower"),
    (-50, 0.001, 5, "faster"),
    (100, 0.05, 5, "same"),     # not significant at the 5% level
    (100, 0.2, 5, "same"),
    (4.9, 0.001, 5, "same"),    # significant but below the threshold
    (-4.9, 0.001, 5, "same"),
    (5, 0.049, 5, "slower"),    # the threshold itself counts
    (0.1, 0.001, 0, "slower"),
])
def test_verdict(change, p, threshold, verdict):
    assert compute.classify(change, p, threshold) == verdict


# Two-sided p-values. Without ties they are exact: with n and m values and U
# the pairs in which the first sample's value is larger,
# p = 2 * (orderings that reach U or fewer) / C(n+m, n).
@pytest.mark.parametrize("a, b, p", [
    ([1, 2, 4], [3, 5, 6], 2 * 2 / 20),              # U = 1: 2 orderings reach it
    ([1, 2, 3, 4], [5, 6, 7, 8], 2 / 70),
    ([1, 2, 3, 4, 7], [5, 6, 8, 9, 10], 2 * 4 / 252),   # U = 2: the table's critical value for 5 and 5 at 0.05
    ([1, 2, 3, 5, 7], [4, 6, 8, 9, 10], 2 * 7 / 252),   # U = 3: just above 0.05
    ([4, 5, 6], [1, 2, 3], 2 / 20),                  # symmetric
    # Ties: midranks give U = 0.5 against a mean of 4.5; the tie-corrected
    # variance is 9/12 * (7 - 18/30) = 4.8; with continuity correction
    # z = 3.5 / sqrt(4.8) = 1.5975 and p = 2 * (1 - Phi(z)) = 0.11015.
    ([1, 1, 2], [2, 3, 3], 0.11015),
])
def test_mann_whitney_p_on_small_samples(a, b, p):
    assert stats.mann_whitney_p(a, b) == pytest.approx(p, abs=5e-5)


# Wholly apart, U = 0: one ordering of C(n+m, n) on either side.
@pytest.mark.parametrize("n, m, p", [(1, 1, 1.0), (3, 3, 0.1), (4, 4, 2 / 70), (3, 10, 2 / 286)])
def test_smallest_p_is_that_of_samples_wholly_apart(n, m, p):
    assert compute.smallest_p(n, m) == pytest.approx(p)


def test_a_one_run_report_compares_with_a_many_run_one_and_a_gate_over_it_fails_closed(tmp_path, capsys):
    one = write_report(tmp_path / "one", {"unit_sort": [130.0], "batch_sort": [100.0]})
    many = write_report(tmp_path / "many", {"unit_sort": BASE_TIMES, "batch_sort": BASE_TIMES[:3]})
    for first, second in ((one, many), (many, one), (one, one)):
        assert run(tmp_path, first, second) == 0
        assert set(verdicts(tmp_path).values()) == {"same"}
        # The gate could judge no job: it says so and fails.
        assert run(tmp_path, first, second, "--fail-on-regression") == 2
        assert "has runs enough to be judged at p < 0.05" in capsys.readouterr().err
    assert run(tmp_path, many, many, "--fail-on-regression") == 0


def test_ratio_of_medians_interval_on_literal_cases():
    # One value on a side: the interval is the other side's median interval
    # alone, for five values their range.
    assert stats.ratio_of_medians_ci([10, 11, 12, 13, 14], [4]) == pytest.approx((3.0, 10 / 4, 14 / 4))
    assert stats.ratio_of_medians_ci([4, 4], [10, 11, 12, 13, 14]) == pytest.approx((4 / 12, 4 / 14, 4 / 10))
    assert stats.ratio_of_medians_ci([2.0] * 5, [1.0] * 5) == pytest.approx((2.0, 2.0, 2.0))
    ratio, low, high = stats.ratio_of_medians_ci([10, 11, 12, 13, 14], [5, 6, 7])
    assert ratio == pytest.approx(2.0)
    # Each median's relative error from the range of its logs, which holds
    # the median 1 - 2 / 2^n of the time (93.75% of five values, 75% of three),
    # over twice the normal quantile of that level; the two together.
    quantile = statistics.NormalDist().inv_cdf
    spread = math.hypot(math.log(14 / 10) / (2 * quantile(0.5 + 0.9375 / 2)),
                        math.log(7 / 5) / (2 * quantile(0.5 + 0.75 / 2)))
    half = quantile(0.975) * spread
    assert (low, high) == pytest.approx((2 * math.exp(-half), 2 * math.exp(half)))



def signals_blocked(pid):
    """True once the process holds SIGINT blocked (tools/bench's perl sets it
    before anything loads, and it stays until the runner's handlers stand)."""
    try:
        status = open(f"/proc/{pid}/status").read()
    except OSError:
        return False
    blocked = re.search(r"^SigBlk:\s*([0-9a-f]+)", status, re.MULTILINE)
    return bool(blocked) and bool(int(blocked[1], 16) & (1 << (signal.SIGINT - 1)))


def mapped(pid, name):
    """True once the process has loaded a shared object of `name` (numpy's
    and scipy's extension modules appear as they import)."""
    try:
        return name in open(f"/proc/{pid}/maps").read()
    except OSError:
        return False


@pytest.mark.parametrize("instant", ["blocked before the interpreter", "importing numpy", "importing scipy"])
@pytest.mark.parametrize("signum, status, word", [(signal.SIGINT, 130, "interrupted"),
                                                  (signal.SIGTERM, 143, "terminated")])
def test_a_signal_at_any_instant_of_the_start_ends_with_one_line(tmp_path, instant, signum, status, word):
    a = write_report(tmp_path / "a", {"unit_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"unit_sort": BASE_TIMES})
    proc = subprocess.Popen(conftest.bench_command("compare", str(a), str(b), "--out", str(tmp_path / "cmp")),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready = {"blocked before the interpreter": lambda: signals_blocked(proc.pid),
             "importing numpy": lambda: mapped(proc.pid, "numpy"),
             "importing scipy": lambda: mapped(proc.pid, "scipy")}[instant]
    try:
        conftest.eventually(lambda: ready() or proc.poll() is not None, f"never {instant}")
        if proc.poll() is not None:
            pytest.skip(f"the comparison ended before it was seen {instant}")
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == status and "Traceback" not in err, err
    # Before its command is known the runner's line says tools/bench.
    assert err.count("\n") == 1 and re.match(f"tools/bench( compare)?: {word}", err), err
    assert not (tmp_path / "cmp").exists()


@pytest.fixture
def small_disk(tmp_path):
    """A 256 KiB tmpfs, where the test run may mount one (root, and a kernel
    that lets it); skipped elsewhere."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(disk)],
                                           capture_output=True).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def fill(folder):
    """Fills the file system of `folder` to the last byte."""
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        for size in (65536, 4096, 1):
            try:
                while os.write(fd, b"\0" * size):
                    pass
            except OSError:
                pass
    finally:
        os.close(fd)


@pytest.mark.parametrize("fault", ["standard output on a full device", "report folder on a full disk",
                                   "report folder read-only"])
def test_a_filesystem_fault_ends_with_one_line_naming_the_place(tmp_path, small_disk, fault):
    a = write_report(tmp_path / "a", {"unit_sort": BASE_TIMES})
    b = write_report(tmp_path / "b", {"unit_sort": scaled(BASE_TIMES, 2)})
    out = small_disk / "cmp"
    command = conftest.bench_command("compare", str(a), str(b), "--out", str(out))
    assert subprocess.run(command, capture_output=True).returncode == 0
    before = (out / "compare.json").read_text()
    stdout = subprocess.PIPE
    if fault == "standard output on a full device":
        stdout = open("/dev/full", "w")
    elif fault == "report folder on a full disk":
        fill(small_disk)
    else:
        subprocess.run(["mount", "-o", "remount,ro", str(small_disk)], check=True)
    done = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE, text=True)
    err = done.stderr
    assert "Traceback" not in err and err.count("\n") == 1, err
    expected = {"standard output on a full device": (1, "standard output: No space left on device; "
                                                       f"{out} holds the new report"),
                "report folder on a full disk": (1, f"No space left on device; {out} holds the report it held "
                                                    "before"),
                "report folder read-only": (2, "not writable")}[fault]
    assert done.returncode == expected[0] and expected[1] in err, err
    assert (out / "compare.json").read_text() == before
    assert sorted(p.name for p in small_disk.iterdir() if p.name.startswith(".")) == []


def google_benchmark_file(path, times, unit="ns", **entry):
    """Google Benchmark's JSON, as a run with repetitions writes it: one
    iteration entry per repetition of each benchmark, then its aggregates."""
    benchmarks = []
    for name, values in times.items():
        benchmarks += [{"name": name, "run_name": name, "run_type": "iteration", "repetitions": len(values),
                        "repetition_index": i, "iterations": 1000, "real_time": v, "cpu_time": v, "time_unit": unit,
                        **entry} for i, v in enumerate(values)]
        benchmarks.append({"name": f"{name}_median", "run_name": name, "run_type": "aggregate",
                           "aggregate_name": "median", "real_time": 1e9, "cpu_time": 1e9, "time_unit": unit})
    path.write_text(json.dumps({"context": {"host_name": "host", "num_cpus": 16, "date": "2026-12-19"},
                                "benchmarks": benchmarks}))
    return path


def test_google_benchmark_json_compares_as_a_report(tmp_path, capsys):
    a = google_benchmark_file(tmp_path / "a.json", {"BM_pool/workers:4": BASE_TIMES, "BM_row": BASE_TIMES})
    b = google_benchmark_file(tmp_path / "b.json", {"BM_pool/workers:4": scaled(BASE_TIMES, 2e-3),
                                                     "BM_row": scaled(BASE_TIMES, 1e-3)}, unit="us")
    assert run(tmp_path, a, b) == 0
    conftest.assert_matches_schema(tmp_path / "cmp" / "compare.json")
    # Microseconds against nanoseconds, by value; the aggregates are not samples.
    assert verdicts(tmp_path) == {"BM_pool/workers:4": "slower", "BM_row": "same"}
    bad = google_benchmark_file(tmp_path / "bad.json", {"BM_row": [0.0, 1.0]})
    assert run(tmp_path, a, bad) == 2
    assert "bad.json: not a report (sample 'BM_row' has a value that is not a time: 0.0" in capsys.readouterr().err
    huge = google_benchmark_file(tmp_path / "huge.json", {"BM_row": [10 ** 400]}, unit="us")
    assert run(tmp_path, a, huge) == 2
    assert "huge.json: not a report (sample 'BM_row' has a value that is not a time: 1000" in capsys.readouterr().err
    # Reports of the suite and Google Benchmark's are not compared with one another.
    assert run(tmp_path, write_report(tmp_path / "suite", {"BM_row": BASE_TIMES}), a) == 2


def test_quiet_prints_the_verdicts_and_json_the_report(tmp_path, capsys):
    a = write_report(tmp_path / "a", JOBS)
    b = write_report(tmp_path / "b", {**JOBS, "unit_sort": scaled(BASE_TIMES, 2)})
    assert run(tmp_path, a, b, "--quiet") == 0
    assert capsys.readouterr().out.splitlines() == ["B against A: 0 faster, 1 slower, 2 same",
                                                    "  unit_sort: slower +100.0%",
                                                    f"report: {tmp_path / 'cmp' / 'compare.json'}"]
    assert run(tmp_path, a, b, "--json") == 0
    assert json.loads(capsys.readouterr().out) == result(tmp_path)
    assert run(tmp_path, a, b, "--json", "--quiet") == 2
    assert "not allowed with argument" in capsys.readouterr().err


HUGE = 10 ** 400


def written(text):
    """Makes bad.json holding text."""
    def make(tmp):
        (tmp / "bad.json").write_text(text)
        return tmp / "bad.json"
    return make


def fifo(tmp):
    os.mkfifo(tmp / "bad.fifo")
    return tmp / "bad.fifo"


def fifo_in_a_folder(tmp):
    (tmp / "folder").mkdir()
    os.mkfifo(tmp / "folder" / "results.json")
    return tmp / "folder"


def unix_socket(tmp):
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(tmp / "bad.sock"))
    return tmp / "bad.sock"


def sparse(size):
    """Makes a file of zeros of this size, which takes no disk."""
    def make(tmp):
        with open(tmp / "bad.json", "wb") as f:
            f.truncate(size)
        return tmp / "bad.json"
    return make


def google_benchmark(context=None, unit="ns", **entry):
    """Makes Google Benchmark's JSON with these changes to its context and
    to every iteration entry."""
    def make(tmp):
        path = google_benchmark_file(tmp / "bad.json", {"BM_row": BASE_TIMES}, unit=unit, **entry)
        document = json.loads(path.read_text())
        document["context"].update(context or {})
        path.write_text(json.dumps(document))
        return path
    return make


def sweep_document(**top):
    return report_document(kind="sweep", samples=[{"id": "sweep/x/w1/n1/null", "unit": "ns", "values": [5.0]}], **top)


@pytest.mark.parametrize("make, message", [
    # Files that are no report file: reading them would wait or never end.
    (fifo, "bad.fifo: a FIFO, not a report file or folder"),
    (fifo_in_a_folder, "results.json: a FIFO, not a report file or folder"),
    (unix_socket, "bad.sock: a socket, not a report file or folder"),
    (lambda tmp: "/dev/zero", "/dev/zero: a character device, not a report file or folder"),
    (sparse(load.MAX_REPORT_BYTES + 1), "bad.json: larger than 256 MiB, the most a report may be"),
    (written(report_document(samples=[{"id": "x", "unit": "us", "values": [1.0] * (load.MAX_SAMPLE_VALUES + 1)}])),
     "sample 'x' has 100001 values, more than the 100000 that compare reads"),
    # Values of the wrong type where compare reads them.
    (written(report_document(kind=["bench"])), "unknown report kind ['bench'] (bench, sweep or interfere)"),
    (written(report_document(kind={"bench": 1})), "unknown report kind {'bench': 1}"),
    (written(sweep_document(metg={"null": {"deque_sort": metg_entry("fast")}})),
     "not a report (the METG of deque_sort null is not a time: 'fast')"),
    (written(sweep_document(metg={"null": {"deque_sort": metg_entry(math.inf)}})),
     "the METG of deque_sort null is not a time: inf"),
    (google_benchmark(unit=["ns"]), "benchmarks/0/time_unit: ['ns'] is not one of ['ns', 'us', 'ms', 's']"),
    (google_benchmark(run_name=["BM_row"]), "benchmarks/0/run_name: ['BM_row'] is not of type 'string'"),
    (google_benchmark(real_time="fast"), "benchmarks/0/real_time: 'fast' is not of type 'number'"),
    (written(json.dumps({"context": {}, "benchmarks": [5]})), "benchmarks/0: 5 is not of type 'object'"),
    (written(json.dumps({"context": {}, "benchmarks": [{"real_time": 5}]})),
     "benchmarks/0: 'name' is a required property"),
    (written(json.dumps({"context": [], "benchmarks": []})),
     "not a report (against Google Benchmark's JSON: context: [] is not of type 'object')"),
    # Against the schema of the report's kind.
    (written(report_document(machine=machine_fields(git_dirty="yes"))),
     "not a report (against docs/schemas/bench.schema.json: machine/git_dirty: 'yes' is not of type 'boolean', "
     "'null')"),
    (written(report_document(samples=[{"id": "x", "unit": "us", "values": [1.0], "label": 5}])),
     "samples/0/label: 5 is not of type 'string'"),
    (written(report_document(machine=machine_fields(online_cores="many", usable_processors=0, affinity=[-1],
                                                    git_dirty="yes"))),
     "machine/online_cores: 'many' is not of type 'integer', 'null'; machine/usable_processors: 0 is less than the "
     "minimum of 1; machine/affinity/0: -1 is less than the minimum of 0; and more)"),
    # Integers no float holds, where one would be made of them.
    (written(report_document(machine=machine_fields(online_cores=HUGE))),
     "machine/online_cores: 100000000000... (401 digits), beyond the 64 bits of any integer a report holds"),
    (written(report_document(machine=machine_fields(load_at_start={"runnable": -HUGE}))),
     "machine/load_at_start/runnable: -10000000000... (402 digits)"),
    (written(sweep_document(scalability={"processors": 4, "curves": [law_curve(0.05, HUGE, 4, 3.5)]})),
     "scalability/curves/0/kappa: 100000000000... (401 digits)"),
    (written(sweep_document(scalability={"processors": 4, "curves": [law_curve(0.05, 0.0, HUGE, 3.5)]})),
     "scalability/curves/0/points/1/workers: 100000000000... (401 digits)"),
    (written(sweep_document(scalability={"processors": HUGE, "curves": [law_curve(0.05, 0.0, 4, 3.5)]})),
     "scalability/processors: 100000000000... (401 digits)"),
    (written(sweep_document(metg={"null": {"deque_sort": metg_entry(HUGE)}})),
     "metg/null/deque_sort/work_ns: 100000000000... (401 digits), beyond the 64 bits"),
    (google_benchmark(context={"num_cpus": HUGE}), "context/num_cpus: 100000000000... (401 digits)"),
])
def test_a_hostile_report_is_refused_by_the_command_line_in_one_line(tmp_path, make, message):
    good = write_report(tmp_path / "good", {"unit_sort": BASE_TIMES})
    bad = make(tmp_path)
    # A hang fails the test rather than stalling it.
    done = subprocess.run(conftest.bench_command("compare", str(good), str(bad), "--out", str(tmp_path / "cmp")),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 2 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.startswith("tools/bench compare: ") and done.stderr.count("\n") == 1, done.stderr
    assert message in done.stderr, done.stderr
    assert not (tmp_path / "cmp").exists()


def test_the_bounds_themselves_are_read(tmp_path):
    values = [1.0] * load.MAX_SAMPLE_VALUES
    assert load.parse_sample({"id": "x", "unit": "us", "values": values}).values == values
    at_bound = sparse(load.MAX_REPORT_BYTES)(tmp_path)
    assert load.report_file(at_bound) == at_bound


def strict(text):
    """JSON as the standard has it: no NaN, no Infinity."""
    def refuse(name):
        raise ValueError(f"{name} is not JSON")
    return json.loads(text, parse_constant=refuse)


@pytest.mark.parametrize("b_top, found", [
    ({"machine": machine_fields(hostname=math.nan)}, lambda d: d["reports"][1]["hostname"]),
    ({"machine": machine_fields(kernel=-math.inf)},
     lambda d: next(e["values"][1] for e in d["machine_differences"] if e["field"] == "kernel")),
    ({"kind": "sweep", "scalability": {"processors": math.inf, "curves": [law_curve(0.05, 0.0, 4, 3.5)]}},
     lambda d: d["scalability"][0]["reports"]["B"]["processors"]),
])
def test_numbers_that_are_not_finite_are_null_in_strict_json(tmp_path, b_top, found):
    kind = b_top.get("kind", "bench")
    a = tmp_path / "a.json"
    a.write_text(report_document(kind=kind, samples=[{"id": "x", "unit": "us", "values": BASE_TIMES}]))
    b = tmp_path / "b.json"
    b.write_text(report_document(**{"samples": [{"id": "x", "unit": "us", "values": BASE_TIMES}], **b_top}))
    assert run(tmp_path, a, b) == 0
    document = strict((tmp_path / "cmp" / "compare.json").read_text())
    assert found(document) is None
    conftest.assert_matches_schema(tmp_path / "cmp" / "compare.json")


def old_machine():
    """The machine as reports before usable_processors described it."""
    fields = machine_fields()
    del fields["usable_processors"]
    return fields


# Every version compare reads, as its writer wrote it: none has
# suite_version, and the sweep's first version's grid has reps, not rounds.
@pytest.mark.parametrize("document", [
    {"schema_version": 1, "kind": "bench", "machine": old_machine(), "warnings": [], "probe": {"bounded": True},
     "rounds": {"small": 10, "large": 10, "warmup": 1}, "jobs": [], "pairs": [], "runs": []},
    {"schema_version": 1, "kind": "sweep", "machine": old_machine(), "grid": {"workers": [1], "n": [16],
     "strategies": ["unit_sort"], "sinks": ["null"], "reps": 10}, "points": [], "metg": {}, "failures": [], "load": []},
    {"schema_version": 1, "kind": "interfere", "machine": old_machine(), "corunner": None,
     "scenarios": [{"id": "k0", "label": "alone", "corunners": 0, "quota_pct": None}]},
])
def test_every_schema_version_compare_reads_compares(tmp_path, document):
    prefix = "" if document["kind"] == "bench" else f"{document['kind']}/k0/"
    samples = [{"id": f"{prefix}unit_sort", "unit": "us", "values": BASE_TIMES, "label": "unit_sort"}]
    for name, factor in (("a", 1), ("b", 2)):
        (tmp_path / f"{name}.json").write_text(json.dumps({**document, "samples": [
            {**s, "values": scaled(s["values"], factor)} for s in samples]}))
    assert run(tmp_path, tmp_path / "a.json", tmp_path / "b.json") == 0
    assert verdicts(tmp_path) == {f"{prefix}unit_sort": "slower"}


def aggregates_only(path, medians, context=None):
    """Google Benchmark's JSON as --benchmark_report_aggregates_only writes it."""
    benchmarks = [{"name": f"{name}_{aggregate}", "run_name": name, "run_type": "aggregate",
                   "aggregate_name": aggregate, "repetitions": 10, "real_time": value * factor,
                   "cpu_time": value * factor, "time_unit": "ns"}
                  for name, value in medians.items() for aggregate, factor in (("mean", 1.01), ("median", 1.0))]
    context = {"host_name": "host", "num_cpus": 16} if context is None else context
    path.write_text(json.dumps({"context": context, "benchmarks": benchmarks}))
    return path


# (how the two reports are made, the gate's status, what its one line says)
NOTHING_JUDGED = [
    (lambda t: (aggregates_only(t / "agg1.json", {"BM_a": 100.0, "BM_b": 200.0}),
                aggregates_only(t / "agg2.json", {"BM_a": 90.0, "BM_b": 250.0})),
     "no job of A and B has runs enough to be judged at p < 0.05 (runs per job: 1 and 1); give reports of repeated "
     "runs, not aggregates alone"),
    (lambda t: (write_report(t / "a", {"unit_sort": BASE_TIMES}), write_report(t / "b", {"batch_sort": BASE_TIMES})),
     "A and B have no job in common to compare: A holds 1 timed job (unit_sort), B holds 1 timed job (batch_sort)"),
]


@pytest.mark.parametrize("make, says", NOTHING_JUDGED)
def test_a_gate_that_judged_nothing_fails_with_status_2_and_one_line(tmp_path, capsys, make, says):
    a, b = make(tmp_path)
    assert run(tmp_path, a, b, "--fail-on-regression", "--quiet") == 2
    err = capsys.readouterr().err
    assert err == f"tools/bench compare: --fail-on-regression: {says}\n"
    # Without the gate the comparison stands, the aggregates read as one value each.
    assert run(tmp_path, a, b) == 0


def test_aggregates_alone_are_read_as_each_benchmark_s_median(tmp_path):
    a = aggregates_only(tmp_path / "a.json", {"BM_a": 100.0})
    b = aggregates_only(tmp_path / "b.json", {"BM_a": 50.0})
    assert run(tmp_path, a, b) == 0
    [row] = result(tmp_path)["comparisons"][0]["rows"]
    assert (row["base_median"], row["median"], row["runs"]) == (100.0, 50.0, [1, 1])


def test_a_field_that_either_side_lacks_is_not_recorded_never_the_same(tmp_path, capsys):
    context = {"host_name": "host", "num_cpus": 16, "mhz_per_cpu": 3000, "caches": [{"level": 1, "size": 32768}]}
    a = aggregates_only(tmp_path / "a.json", {"BM_a": 100.0}, context)
    b = aggregates_only(tmp_path / "b.json", {"BM_a": 100.0}, {**context, "mhz_per_cpu": 2000})
    assert run(tmp_path, a, b) == 0
    shown = capsys.readouterr().out
    assert "mhz_per_cpu: A 3000; B 2000" in shown and "the same in every field" not in shown
    assert "Not recorded, so neither the same nor different: cpu_model (A, B)" in shown
    document = result(tmp_path)
    assert {"field": "cpu_model", "missing_in": ["A", "B"]} in document["machine_not_recorded"]
    assert [d["field"] for d in document["machine_differences"]] == ["mhz_per_cpu"]
    # Nothing recorded alike on both sides: never "the same".
    bare = aggregates_only(tmp_path / "bare.json", {"BM_a": 100.0}, {})
    assert run(tmp_path, bare, bare) == 0
    assert "Machine and build: no field is recorded on every side." in capsys.readouterr().out
