"""The sweep's derived figures, options, pass plan and a tiny real sweep."""

import csv
import json
import math
import os
import random
from pathlib import Path

import signal
import subprocess
import time

import pytest

import conftest
from bench import catalogue, cli
from bench.runner.progress import Progress
from bench.sweep import report as sweep_report
from bench.sweep import command as sweep
from bench.sweep import figures, harness, scalability


def test_speedup_efficiency_and_overhead_per_claim_on_literal_cases():
    assert figures.speedup(100.0, 25.0) == 4.0
    assert figures.efficiency(4.0, 8) == 0.5
    # T_p = 30 on 4 workers against T_base = 100: 120 of worker time, 20 beyond the loop's, over 10 claims.
    assert figures.overhead_per_claim(30.0, 100.0, 4, 10) == 2.0
    # Faster than an even share (a warm cache) gives a negative overhead, kept as it is.
    assert figures.overhead_per_claim(20.0, 100.0, 4, 5) == -4.0
    assert figures.overhead_per_claim(30.0, 100.0, 4, 0) is None
    assert figures.overhead_per_claim(30.0, 100.0, 4, None) is None


@pytest.mark.parametrize("curve, work, status, falls_below_at", [
    # Halfway between 0.2 and 0.8 in efficiency is halfway in log(work): sqrt(100 * 1000).
    ([(100, 0.2), (1000, 0.8)], math.sqrt(100 * 1000), "interpolated", None),
    ([(1000, 0.8), (100, 0.2)], math.sqrt(100 * 1000), "interpolated", None),
    ([(10, 0.3), (100, 0.5)], 100, "interpolated", None),
    ([(100, 0.1), (1000, 0.4)], None, "not reached", None),
    ([], None, "not reached", None),
    ([(100, 0.6), (1000, 0.9)], 100, "at or below the grid", None),
    # Up through 50% and down again: the first crossing, and where it falls back.
    ([(10, 0.2), (100, 0.8), (1000, 0.3)], math.sqrt(10 * 100), "interpolated", 1000),
    # Down through 50% and up again: already reached at the smallest work.
    ([(10, 0.7), (100, 0.3), (1000, 0.9)], 10, "at or below the grid", 100),
    # A point without an efficiency is no point of the curve.
    ([(10, 0.2), (30, None), (100, 0.8)], math.sqrt(10 * 100), "interpolated", None),
])
def test_metg_interpolates_on_a_log_scale(curve, work, status, falls_below_at):
    found = figures.metg(curve)
    assert found["status"] == status
    assert found["falls_below_at"] == falls_below_at
    if work is None:
        assert found["work_ns"] is None
    else:
        assert found["work_ns"] == pytest.approx(work)


@pytest.mark.parametrize("entry, text", [
    ({"work_ns": 316.2, "status": "interpolated", "falls_below_at": None}, "316 ns"),
    ({"work_ns": 2500.0, "status": "at or below the grid", "falls_below_at": None}, "≤ 2.5 µs"),
    ({"work_ns": None, "status": "not reached", "falls_below_at": None}, "not reached"),
    ({"work_ns": 31.6, "status": "interpolated", "falls_below_at": 4.2e6}, "31.6 ns (below 50% again at 4.2 ms)"),
])
def test_metg_cells(entry, text):
    assert figures.describe_metg(entry) == text


@pytest.mark.parametrize("processors, workers", [
    (1, [1]), (2, [1, 2]), (3, [1, 2, 3]), (12, [1, 2, 4, 8, 12]), (16, [1, 2, 4, 8, 16]),
])
def test_the_doubling_grid_doubles_up_to_the_processor_count(processors, workers):
    assert sweep.doubling_workers(processors) == workers


def test_library_loops_write_their_schedulers_lines():
    assert sweep.harness_of("unit_sort") == ("sweep_unit_sort", "unit_sort")
    assert sweep.harness_of("seq") == ("sweep_library", "seq")
    assert sweep.harness_of("omp_guided") == ("sweep_library", "omp:guided:1:one_per_slice")
    assert sweep.harness_of("omp_dynamic100") == ("sweep_library", "omp:dynamic:100:chunk_lines")
    assert sweep.harness_of("tbb_simple2") == ("sweep_library", "tbb:simple:2:slice_pairs")
    assert sweep.harness_of("omp_static") == ("sweep_library", "omp:static:0:slice_pairs")
    assert catalogue.partners("deque_sort") == ["tbb_simple2", "tbb_auto"]
    assert catalogue.partners("omp_guided") == ["pace_sort"]
    assert catalogue.partners("omp_static") == []


def _catalogue_settings(job):
    """The harness's name for a main-job row's loop settings, by the
    reference tools' defaults (static: even blocks; dynamic and guided: chunk 1;
    grain 1)."""
    args = dict(zip(job.arguments[::2], job.arguments[1::2]))
    if job.binary == "omp_sort":
        schedule = args.get("--schedule", "dynamic")
        return f"omp:{schedule}:{args.get('--chunk', '0' if schedule == 'static' else '1')}"
    return f"tbb:{args.get('--partitioner', 'simple')}:{args.get('--grain', '1')}"


CATALOGUE_LINES = {"reference_start_finish": "slice_pairs", "reference_per_slice": "one_per_slice",
                   "reference_large": "chunk_lines"}


def test_each_loop_sweeps_the_settings_and_lines_its_main_job_runs():
    """A loop's sweep settings are those of its main-job rows (omp_dynamic100
    has two, which differ only in worker count), with the lines of the
    scheduler it stands beside."""
    for row in catalogue.STRATEGIES:
        if not row.is_twin:
            continue
        for job in row.jobs:
            assert job.twin_of == row.twin_of, job.key
            assert _catalogue_settings(job) == row.settings, job.key
            assert CATALOGUE_LINES[job.parser] == catalogue.twin_line_form(row.twin_of), job.key
            assert dict(job.env).get("OMP_WAIT_POLICY", "passive") == harness.HARNESS_ENV["OMP_WAIT_POLICY"]
    assert [r.key for r in catalogue.STRATEGIES if r.is_twin and not r.jobs] == ["omp_static"]


def parsed(argv):
    args, _ = cli.build_parser().parse_known_args(["sweep", *argv])
    return sweep.grid_of(args), args


def test_options_make_the_grid(tmp_path):
    grid, args = parsed(["--workers", "4,1,2,2", "--n", "16,6", "--strategies", "window_sort,unit_sort",
                         "--sink", "pipe,null,none", "--rounds", "3", "--bytes", "1M", "--out", str(tmp_path / "s")])
    assert grid.workers == [1, 2, 4]
    assert grid.n == [6, 16]
    assert grid.strategies == ["unit_sort", "window_sort"]
    assert grid.sinks == ["devnull", "pipe", "none"]
    assert grid.slices(16) == (1 << 20) // 256
    assert grid.rounds == 3
    default, _ = parsed(["--out", str(tmp_path / "d")])
    processors = len(os.sched_getaffinity(0))
    doubling, dense = sweep.doubling_workers(processors), sweep.dense_workers(processors)
    # Dense where the law is held out, doubling below.
    assert default.workers == sorted(set(dense) | set(doubling))
    assert [default.workers_at(n) for n in (6, 10, 16, 64)] == [doubling, doubling, default.workers, default.workers]
    assert sweep.DENSE_FROM_N == scalability.SUMMARY_MIN_N
    named, _ = parsed(["--workers", "doubling", "--out", str(tmp_path / "n")])
    assert named.workers == doubling and named.workers_at(64) == doubling
    assert default.n == [6, 10, 16, 32, 64]
    assert default.tensor_bytes == sweep.DEFAULT_BYTES
    assert default.sinks == ["devnull"]
    assert sorted(default.strategies) == sorted(row.key for row in catalogue.STRATEGIES)


@pytest.mark.parametrize("processors, counts", [
    (1, [1]), (2, [1, 2]), (8, [1, 2, 3, 4, 5, 6, 7, 8]), (15, [1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15]),
])
def test_the_dense_grid_has_every_count_up_to_half_the_machine_and_a_few_past_it(processors, counts):
    assert sweep.dense_workers(processors) == counts


def test_the_dense_grid_keeps_its_shape_on_any_machine(tmp_path):
    for processors in range(1, 257):
        counts = sweep.dense_workers(processors)
        below = [w for w in counts if w <= processors / 2]
        assert counts == sorted(set(counts)) and counts[0] == 1 and counts[-1] == processors
        # Enough counts to fit the law on below half, and some past it to check it on.
        assert below[:8] == list(range(1, min(processors // 2, 8) + 1))
        assert len(counts) - len(below) >= min(processors - processors // 2, 2 if processors >= 4 else 1)
        assert len(counts) <= 12 + 2 * processors.bit_length()
    grid, _ = parsed(["--workers", "dense", "--out", str(tmp_path / "s")])
    assert grid.workers == sweep.dense_workers(len(os.sched_getaffinity(0)))


@pytest.mark.parametrize("argv, message", [
    (["--workers", "0"], "argument --workers: not worker counts from 1 to 1024, or dense or doubling: '0'"),
    (["--workers", "1,x"], "argument --workers: not worker counts from 1 to 1024, or dense or doubling: '1,x'"),
    (["--n", "1"], "argument --n: not row widths from 2 to 4096: '1'"),
    (["--strategies", "unit_sort,fast_sort"], "argument --strategies: unknown strategy fast_sort; choose from unit_sort"),
    (["--strategies", ","], "argument --strategies: an empty item in the list ','"),
    (["--strategies", ""], "argument --strategies: an empty item in the list ''"),
    (["--sink", "disk"], "argument --sink: unknown sink disk; choose from devnull, pipe, none"),
    (["--rounds", "0"], "argument --rounds: not a round count (a whole number from 1 to 10000): '0'"),
    (["--rounds", "2,3"], "argument --rounds: not a round count (a whole number from 1 to 10000): '2,3'"),
    (["--bytes", "2G"], "argument --bytes: not a size: '2G' (for example 16M; at most 1G)"),
    (["--bytes", "60K", "--n", "64", "--workers", "16"],
     "a tensor of 61440 bytes holds 15 slices of 64 x 64, fewer than 16 workers"),
    (["--bytes", "64K", "--n", "64", "--workers", "17"], "holds 16 slices of 64 x 64, fewer than 17 workers"),
    (["--out", "/dev/null"], "--out /dev/null: exists and is not a folder"),
    (["--build-dir", "/nonexistent"], "--build-dir /nonexistent: no such folder"),
    (["--workers", "1,\u0664"], "not worker counts"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate"),
])
def test_bad_values_are_one_line_and_status_2_before_anything_runs(argv, message, capsys, monkeypatch):
    monkeypatch.setattr(sweep.build, "run_setup", lambda *args: pytest.fail("built after a bad value"))
    monkeypatch.setattr(sweep, "measure", lambda *args: pytest.fail("ran after a bad value"))
    assert cli.main(["sweep", *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1
    assert err.startswith("tools/bench sweep: ")
    assert message in err


def test_replies_of_the_harness():
    assert harness.parse_reply("ok 1234 -1") == (1234, None)
    assert harness.parse_reply("ok 5 7") == (5, 7)
    with pytest.raises(harness.PassFailed, match="^slice 3 visited 2 times$"):
        harness.parse_reply("fail slice 3 visited 2 times")
    with pytest.raises(harness.HarnessError, match="unexpected reply"):
        harness.parse_reply("ok soon")


class ScriptedHarnesses:
    """Answers every pass at once: `fail` names the (strategy, mode) that
    fails its check; every pass is logged."""

    def __init__(self, fail=(), ns=None):
        self.fail = set(fail)
        self.log = []
        # ns(strategy, workers, passes asked so far): a pass's time; 1000 ns a worker unless given.
        self.ns = ns or (lambda strategy, workers, asked: 1000 * workers)

    def get(self, binary):
        return self

    def ask(self, command):
        _, name, workers, n, slices, sink, mode = command.split()
        strategy = name if catalogue.is_reference_loop(name) else next(s for s in sweep.strategies()
                                                                  if sweep.harness_of(s)[1] == name)
        self.log.append((strategy, int(workers), mode))
        if (strategy, mode) in self.fail:
            return "fail slice 3 visited 2 times"
        return f"ok {self.ns(strategy, int(workers), len(self.log))} {7 if mode == 'verify' else -1}"

    def drop(self, binary):
        pass


def run_scripted_block(fail=(), reps=3, warm_up_ns=0):
    grid = sweep.Grid([1, 2], [6], ["unit_sort", "batch_sort"], ["devnull"], reps, 1 << 16, 1)
    harnesses = ScriptedHarnesses(fail)
    block = sweep.plan_points(grid)[0][0]
    sweep.run_block(block, grid, random.Random(3), harnesses, Progress("test"), warm_up_ns=warm_up_ns)
    return block, harnesses.log


def drifting(ratios, scaling=True):
    """Pass times that drift slowly (by half over a thousand passes), the same
    for every strategy, times ratios(strategy, workers, asked) for each: p
    workers take 1/p of one's time (without scaling, p times, as a lock that
    every line takes would make them)."""
    def ns(strategy, workers, asked):
        base = 12000 / workers if scaling or catalogue.is_baseline(strategy) else 12000 * workers
        return int(base * (1 + asked / 2000) * ratios(strategy, workers, asked))
    return ns


def run_paired_block(ns, rounds=sweep.DEFAULT_MAX_ROUNDS, stops_early=True, warm_up_ns=0):
    grid = sweep.Grid([1, 4], [6], ["unit_sort", "omp_dynamic1", "deque_sort", "tbb_simple2", "tbb_auto"], ["devnull"],
                      rounds, 1 << 16, 1, stops_early=stops_early)
    harnesses = ScriptedHarnesses(ns=ns)
    block = sweep.plan_points(grid)[0][0]
    units = sweep.run_block(block, grid, random.Random(3), harnesses, Progress("test"), warm_up_ns=warm_up_ns)
    return grid, units, harnesses.log


def test_a_scheduler_and_its_loops_are_timed_back_to_back_and_paired_by_round(capsys):
    # unit_sort takes 1.1 times omp dynamic,1's pass in the same round, while
    # the machine drifts from round to round: the pairs read 1.1.
    grid, units, log = run_paired_block(drifting(lambda s, w, asked: 1.1 if s == "unit_sort" else 1.0),
                                        rounds=5, stops_early=False, warm_up_ns=30000)
    members = {tuple(sorted(p.strategy for p in u.points)) for u in units if len(u.points) > 1}
    assert members == {("omp_dynamic1", "unit_sort"), ("deque_sort", "tbb_auto", "tbb_simple2")}
    # Every round visits each unit once: its passes are consecutive, the
    # warm-up (untimed passes, also sent as "time") only before the first.
    unit_of = {(p.strategy, p.workers): i for i, u in enumerate(units) for p in u.points}
    visits = []
    for strategy, workers, mode in log:
        if mode == "time":
            if not visits or visits[-1][0] != unit_of[strategy, workers]:
                visits.append((unit_of[strategy, workers], []))
            visits[-1][1].append(strategy)
    assert len(visits) == 5 * len(units)
    for index, passes in visits:
        first = passes[0]
        rest = passes[passes.count(first):]
        assert passes[:passes.count(first)] == [first] * passes.count(first)
        assert sorted(rest) == sorted(p.strategy for p in units[index].points if p.strategy != first)
    assert any(passes.count(passes[0]) > 1 for _, passes in visits), "no warm-up at all"
    assert all(len(p.values) == 5 for u in units for p in u.points)
    [pairs] = [sweep.unit_pairs(u, 0.95) for u in units if u.points[0].strategy == "unit_sort" and u.points[0].workers == 4]
    [pair] = pairs
    assert pair["twin"] == "omp_dynamic1" and pair["pairs"] == 5
    assert pair["ratio"] == pytest.approx(1.1, rel=1e-3) and pair["ci_high"] - pair["ci_low"] < 0.005


@pytest.mark.parametrize("noisy, stopped_at, rounds_run", [
    (None, 12, 12),                # every pair exact: settled at the first look
    ("unit_sort", None, 20),       # one pair alternating 0.8 and 1.3 runs to the cap; the others stop
])
def test_a_unit_stops_at_the_first_look_where_its_intervals_are_narrow(noisy, stopped_at, rounds_run, capsys):
    def ratios(strategy, workers, asked):
        return (0.8 if asked % 2 else 1.3) if strategy == noisy else 1.0
    grid, units, log = run_paired_block(drifting(ratios))
    assert grid.looks == [12, 20]
    entries = sweep.unit_entries(grid, units)
    for unit in units:
        lead = unit.points[0].strategy
        expected = (stopped_at, rounds_run) if lead == noisy or noisy is None else (12, 12)
        assert (unit.stopped_at, len(unit.points[0].values)) == expected, lead
        assert all(len(p.values) == len(unit.points[0].values) for p in unit.points)
        assert entries[unit.points[0].id][1] == (sweep.STOPPED_SETTLED if unit.stopped_at else None)
        for pair in entries[unit.points[0].id][2] or []:
            assert pair["level"] == (0.999 if unit.stopped_at else pytest.approx(0.951))


def test_an_interim_look_judges_at_its_strict_level_and_the_pairs_say_the_level_they_were_read_at(capsys):
    # Two of unit_sort's first twelve timed passes take 1.2 times (its verify
    # pass comes first): too many for their 99.9% interval, though not for
    # 95%, so the look after twelve lets them run to the cap.
    seen = {}

    def ratios(strategy, workers, asked):
        seen[strategy, workers] = seen.get((strategy, workers), 0) + 1
        return 1.2 if strategy == "unit_sort" and seen[strategy, workers] in (4, 9, 16) else 1.0
    grid, units, _ = run_paired_block(drifting(ratios))
    led = [u for u in units if u.points[0].strategy == "unit_sort"]
    assert [(u.stopped_at, len(u.points[0].values)) for u in led] == [(None, 20), (None, 20)]
    entries = sweep.unit_entries(grid, units)
    assert [pair["level"] for u in led for pair in entries[u.points[0].id][2]] == [pytest.approx(0.951)] * 2
    twelve = sweep.Unit([sweep.Point(p.strategy, p.workers, p.n, p.sink, p.slices, values=p.values[:12])
                         for p in led[0].points])
    assert sweep.unit_settled(twelve, 0.95) and not sweep.unit_settled(twelve, grid.level(12))


def test_a_unit_whose_scheduler_failed_judges_its_loops_alone(capsys):
    grid = sweep.Grid([2], [6], ["unit_sort", "omp_dynamic1"], ["devnull"], 30, 1 << 16, 1, stops_early=True)
    # Passes that speed up with the workers: no unit is bound by the lines.
    harnesses = ScriptedHarnesses(fail=[("unit_sort", "time")], ns=lambda strategy, workers, asked: 1000 // workers)
    block = sweep.plan_points(grid)[0][0]
    units = sweep.run_block(block, grid, random.Random(3), harnesses, Progress("test"), warm_up_ns=0)
    [unit] = [u for u in units if len(u.points) > 1]
    assert unit.points[0].failure and unit.stopped_at == 12 and len(unit.points[1].values) == 12
    assert sweep.unit_entries(grid, units)[unit.points[0].id][2] == []


def test_a_unit_bound_by_the_progress_lines_stops_at_the_first_look(capsys):
    # Static blocks writing the same lines slow down with the workers: every
    # unit above one worker is bound by the lines and stops after six
    # rounds, however noisy its pairs; at one worker the noisy pair runs on.
    grid, units, _ = run_paired_block(drifting(lambda s, w, asked: (0.8 if asked % 2 else 1.3) if s == "unit_sort"
                                               else 1.0, scaling=False))
    for unit in units:
        lead = unit.points[0]
        if lead.strategy == "unit_sort":
            expected = (None, None, 20) if lead.workers == 1 else (6, sweep.STOPPED_BOUND, 6)
            assert (unit.stopped_at, unit.stopped_because, len(lead.values)) == expected, lead.workers


def test_a_look_before_the_last_settles_nothing_below_the_rounds_its_level_needs():
    unit = sweep.Unit([sweep.Point("unit_sort", 2, 6, "devnull", 64, values=[1000] * 10),
                       sweep.Point("omp_dynamic1", 2, 6, "devnull", 64, values=[1000] * 10)])
    assert not sweep.unit_settled(unit, 0.999)
    assert sweep.unit_settled(unit, 0.95)
    unit.points[1].values.append(1000)
    assert not sweep.unit_settled(unit, 0.95), "pairs of unequal length settle nothing"
    lone = sweep.Unit([sweep.Point("seq", 1, 6, "devnull", 64, values=[1000, 1200] * 6)])
    assert not sweep.unit_settled(lone, 0.95)


def test_fixed_rounds_run_to_their_end(capsys):
    grid, units, _ = run_paired_block(drifting(lambda s, w, asked: 1.0), rounds=14, stops_early=False)
    assert grid.looks == [] and grid.level(14) == 0.95
    assert all(u.stopped_at is None and len(u.points[0].values) == 14 for u in units)


def test_every_point_is_verified_before_any_pass_is_timed(capsys):
    block, log = run_scripted_block()
    assert [p.strategy for p in block] == ["seq", "seq:slice_pairs", "par:slice_pairs", "unit_sort", "unit_sort",
                                           "batch_sort", "batch_sort"]
    verified = [entry for entry in log if entry[2] == "verify"]
    assert log[:len(block)] == verified and len(verified) == len(block)
    assert sorted((s, w) for s, w, _ in verified) == sorted((p.strategy, p.workers) for p in block)
    rounds = [log[len(block) + i * len(block):len(block) + (i + 1) * len(block)] for i in range(3)]
    assert all(sorted(r) == sorted((p.strategy, p.workers, "time") for p in block) for r in rounds)
    assert len({tuple(r) for r in rounds}) > 1, "every round in the same order"
    for p in block:
        assert p.values == [1000 * p.workers] * 3
        assert p.claims == [7]
        assert p.failure is None


def test_each_timed_pass_follows_untimed_passes_of_its_own_point(capsys):
    # The scripted passes take 1000 ns a worker: 2500 ns of warm-up is three
    # passes at one worker and two at two; with 1500 ns, the two-worker
    # points' passes are long enough already.
    block, log = run_scripted_block(warm_up_ns=1500)
    assert [entry[1] for entry in log[len(block):]].count(2) == 3 * 3
    block, log = run_scripted_block(warm_up_ns=2500)
    timed = log[len(block):]
    runs = []
    for entry in timed:
        if runs and runs[-1][0] == entry:
            runs[-1][1] += 1
        else:
            runs.append([entry, 1])
    assert len(runs) == 3 * len(block)
    assert all(count == (4 if entry[1] == 1 else 3) for entry, count in runs)
    assert all(p.values == [1000 * p.workers] * 3 and p.claims == [7] for p in block)
    block, log = run_scripted_block(fail=[("unit_sort", "time")], warm_up_ns=2500)
    assert all(p.values == [] and p.failure.startswith("warm pass") for p in block if p.strategy == "unit_sort")


def test_a_point_that_fails_its_check_is_never_timed(capsys):
    block, log = run_scripted_block(fail=[("batch_sort", "verify")])
    failed = [p for p in block if p.strategy == "batch_sort"]
    assert all(p.failure == "verify pass: slice 3 visited 2 times" and p.values == [] for p in failed)
    assert not [entry for entry in log if entry[0] == "batch_sort" and entry[2] == "time"]
    block, _ = run_scripted_block(fail=[("unit_sort", "time")])
    assert all(p.values == [] and p.failure.startswith("time pass") for p in block if p.strategy == "unit_sort")
    assert all(len(p.values) == 3 for p in block if p.strategy != "unit_sort")


def test_figures_against_the_baseline_with_the_same_lines_at_the_same_n_and_sink():
    grid = sweep.Grid([1, 2], [6], ["unit_sort", "omp_dynamic1"], ["devnull"], 3, 100, 1)
    points = [
        sweep.Point("seq", 1, 6, "devnull", 10, values=[80, 80, 80]),
        sweep.Point("seq:slice_pairs", 1, 6, "devnull", 10, values=[100, 100, 100]),
        sweep.Point("unit_sort", 1, 6, "devnull", 10, values=[125, 125, 125], claims=[10]),
        sweep.Point("unit_sort", 2, 6, "devnull", 10, values=[60, 60, 60], claims=[10]),
        sweep.Point("unit_sort", 4, 6, "devnull", 10, failure="verify pass: slice 0 visited 0 times"),
        sweep.Point("omp_dynamic1", 2, 6, "devnull", 10, values=[60, 60, 60], claims=[10]),
        sweep.Point("unit_sort", 2, 6, "pipe", 10, values=[50, 50, 50], claims=[10]),
    ]
    rows = {(r["strategy"], r["workers"], r["sink"]): r for r in figures.figure_rows(points)}
    assert set(rows) == {("seq", 1, "devnull"), ("seq:slice_pairs", 1, "devnull"), ("unit_sort", 1, "devnull"),
                         ("unit_sort", 2, "devnull"), ("omp_dynamic1", 2, "devnull"), ("unit_sort", 2, "pipe")}
    two = rows[("unit_sort", 2, "devnull")]
    assert two["median_ns"] == 60 and two["ci_low_ns"] == 60 and two["ci_high_ns"] == 60
    assert two["baseline"] == "seq:slice_pairs"
    assert two["speedup"] == pytest.approx(100 / 60) and two["speedup_vs_seq"] == pytest.approx(80 / 60)
    assert two["efficiency"] == pytest.approx(100 / 120)
    assert two["overhead_per_claim_ns"] == pytest.approx((2 * 60 - 100) / 10)
    assert two["overhead_per_claim_ci_low_ns"] == two["overhead_per_claim_ci_high_ns"] == two["overhead_per_claim_ns"]
    assert two["work_per_slice_ns"] == 8
    # Claims that cost alike show one figure, whoever hands them out.
    twin = rows[("omp_dynamic1", 2, "devnull")]
    assert (twin["overhead_per_claim_ns"], twin["speedup"]) == (two["overhead_per_claim_ns"], two["speedup"])
    assert rows[("unit_sort", 1, "devnull")]["efficiency"] == pytest.approx(0.8)
    assert rows[("seq", 1, "devnull")]["speedup"] == 1 and rows[("seq", 1, "devnull")]["baseline"] == "seq"
    # Another sink has its own baselines; none were measured there.
    assert rows[("unit_sort", 2, "pipe")]["speedup"] is None
    table = figures.metg_table(list(rows.values()), grid)
    assert table["devnull"]["unit_sort"] == {"work_ns": 8, "status": "at or below the grid", "falls_below_at": None,
                                             "workers": 2, "capped": [], "bound_by_lines": [], "left_out": []}


def test_where_even_static_blocks_writing_the_lines_stay_below_half_the_cells_are_bound_by_them():
    def point(strategy, workers, ns, sink="devnull"):
        return sweep.Point(strategy, workers, 6, sink, 10, values=[ns] * 3, claims=[10])
    points = [point("seq", 1, 80), point("seq:slice_pairs", 1, 100), point("seq:one_per_slice", 1, 100),
              point("par:slice_pairs", 2, 90), point("par:slice_pairs", 4, 80),   # efficiency 0.56, 0.31
              point("unit_sort", 1, 100), point("unit_sort", 2, 60), point("unit_sort", 4, 70),
              point("unit_sort", 4, 30, sink="none"), point("pace_sort", 4, 40)]
    rows = figures.mark_line_bound(figures.figure_rows(points))
    bound = {(r["strategy"], r["workers"], r["sink"]): r["bound_by_lines"] for r in rows}
    assert bound == {("seq", 1, "devnull"): None, ("seq:slice_pairs", 1, "devnull"): None,
                     ("seq:one_per_slice", 1, "devnull"): None, ("par:slice_pairs", 2, "devnull"): None,
                     ("par:slice_pairs", 4, "devnull"): None, ("unit_sort", 1, "devnull"): False,
                     ("unit_sort", 2, "devnull"): False, ("unit_sort", 4, "devnull"): True,
                     ("unit_sort", 4, "none"): False, ("pace_sort", 4, "devnull"): None}
    assert next(r for r in rows if r["strategy"] == "par:slice_pairs")["baseline"] == "seq:slice_pairs"
    # Static blocks that reach 56% but whose workers block more than once a line (20 lines) queue for the lock.
    for switches, expected in ((20, False), (21, True)):
        for r in rows:
            if r["strategy"] == "par:slice_pairs" and r["workers"] == 2:
                r["worker_times"] = {"voluntary_switches": switches}
        figures.mark_line_bound(rows)
        assert next(r for r in rows if r["strategy"] == "unit_sort" and r["workers"] == 2)["bound_by_lines"] is expected
    for r in rows:
        r.pop("worker_times", None)
    figures.mark_line_bound(rows)
    grid = sweep.Grid([1, 2, 4], [6], ["unit_sort", "pace_sort"], ["devnull"], 3, 100, 1)
    entry = figures.metg_table(rows, grid)["devnull"]["unit_sort"]
    assert entry["bound_by_lines"] == [8]
    assert "bound by the progress lines at 1 n, up to 8 ns a slice" in figures.describe_metg(entry)
    # The sweep plans the parallel forms wherever lines are written, above one worker.
    grid = sweep.Grid([1, 2], [6], ["unit_sort", "pace_sort"], ["devnull", "none"], 3, 1 << 16, 1)
    planned = [[(p.strategy, p.workers) for p in block if catalogue.is_parallel_lines(p.strategy)]
               for block in sweep.plan_points(grid)[0]]
    assert planned == [[("par:slice_pairs", 2), ("par:one_per_slice", 2)], []]


@pytest.mark.parametrize("slices, chunk, workers, cap", [
    (768, 100, 16, 0.5), (800, 100, 3, 8 / 9), (500, 1, 4, 1.0), (10, 3, 4, 1.0), (10, 3, 3, 4 / 6)])
def test_the_efficiency_that_fixed_chunks_allow(slices, chunk, workers, cap):
    assert figures.efficiency_cap(slices, chunk, workers) == pytest.approx(cap)


def test_metg_leaves_out_the_points_whose_chunks_cannot_reach_it():
    grid = sweep.Grid([8], [6, 64], ["window_sort"], ["devnull"], 1, 1 << 20, 1)
    rows = [{"strategy": "window_sort", "sink": "devnull", "workers": 8, "work_per_slice_ns": w, "efficiency": e,
             "efficiency_cap": c} for w, e, c in ((100.0, 0.3, 1.0), (1000.0, 0.6, 1.0), (10000.0, 0.35, 0.4))]
    entry = figures.metg_table(rows, grid)["devnull"]["window_sort"]
    assert entry["status"] == "interpolated" and entry["falls_below_at"] is None and entry["capped"] == [10000.0]
    assert "1 n left out: too few chunks to reach 50%" in figures.describe_metg(entry)
    # A point never run for want of chunks is named too.
    entry = figures.metg_table(rows, grid, [("window_sort", 8, 64, "devnull", "too few"),
                                            ("window_sort", 4, 32, "devnull", "too few")])["devnull"]["window_sort"]
    assert entry["left_out"] == [64]
    assert "(n = 64 not run at 8 workers: too few chunks a worker)" in figures.describe_metg(entry)


@pytest.mark.parametrize("workers, processors, judged, crowded", [
    ([1, 2, 4, 8], 3, 2, [4, 8]), ([1, 2, 4, 8], 8, 8, []), ([4, 8], 3, None, [4, 8]), ([1, 2], None, 2, []),
])
def test_efficiency_and_metg_are_read_at_the_largest_count_within_the_processors(workers, processors, judged,
                                                                                  crowded):
    grid = sweep.Grid(workers, [6], ["unit_sort"], ["devnull"], 1, 1 << 20, 1, processors)
    assert grid.judged_workers == judged
    assert [w for w in workers if grid.oversubscribed(w)] == crowded
    rows = [{"strategy": "unit_sort", "sink": "devnull", "workers": w, "work_per_slice_ns": 1000.0,
             "efficiency": 0.9 if w == judged else 0.1, "efficiency_cap": None} for w in workers]
    entry = figures.metg_table(rows, grid)["devnull"]["unit_sort"]
    text = sweep_report.metg_text(figures.metg_table(rows, grid), grid)
    if judged is None:
        assert entry["work_ns"] is None and entry["status"] == "no worker count within the 3 processors this run may use"
        assert text.startswith("No worker count of the grid is within the 3 processors this run may use")
    else:
        assert entry["workers"] == judged and entry["status"] == "at or below the grid"
        assert text.startswith(f"METG(50%) at {judged} workers")
        assert ("oversubscribed" in text) == bool(crowded)


# The tiny sweep runs the built harnesses; the sweep_tiny ctest names the build.
BUILD = os.environ.get("SUITE_SWEEP_BUILD")
needs_build = pytest.mark.skipif(not BUILD, reason="runs the built harnesses: the sweep_tiny ctest runs it")


@needs_build
def test_tiny_sweep_writes_the_report(tmp_path, capsys):
    out = tmp_path / "sweep"
    status = cli.main(["sweep", "--no-build", "--build-dir", BUILD, "--strategies", "unit_sort,omp_dynamic1",
                         "--workers", "1,2", "--n", "32", "--rounds", "3", "--bytes", "256K", "--out", str(out)])
    assert status == 0, capsys.readouterr().err
    conftest.assert_pandas_loses_nothing(out / "sweep.csv")
    conftest.assert_matches_schema(out / "sweep.json")
    with open(out / "sweep.csv", newline="") as f:
        reader = csv.DictReader(f)
        assert set(sweep.CSV_COLUMNS) <= set(reader.fieldnames)
        rows = list(reader)
    assert sorted((r["strategy"], r["workers"]) for r in rows) == [
        ("omp_dynamic1", "1"), ("omp_dynamic1", "2"), ("par:slice_pairs", "2"), ("seq", "1"), ("seq:slice_pairs", "1"),
        ("unit_sort", "1"), ("unit_sort", "2")]
    for r in rows:
        assert r["n"] == "32" and r["sink"] == "devnull" and r["rounds"] == "3"
        assert float(r["ci_low_ns"]) <= float(r["median_ns"]) <= float(r["ci_high_ns"])
        assert math.isfinite(float(r["speedup"])) and float(r["speedup"]) > 0
        if not catalogue.is_reference_loop(r["strategy"]):
            assert int(float(r["claims"])) == (256 << 10) // (32 * 32)
    # A bound this loose holds on any load; it catches a figure in the wrong
    # unit or against the wrong baseline, not a slow machine.
    for r in rows:
        efficiency = float(r["efficiency"])
        assert math.isfinite(efficiency) and efficiency > 0, r
        if r["workers"] == "1":
            assert 0.1 < efficiency < 10, r
    doc = json.loads((out / "sweep.json").read_text())
    assert doc["schema_version"] == 2 and doc["kind"] == "sweep"
    assert "machine_id" in doc["machine"]
    ids = {s["id"] for s in doc["samples"]}
    assert "sweep/unit_sort/w2/n32/devnull" in ids and "sweep/seq/w1/n32/devnull" in ids
    assert all(s["unit"] == "ns" and len(s["values"]) == 3 for s in doc["samples"])
    assert set(doc["metg"]["devnull"]) == {"unit_sort", "omp_dynamic1"}
    page = (out / "sweep.md").read_text()
    assert "METG(50%)" in page and "## Scheduler over library loop, paired" in page
    assert "## Where the workers' time went" in page
    with open(out / "pairs.csv", newline="") as f:
        pairs = list(csv.DictReader(f))
    assert [(p["scheduler"], p["twin"], p["workers"], p["pairs"]) for p in pairs] == [
        ("unit_sort", "omp_dynamic1", "1", "3"), ("unit_sort", "omp_dynamic1", "2", "3")]
    assert all(float(p["ci_low"]) <= float(p["ratio"]) <= float(p["ci_high"]) for p in pairs)
    assert doc["grid"]["stops_early"] is False and [e["n"] for e in doc["calibration"]["devnull"]] == [32]
    for plot in ("scaling.png", "efficiency.png", "overhead.png"):
        assert (out / plot).stat().st_size > 0


@needs_build
def test_tiny_sweep_harness_refuses_what_it_cannot_run():
    running = harness.Harness(Path(BUILD) / "bin" / "sweep_library", 1)
    try:
        with pytest.raises(harness.PassFailed, match="bad command"):
            harness.parse_reply(running.ask("pass omp:sometimes:1:slice_pairs 2 6 100 devnull verify"))
        assert harness.parse_reply(running.ask("pass seq 1 6 100 devnull verify"))[1] is None
        assert harness.parse_reply(running.ask("pass seq:slice_pairs 1 6 100 none time"))[1] is None
    finally:
        running.close()


# A harness stuck in its first pass, as one running a long pass is: it notes
# its pid and never answers, whatever its standard input does.
STUCK_HARNESS = """#!/usr/bin/python3
import os, sys, time
open(os.path.join(sys.argv[0] + ".pids", str(os.getpid())), "w").close()
sys.stdin.readline()
time.sleep(600)
"""


@pytest.mark.parametrize("signum, status, word", [(signal.SIGTERM, 143, "terminated"),
                                                  (signal.SIGHUP, 130, "interrupted")])
def test_an_interrupted_sweep_kills_its_harnesses_and_says_so_in_one_line(tmp_path, signum, status, word):
    bin_dir = tmp_path / "build" / "bin"
    bin_dir.mkdir(parents=True)
    for name in ("sweep_library", "sweep_unit_sort"):
        (bin_dir / name).write_text(STUCK_HARNESS)
        (bin_dir / name).chmod(0o755)
        (bin_dir / f"{name}.pids").mkdir()
    out = tmp_path / "sweep"
    out.mkdir()
    (out / "sweep.json").write_text('{"kind": "sweep"}\n')
    run = subprocess.Popen(conftest.bench_command("sweep", "--no-build", "--build-dir", str(bin_dir.parent),
                            "--strategies", "unit_sort", "--workers", "1", "--n", "6", "--rounds", "1",
                            "--bytes", "4K", "--out", str(out)),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid_files = lambda: [f for d in bin_dir.glob("*.pids") for f in d.iterdir()]
    try:
        while not pid_files() and run.poll() is None:
            time.sleep(0.01)
        assert run.poll() is None, run.communicate()
        run.send_signal(signum)
        stdout, stderr = run.communicate(timeout=120)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    assert run.returncode == status, stderr
    assert "Traceback" not in stderr
    assert stderr.splitlines()[-1] == f"tools/bench sweep: {word}; {out} holds the report it held before"
    assert stdout == ""
    harness_pids = [int(f.name) for f in pid_files()]
    assert harness_pids
    for pid in harness_pids:
        with pytest.raises(ProcessLookupError):
            os.kill(pid, 0)
    assert sorted(f.name for f in out.iterdir()) == ["sweep.json"]
    assert (out / "sweep.json").read_text() == '{"kind": "sweep"}\n'


def test_the_harnesses_are_calibrated_at_one_worker_and_the_largest_n():
    def row(strategy, workers, n, ratio, half=0.01):
        return {"strategy": strategy, "workers": workers, "n": n, "sink": "devnull",
                "paired": [{"twin": {"pace_sort": "omp_guided", "unit_sort": "omp_dynamic1"}[strategy], "pairs": 30,
                            "ratio": ratio, "ci_low": ratio - half, "ci_high": ratio + half, "level": 0.95}]}
    grid = sweep.Grid([1, 4], [6, 64], ["unit_sort", "omp_dynamic1", "pace_sort", "omp_guided", "deque_sort",
                                        "tbb_auto"], ["devnull"], 30, 1 << 20, 1)
    rows = [row("unit_sort", 1, 64, 0.99), row("pace_sort", 1, 64, 1.048), row("unit_sort", 1, 6, 1.3),
            row("pace_sort", 4, 64, 1.5)]
    table = figures.calibration(rows, grid)
    assert [(e["scheduler"], e["twin"], e["n"], e["calibrated"]) for e in table["devnull"]] == [
        ("unit_sort", "omp_dynamic1", 64, True), ("pace_sort", "omp_guided", 64, False),
        ("deque_sort", "tbb_auto", 64, None)]
    lines = sweep_report.calibration_lines(table, "devnull")
    assert "- pace_sort / omp_guided: 1.048 [1.038, 1.058]" in lines
    assert "- deque_sort / tbb_auto: not measured" in lines and "unit_sort" not in "".join(lines)
    # A ratio inside the bound whose interval reaches past it is not resolved, either way.
    for ratio in (1.01, 0.99):
        [entry] = figures.calibration([row("unit_sort", 1, 64, ratio, half=0.05)],
                                      sweep.Grid([1], [64], ["unit_sort", "omp_dynamic1"], ["devnull"], 30, 1 << 20,
                                                 1))["devnull"]
        assert entry["calibrated"] is None
    assert figures.calibration(rows, sweep.Grid([2, 4], [64], ["unit_sort"], ["devnull"], 30, 1 << 20, 1)) is None


def test_strategies_of_fixed_chunks_get_a_tensor_that_holds_sixteen_a_worker_or_are_left_out():
    grid = sweep.Grid([1, 2, 4, 8, 15], [6, 64], ["unit_sort", "window_sort", "omp_dynamic100"], ["devnull"], 12,
                      3 << 20, 1)
    blocks, left_out = sweep.plan_points(grid)
    shape = [(b[0].n, b[0].slices, b[0].chunk_tensor, sorted({(p.strategy, p.workers) for p in b
                                                                if not catalogue.is_baseline(p.strategy)}))
             for b in blocks]
    # At n = 6 the grid's 87,381 slices hold 873 chunks of 100: every strategy stays.
    assert shape[0][:3] == (6, 87381, False) and ("window_sort", 15) in shape[0][3]
    # At n = 64 its 768 slices hold 7: the chunked pair moves to the large job's size, 12,207 slices.
    assert shape[1] == (64, 768, False, [("par:slice_pairs", w) for w in (2, 4, 8, 15)]
                        + [("unit_sort", w) for w in (1, 2, 4, 8, 15)])
    assert shape[2] == (64, 12207, True, [("omp_dynamic100", 1), ("omp_dynamic100", 2), ("omp_dynamic100", 4),
                                          ("par:chunk_lines", 2), ("par:chunk_lines", 4), ("window_sort", 1),
                                          ("window_sort", 2), ("window_sort", 4)])
    assert {p.strategy for p in blocks[2] if catalogue.is_baseline(p.strategy)} == {"seq", "seq:chunk_lines"}
    assert blocks[2][0].id == "sweep/seq/w1/n64/devnull/s12207" and blocks[1][0].id == "sweep/seq/w1/n64/devnull"
    assert sorted((s, w) for s, w, *_ in left_out) == [("omp_dynamic100", 8), ("omp_dynamic100", 15),
                                                       ("window_sort", 8), ("window_sort", 15)]
    assert left_out[0][4] == ("12,207 slices of 64 x 64 (the most it is given) hold 122 chunks of 100, fewer than "
                              "16 a worker")
    # A tensor past the cap already: nothing grows, and what it cannot feed is left out all the same.
    grid = sweep.Grid([1, 15], [2048], ["unit_sort", "window_sort"], ["devnull"], 12, 64 << 20, 1)
    blocks, left_out = sweep.plan_points(grid)
    assert [(b[0].slices, b[0].chunk_tensor) for b in blocks] == [(16, False)]
    assert sorted((s, w) for s, w, *_ in left_out) == [("unit_sort", 15), ("window_sort", 1), ("window_sort", 15)]
    # Each point's figures are against the baselines on its own tensor.
    points = [sweep.Point("seq:chunk_lines", 1, 64, "devnull", 768, values=[10]),
              sweep.Point("seq:chunk_lines", 1, 64, "devnull", 12207, values=[160], chunk_tensor=True),
              sweep.Point("window_sort", 2, 64, "devnull", 12207, values=[100], chunk_tensor=True)]
    [row] = [r for r in figures.figure_rows(points) if r["strategy"] == "window_sort"]
    assert row["speedup"] == pytest.approx(1.6)


@pytest.mark.parametrize("median, hinted", [(None, True), (0.25, True), (0.10, False)])
def test_the_held_out_line_points_to_the_dense_grid_where_the_law_did_not_hold_out(median, hinted):
    model = {"held_out_summary": {"min_n": 16, "median": median}}
    doubling = sweep.Grid([1, 2, 4, 8, 15], [6, 16], ["unit_sort"], ["devnull"], 5, 1 << 20, 1, processors=15)
    assert ("--workers dense" in sweep_report.held_out_line(model, doubling)) == hinted
    # A grid dense from n = 16 on has nothing to point to.
    dense = sweep.Grid(sweep.dense_workers(15), [6, 16], ["unit_sort"], ["devnull"], 5, 1 << 20, 1, processors=15,
                       workers_by_n={6: [1, 2, 4, 8, 15]})
    assert "--workers dense" not in sweep_report.held_out_line(model, dense)
