"""The suite's intervals hold their level on samples of known truth: the
coverage check of bench/coverage over the designs the suite measures them
in, each case seeded so that it measures the same every run, with replicates
enough to tell 95% from 93% or 97% (about a point either way); the same
check failing on the percentile bootstrap that the order-statistic intervals
replaced; and the check's own verdicts and command line."""

import json
import subprocess
import sys

import pytest

import conftest
from bench.coverage import cases, measure

REPLICATES = 2000
# A law case costs a hundred times a median's: fewer replicates, to about
# 1.1 points either way.
LAW_REPLICATES = 1500

CHECKED = [
    # The median of a job's runs and of a sweep point's passes.
    cases.median_case("lognormal", "none", 5), cases.median_case("pareto", "none", 10),
    cases.median_case("stalls", "none", 20), cases.median_case("pareto", "none", 60),
    cases.median_case("lognormal", "ramp", 20),
    # The main job's pairs: the round's drift in both sides.
    cases.paired_case("pareto", "ramp", 10), cases.paired_case("stalls", "step", 20),
    cases.paired_case("lognormal", "step", 40), cases.paired_case("pareto", "none", 20, level=0.9),
    # Ratios of two medians (compare, interfere) and the overhead per claim.
    cases.ratio_case("lognormal", "none", (20, 20), False), cases.ratio_case("lognormal", "ramp", (60, 60), False),
    cases.ratio_case("pareto", "none", (60, 60), False), cases.overhead_case("lognormal", "none", 20),
    # The main job's stopping rule: no more false verdicts than its 5%.
    cases.early_stop_case("pareto", 1.0),
]
LAWS = [
    cases.law_case(cases.DOUBLING_GRID, (0.05, 0.002), "lognormal"),
    cases.law_case(cases.DOUBLING_GRID, (0.05, 0.002), "pareto"),
    cases.law_case(cases.DENSE_GRID, (0.05, 0.002), "lognormal"),
]
# Of the law's intervals, these may hold more than the level, not less: far
# past the measured range, where the points do not bound the law, a band is
# all the law allows, (0, N], and a peak anywhere from 0 up; and a point's
# speedup is a ratio of two medians of five passes in the same rounds, whose
# shared drift makes them agree more than independent samples would.
CONSERVATIVE = {"S(4P)", "S(8P)", "peak", "points"}


def judged(rows):
    return {r.label: (round(100 * r.coverage, 1), r.verdict()) for r in rows if r.verdict() is not None}


@pytest.mark.parametrize("case", CHECKED, ids=lambda c: c.name)
def test_each_interval_holds_its_level_within_two_points(case):
    rows = measure.measure(case, REPLICATES)
    assert judged(rows) and not measure.failures(rows), judged(rows)


@pytest.mark.parametrize("case", LAWS, ids=lambda c: c.name)
def test_the_laws_intervals_hold_their_level_within_two_points(case):
    rows = measure.measure(case, LAW_REPLICATES)
    found = judged(rows)
    assert {"σ", "κ", "S(2P)", "S(4P)", "S(8P)", "peak", "points"} <= set(found)
    missed = {r.label for r in measure.failures(rows) if not (r.label in CONSERVATIVE and r.verdict() == measure.OVER)}
    assert not missed, found


@pytest.mark.parametrize("case", [cases.overhead_case("lognormal", "none", 20), cases.overhead_case("stalls", "none", 20)],
                         ids=lambda c: c.name)
def test_the_check_fails_on_the_percentile_bootstrap(case):
    # The overhead per claim's previous interval, the percentile bootstrap
    # over (p T_p - median(T_base)) / claims per pass, leaves T_base's own
    # error out: it holds the truth about 84% of the time.
    # 400 replicates (10,000 resamples each) tell 84% from 93% by six times
    # their error.
    rows = measure.measure(case, measure.MIN_GIVEN, methods=cases.percentile())
    assert [r.verdict() for r in rows] == [measure.UNDER] and rows[0].coverage < 0.9
    assert measure.failures(rows) == rows
    # The suite's own interval passes on the same replicates.
    assert not measure.failures(measure.measure(case, REPLICATES))


def row(held, given, level=0.95, at_least=False):
    return measure.Row("c", "i", "d", "x", level, at_least, held, given, given)


@pytest.mark.parametrize("found, verdict", [
    (row(950, 1000), measure.HOLDS), (row(930, 1000), measure.HOLDS), (row(929, 1000), measure.UNDER),
    (row(971, 1000), measure.OVER), (row(999, 1000, at_least=True), measure.HOLDS),
    (row(920, 1000, at_least=True), measure.UNDER), (row(380, 399), measure.TOO_FEW),
    (row(5, 10, level=None), None), (row(0, 0), None),
])
def test_a_row_is_judged_against_its_level_within_the_tolerance(found, verdict):
    assert found.verdict() == verdict


def test_the_coverage_interval_is_wilsons():
    # 950 of 1000: 95.0% with Wilson's interval [93.5, 96.2].
    low, high = row(950, 1000).coverage_interval()
    assert (round(100 * low, 1), round(100 * high, 1)) == (93.5, 96.2)


def test_the_same_seed_measures_the_same_whatever_else_runs():
    case = cases.paired_case("stalls", "ramp", 10)
    alone = measure.measure(case, 300, seed=4)
    assert measure.measure(case, 300, seed=4) == alone
    assert measure.measure(case, 300, seed=5) != alone


def coverage(*args):
    return subprocess.run([sys.executable, "-m", "bench.coverage", *args], capture_output=True, text=True,
                          timeout=120, cwd=conftest.ROOT)


def test_the_command_prints_the_table_or_json_and_refuses_what_matches_nothing():
    done = coverage("--replicates", "50", "--jobs", "1", "--only", "median/lognormal/none/n5,paired/pareto/none/n6")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("Coverage of the suite's intervals on samples of known truth, 50 replicates a case")
    assert [line.split()[0] for line in lines[3:5]] == ["median/lognormal/none/n5", "paired/pareto/none/n6"]
    # Fifty replicates are too few to judge a row by.
    assert lines[3].endswith("too few to judge") and lines[-1] == "0 of 0 rows hold their level within 2 points."
    done = coverage("--replicates", "20", "--jobs", "1", "--only", "median/lognormal/none/n5", "--json")
    entry = json.loads(done.stdout.splitlines()[0])
    assert (entry["case"], entry["label"], entry["given"], entry["level"]) == ("median/lognormal/none/n5", "median",
                                                                           20, 0.95)
    for args, says in ((["--only", "nothing"], "no case starts with 'nothing'"),
                       (["--replicates", "0"], "--replicates must be at least 1")):
        done = coverage(*args)
        assert (done.returncode, done.stdout, done.stderr) == (2, "", f"python3 -m bench.coverage: {says}\n")
