"""tools/bench interfere: the scenario plan, the derived figures on literal
cases, whole blocks run on a fake scheduler and a fake co-runner of known
rates, the co-runners stopped (checked by process id) after failed runs,
timeouts, Ctrl-C and SIGTERM, and the quota scenario skipped, before any
block runs, where no cgroup v2 group with cpu.max can be made."""

import csv
import dataclasses
import json
import os
import signal
import subprocess
import textwrap
import time
from pathlib import Path

import pytest

import conftest
from bench import cli
from bench.interfere import blocks, plan, quota, report
from bench.interfere import command as interfere
from bench.runner import build, execute, machine, processes
from conftest import eventually, gone

JOB = {job.key: job for job in plan.jobs()}


def built(bin_dir):
    """The options that run the programs of bin_dir's build as they are."""
    return ("--build-dir", str(Path(bin_dir).parent), "--no-build")


def run_interfere(*argv):
    return cli.main(["interfere", *map(str, argv)])

# The fake co-runner counts its units at RATE per second, and at a quarter of
# that while the fake scheduler's flag file exists, so the throughput kept
# while the scheduler ran is 0.25. It forks a child into its process group and
# writes both ids to corunner.pids.
FAKE_CORUNNER = textwrap.dedent("""\
    #!/usr/bin/python3
    import mmap, os, sys, time
    from pathlib import Path
    here = Path(__file__).resolve().parent
    threads, counter_file = int(sys.argv[1]), sys.argv[2]
    child = os.fork()
    if child == 0:
        time.sleep(3600)
        os._exit(0)
    with open(counter_file, "wb") as f:
        f.write(bytes(64 * threads))
    f = open(counter_file, "r+b")
    counters = memoryview(mmap.mmap(f.fileno(), 64 * threads)).cast("Q")
    (here / "corunner.pids.tmp").write_text(f"{os.getpid()} {child}")
    os.rename(here / "corunner.pids.tmp", here / "corunner.pids")
    print("ready", flush=True)
    units, last = 0.0, time.monotonic()
    while True:
        time.sleep(0.0005)
        now = time.monotonic()
        units += (250.0 if (here / "running.flag").exists() else 1000.0) * threads * (now - last)
        last = now
        counters[0] = int(units)
    """)

# A fake unit_sort printing what unit_sort prints, its flag file up while its
# timed part runs. MODE: "ok", "fail" (status 1 once co-runners are up), "hang"
# (hangs once co-runners are up, after writing its id to scheduler.pid).
FAKE_SCHEDULER = textwrap.dedent("""\
    #!/usr/bin/python3
    import json, os, sys, time
    from pathlib import Path
    here = Path(__file__).resolve().parent
    mode = "MODE"
    if mode in ("fail", "hang") and (here / "corunner.pids").exists():
        if mode == "fail":
            sys.exit("Failed to start worker thread 2 of 4")
        (here / "scheduler.pid.tmp").write_text(str(os.getpid()))
        os.rename(here / "scheduler.pid.tmp", here / "scheduler.pid")
        time.sleep(3600)
    flag = here / "running.flag"
    flag.touch()
    out = sys.stdout
    started = time.monotonic_ns()
    out.write("Thread 0 START slice 0\\nThread 0 FINISH slice 0\\n")
    out.flush()
    time.sleep(0.2)
    for s in range(1, 500):
        out.write(f"Thread {s % 4} START slice {s}\\nThread {s % 4} FINISH slice {s}\\n")
    ended = time.monotonic_ns()
    elapsed_ms = (ended - started) // 1_000_000
    # What the interval timer would record: this process's own clock.
    Path(os.environ["SUITE_INTERVAL_FILE"]).write_text(
        json.dumps({"start_ns": started, "end_ns": ended, "threads": 4}))
    out.write("\\nSorted tensor:\\n")
    for s in range(500):
        out.write(f"\\nSlice {s}:\\n" + "1\\t2\\t3\\t4\\t5\\t6\\t\\n" * 6)
    out.flush()
    time.sleep(0.02)
    flag.unlink()
    out.write(f"\\nTotal thread execution time: {elapsed_ms} ms\\n")
    """)


def fake_bin(folder, mode="ok"):
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in (("spin_counter", FAKE_CORUNNER), ("unit_sort", FAKE_SCHEDULER.replace("MODE", mode))):
        (folder / name).write_text(text)
        (folder / name).chmod(0o755)
    return folder


def wait_for(path, proc, deadline_s=60):
    deadline = time.monotonic() + deadline_s
    while not path.exists():
        assert proc is None or proc.poll() is None, f"the runner ended early: {proc.communicate()}"
        assert time.monotonic() < deadline, f"{path.name} never appeared"
        time.sleep(0.02)


# ---------------------------------------------------------------- the plan

@pytest.mark.parametrize("processors, loads", [(16, [0, 8, 16, 32]), (2, [0, 1, 2, 4]), (1, [0, 1, 2])])
def test_default_loads_are_quiet_half_full_and_double(processors, loads):
    assert interfere.default_loads(processors) == loads


@pytest.mark.parametrize("loads, quota, ids", [
    ([0, 8, 16, 32], None, ["k0", "k8", "k16", "k32"]),
    ([32, 8], None, ["k0", "k8", "k32"]),
    ([8, 8, 0], 50, ["k0", "k8", "quota50"]),
    ([0], 25, ["k0", "quota25"]),
])
def test_scenarios_run_quiet_first_then_loads_ascending_then_the_quota(loads, quota, ids):
    scenarios = plan.plan_scenarios(loads, quota)
    assert [s.id for s in scenarios] == ids
    assert scenarios[0].quiet
    assert [s.corunners for s in scenarios if s.quota_pct is None] == sorted(set(loads) | {0})


def test_rounds_interleave_programs_and_cap_the_long_ones():
    unit, window = JOB["unit_sort"], JOB["window_sort"]
    rounds = plan.block_plan([unit, window], 5)
    assert [(p.round, p.job) for p in rounds] == [
        (1, "unit_sort"), (1, "window_sort"), (2, "unit_sort"), (2, "window_sort"), (3, "unit_sort"),
        (3, "window_sort"), (4, "unit_sort"), (5, "unit_sort")]
    assert [(p.round, p.job) for p in plan.block_plan([window], 2)] == [(1, "window_sort"), (2, "window_sort")]


def test_a_twin_on_window_sort_s_worker_count_never_runs_before_a_window_sort_run():
    # Each block starts afresh, with no worker count from an earlier one.
    jobs = [job for job in plan.default_jobs()]
    order = [p.job for p in plan.block_plan(jobs, 3)]
    first = {key: order.index(key) for key in ("window_sort", "omp_dynamic100_window_workers")}
    assert first["window_sort"] < first["omp_dynamic100_window_workers"]
    window_group = {"window_sort", "omp_dynamic100_processors", "omp_dynamic100_window_workers"}
    assert [p.job for p in plan.block_plan(jobs, 3) if p.round == 2 and p.job in window_group] == [
        "omp_dynamic100_processors", "omp_dynamic100_window_workers", "window_sort"]


def test_programs_run_in_the_catalogue_s_order_whatever_the_order_asked():
    args, _ = cli.build_parser().parse_known_args(
        ["interfere", "--jobs", "omp_dynamic100_window_workers,unit_sort,window_sort,unit_sort"])
    assert args.jobs == ["unit_sort", "window_sort", "omp_dynamic100_window_workers"]


def test_programs_take_their_twins_as_in_the_main_job_and_jobs_name_jobs_alone():
    args, _ = cli.build_parser().parse_known_args(["interfere", "--programs", "unit_sort,window_sort"])
    assert interfere.selected_jobs(args) == ["unit_sort", "omp_dynamic1", "window_sort", "omp_dynamic100_processors",
                                             "omp_dynamic100_window_workers"]
    args, _ = cli.build_parser().parse_known_args(["interfere", "--jobs", "unit_sort"])
    assert interfere.selected_jobs(args) == ["unit_sort"]


def test_the_monitor_s_candidates_run_only_when_named_each_with_its_measure():
    args, _ = cli.build_parser().parse_known_args(["interfere"])
    assert "window_sort" in interfere.selected_jobs(args) and \
        not any("monitor" in key for key in interfere.selected_jobs(args))
    args, _ = cli.build_parser().parse_known_args(
        ["interfere", "--jobs", "window_sort_monitor_machine,window_sort,omp_dynamic100_processors"])
    assert args.jobs == ["window_sort", "omp_dynamic100_processors", "window_sort_monitor_machine"]
    assert [dict(JOB[key].env) for key in ("window_sort_monitor_machine", "window_sort_monitor_machine_spaced")] == [
        {"CPUMON_MEASURE": "machine"}, {"CPUMON_MEASURE": "machine_spaced"}]


def test_only_the_passive_openmp_twins_run_beside_co_runners():
    assert "omp_dynamic1" in JOB and "omp_dynamic1_spin" not in JOB
    assert all(("OMP_WAIT_POLICY", "passive") in job.env for job in JOB.values() if job.binary == "omp_sort")
    assert "row_demo" not in JOB


@pytest.mark.parametrize("argv, says", [
    (["--load", "8,x"], "not a list of co-runner counts"), (["--load", "-1"], "not a list of co-runner counts"),
    (["--load", ""], "an empty item in the list ''"), (["--load", "1,,2"], "an empty item in the list '1,,2'"),
    (["--load", "0,5000"], "at most 4096): '0,5000'"),
    (["--rounds", "0"], "not a round count"), (["--programs", "nope"], "unknown program nope"),
    (["--jobs", "omp_dynamic100_window_workers"], "add window_sort"), (["--quota", "0"], "not a percentage"),
    (["--quota", "101"], "not a percentage"), (["--bogus"], "unrecognized arguments: --bogus"),
    (["--programs", "omp_dynamic1"], "unknown program omp_dynamic1"),
    (["--build-dir", "/nonexistent"], "--build-dir /nonexistent: no such folder"),
    (["--programs", "unit_sort", "--jobs", "unit_sort"], "not allowed with argument --programs"),
])
def test_wrong_options_are_refused_with_one_line_and_status_2(tmp_path, capsys, argv, says):
    assert run_interfere(*built(fake_bin(tmp_path / "bin")), "--out", tmp_path / "out", *argv) == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench interfere: ") and says in err and err.count("\n") == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"]


def test_an_out_that_is_a_file_is_refused_before_anything_runs(tmp_path, capsys):
    (tmp_path / "file").write_text("x")
    assert run_interfere(*built(tmp_path / "bin"), "--out", tmp_path / "file") == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench interfere: --out") and err.count("\n") == 1


# ---------------------------------------------------------------- derived figures

def test_rate_is_units_over_the_sampled_interval():
    assert blocks.rate((1_000_000_000, 100), (3_000_000_000, 1100)) == 500.0
    with pytest.raises(ValueError, match="not later"):
        blocks.rate((5, 0), (5, 10))


def record(scenario, program, value, during=None, alone=None, ok=True, **fields):
    return blocks.InterferenceRun(job=program, label=program, round=1, order=0, warmup=False, scenario=scenario,
                                  checked=ok, timed_us=value, observed_us=1000.0 * value, rate_during=during,
                                  rate_alone=alone, **fields)


class StubCoRunners:
    """Counts a million units per second of the real clock."""

    def sample(self):
        now = time.monotonic_ns()
        return now, now // 1000


def test_co_runner_rates_need_the_two_ends_of_the_timed_part_apart():
    two_ms = {"start": (0, 0), "end": (2_000_000, 6)}
    during, alone = blocks.corunner_rates(StubCoRunners(), record("k8", "unit_sort", 2), two_ms)
    assert during == 3000.0 and abs(alone - 1e6) < 1e4
    one_read = {"start": (0, 0), "end": (100_000, 0)}
    assert blocks.corunner_rates(StubCoRunners(), record("k8", "unit_sort", 0.1), one_read) == (None, None)


def test_kept_is_throughput_during_over_alone_and_absent_without_co_runners():
    assert record("k8", "unit_sort", 1, 300.0, 400.0).kept == 0.75
    assert record("k8", "unit_sort", 8, 300.0, 400.0).lost_ms == 2.0
    assert record("k0", "unit_sort", 1).kept is None
    assert record("k0", "unit_sort", 1).lost_ms is None


def test_block_summary_gives_slowdown_against_quiet_and_median_kept():
    quiet = [record("k0", "unit_sort", v) for v in (10, 10, 10)]
    loaded = [record("k8", "unit_sort", 20, 500, 1000), record("k8", "unit_sort", 30, 250, 1000),
              record("k8", "unit_sort", 10, 750, 1000), record("k8", "unit_sort", 99, 1, 1000, ok=False)]
    summary = blocks.summarize_block(loaded, quiet)["unit_sort"]
    assert summary["runs"] == 3
    assert summary["timed"]["median"] == 20
    assert summary["slowdown"]["ratio"] == 2.0
    assert summary["slowdown"]["low"] <= 2.0 <= summary["slowdown"]["high"]
    assert summary["kept"]["median"] == 0.5
    # Work lost: (1 - kept) x interval, 10, 22.5 and 2.5 ms.
    assert summary["lost_ms"]["median"] == 10.0
    assert "slowdown" not in blocks.summarize_block(quiet, [])["unit_sort"]


def test_window_figures_come_from_the_chunk_lines():
    figures = {"workers": 63, "processors": 16, "window_halvings": 2, "final_window": 3, "final_ewma_raw": 17.5,
               "chunks": [{"cwnd": 1, "in_flight": 1, "ewma_raw": 0.0}, {"cwnd": 2, "in_flight": 2, "ewma_raw": 20.0},
                          {"cwnd": 1, "in_flight": 1, "ewma_raw": 10.0}]}
    w = blocks.window_figures(figures)
    assert (w["window_halvings"], w["final_window"], w["mean_in_flight"]) == (2, 3, 4 / 3)
    assert (w["mean_reading"], w["max_reading"]) == (10.0, 20.0)
    assert w["trace"] == {"cwnd": [1, 2, 1], "ewma_raw": [0.0, 20.0, 10.0]}


def test_window_plot_titles_give_the_timed_run_in_ms():
    r = record("k16", "window_sort", 1_234_567.0, window={"window_halvings": 3, "final_window": 1})
    assert (report.window_run_title(plan.Scenario("k16", 16), r)
            == "16 co-runner threads: 1235 ms, 3 halvings, final window 1")


def feed_in_pieces(marks, text, size):
    """Feeds `text` to `marks` `size` bytes at a time; how much had been read
    when the start and the end were seen."""
    out, seen = bytearray(), {}
    for i in range(0, len(text), size):
        out += text[i:i + size]
        start_now, end_now = marks.feed(out)
        if start_now:
            seen["start"] = len(out)
        if end_now:
            seen["end"] = len(out)
    return seen


@pytest.mark.parametrize("size", [1, 7, 1 << 16])
def test_run_marks_see_the_first_progress_line_and_the_line_after_the_join_once_complete(size):
    text = (b"Max threads=8\nThread 0 gets slice chunk [0, 99] | cwnd=1\nThread 1 gets slice chunk [100, 199]\n"
            b"\nPer-thread timing stats:\nThread 0: slices = 100\n\nTotal execution time: 3 ms\n")
    first_line = text.index(b"\n", text.index(b"Thread 0 gets")) + 1
    after_join = text.index(b"\n", text.index(b"Per-thread")) + 1
    seen = feed_in_pieces(blocks.RunMarks(), text, size)
    assert first_line <= seen["start"] < first_line + size
    assert after_join <= seen["end"] < after_join + size


def test_run_marks_of_the_large_library_job_end_at_its_last_chunk_line():
    chunk_lines = b"".join(b"Thread %d gets slice chunk [%d, %d]\n" % (i % 3, 100 * i, 100 * i + 99)
                           for i in range(5000))
    marks = blocks.marks_for(JOB["omp_dynamic100_processors"])
    out = bytearray(chunk_lines[:-40])
    assert marks.feed(out) == (True, False)
    out += chunk_lines[-40:]
    assert marks.feed(out) == (False, True)
    out += b"\nTotal execution time: 80 ms\n"
    assert marks.feed(out) == (False, False)


@pytest.mark.parametrize("status, stderr, reason", [
    (None, "", "no end within 60 s"),
    (1, "Failed to start worker thread 2 of 4\n", "exit status 1: Failed to start worker thread 2 of 4"),
])
def test_runs_that_did_not_end_well_fail_their_check(status, stderr, reason):
    checked = record("k0", "unit_sort", 0, ok=False)
    execute.check_record(checked, JOB["unit_sort"], status, "", stderr, None, 4)
    assert not checked.checked and checked.reason == reason


# ---------------------------------------------------------------- the quota scenario

def cgroup_tree(root, enabled="cpu memory", v2=True, own="0::/work.slice"):
    """A stand-in for /sys/fs/cgroup and /proc/self/cgroup: this process in
    work.slice, whose subtree_control enables `enabled` for its children
    (None: no such file)."""
    group = root / "work.slice"
    group.mkdir(parents=True)
    if v2:
        (root / "cgroup.controllers").write_text("cpu memory\n")
    (group / "cgroup.controllers").write_text("cpu memory\n")
    if enabled is not None:
        (group / "cgroup.subtree_control").write_text(enabled + "\n")
    self_cgroup = root.parent / "self_cgroup"
    self_cgroup.write_text(own + "\n")
    return root, self_cgroup


@pytest.mark.parametrize("tree, reason", [
    ({"v2": False}, "is not a cgroup v2 hierarchy"),
    ({"own": "4:memory:/work.slice"}, "names no cgroup v2 group"),
    ({"enabled": None}, "cannot read"),
    ({"enabled": "memory pids"}, "the cpu controller is not enabled for the groups under"),
])
def test_quota_parent_needs_cgroup_v2_with_cpu_enabled_for_its_children(tmp_path, tree, reason):
    root, self_cgroup = cgroup_tree(tmp_path / "cgroup", **tree)
    parent, why = quota.find_quota_parent(root, self_cgroup)
    assert parent is None and reason in why


def test_quota_parent_is_this_process_s_own_group(tmp_path):
    root, self_cgroup = cgroup_tree(tmp_path / "cgroup")
    assert quota.find_quota_parent(root, self_cgroup) == (root / "work.slice", None)


def test_a_quota_group_without_cpu_max_is_refused_and_removed(tmp_path):
    parent = tmp_path / "work.slice"
    parent.mkdir()
    with quota.cpu_quota(parent, 50, 4) as (join, reason):
        assert join is None and "has no cpu.max" in reason
    assert list(parent.iterdir()) == []


@pytest.mark.parametrize("tree, reason", [
    (None, "is not a cgroup v2 hierarchy"),
    ({"enabled": "memory"}, "the cpu controller is not enabled for the groups under"),
    ({}, "has no cpu.max: the cpu controller is not enabled for it"),
])
def test_quota_scenario_is_skipped_before_any_block_with_one_line_and_recorded(tmp_path, monkeypatch, capsys, tree,
                                                                               reason):
    root = tmp_path / "cgroup"
    if tree is not None:
        root, self_cgroup = cgroup_tree(root, **tree)
        monkeypatch.setattr(quota, "SELF_CGROUP", self_cgroup)
    monkeypatch.setattr(quota, "CGROUP_ROOT", root)
    status = run_interfere(*(*built(fake_bin(tmp_path / "bin")), "--jobs", "unit_sort", "--load", "0",
                             "--rounds", "1", "--quota", "50", "--out", str(tmp_path / "out")))
    assert status == 0
    # A warning, on standard error with the progress; standard output holds the results alone.
    captured = capsys.readouterr()
    skipped = [line for line in captured.err.splitlines() if "quota scenario skipped" in line]
    assert len(skipped) == 1 and skipped[0].startswith("tools/bench interfere: quota scenario skipped: ")
    assert reason in skipped[0] and "quota scenario skipped" not in captured.out
    document = json.loads((tmp_path / "out" / "interfere.json").read_text())
    skipped = document["scenarios"][-1]
    assert skipped["id"] == "quota50" and reason in skipped["skipped"] and "runs" not in skipped
    assert "Skipped: " in (tmp_path / "out" / "interfere.md").read_text()
    if tree is not None:
        # The parent's controllers are its owner's: never written, and no group left in it.
        assert (root / "work.slice" / "cgroup.subtree_control").read_text() == tree.get("enabled", "cpu memory") + "\n"
        assert sorted(p.name for p in (root / "work.slice").iterdir()) == ["cgroup.controllers",
                                                                           "cgroup.subtree_control"]


# ---------------------------------------------------------------- whole blocks on fakes

def test_block_on_a_fake_co_runner_measures_the_known_share_kept(tmp_path):
    bin_dir = fake_bin(tmp_path / "bin")
    out = tmp_path / "out"
    status = run_interfere(*(*built(bin_dir), "--jobs", "unit_sort", "--load", "2", "--rounds", "3",
                             "--out", str(out)))
    assert status == 0
    document = json.loads((out / "interfere.json").read_text())
    assert (document["schema_version"], document["kind"]) == (2, "interfere")
    assert [(s["id"], s["unit"], len(s["values"])) for s in document["samples"]] == [
        ("interfere/k0/unit_sort", "us", 3), ("interfere/k2/unit_sort", "us", 3)]
    loaded = document["scenarios"][1]
    assert loaded["corunners"] == 2 and "kept" not in document["scenarios"][0]["programs"]["unit_sort"]
    # The fake runs at a quarter of its rate while the scheduler runs. On a
    # loaded machine it updates its count late, which moves a round's figure
    # by the lag over the 0.2 s run: the band leaves room for that, and every
    # round still reads less throughput during the run than alone.
    kept = loaded["programs"]["unit_sort"]["kept"]
    assert 0 < kept["median"] < 0.6
    for run in loaded["runs"]:
        assert run["rate_during"] < run["rate_alone"]
    conftest.assert_pandas_loses_nothing(out / "interfere.csv")
    conftest.assert_matches_schema(out / "interfere.json")
    with open(out / "interfere.csv") as f:
        rows = list(csv.DictReader(f))
    assert [(r["scenario"], r["round"], r["checked"]) for r in rows] == [
        ("k0", "1", "true"), ("k0", "2", "true"), ("k0", "3", "true"), ("k2", "1", "true"), ("k2", "2", "true"),
        ("k2", "3", "true")]
    markdown = (out / "interfere.md").read_text()
    assert "## 2 co-runner threads (`k2`)" in markdown and "| unit_sort |" in markdown
    assert (out / "interference.png").stat().st_size > 0
    assert not (out / "window_under_load.png").exists()
    assert sorted(p.name for p in out.parent.iterdir()) == ["bin", "out"], "a temporary folder was left beside it"


@pytest.mark.parametrize("mode, reason", [("fail", "exit status 1: Failed to start worker thread 2 of 4"),
                                          ("hang", "no end within 1 s")])
def test_a_failed_run_ends_its_block_and_stops_every_co_runner(tmp_path, monkeypatch, mode, reason):
    jobs = [dataclasses.replace(job, timeout_s=1) if job.key == "unit_sort" else job for job in plan.jobs()]
    monkeypatch.setattr(plan, "jobs", lambda: jobs)
    bin_dir = fake_bin(tmp_path / "bin", mode)
    status = run_interfere(*(*built(bin_dir), "--jobs", "unit_sort", "--load", "2", "--rounds", "3",
                             "--out", str(tmp_path / "out")))
    assert status == 1
    pids = [int(p) for p in (bin_dir / "corunner.pids").read_text().split()]
    assert len(pids) == 2
    eventually(lambda: all(gone(pid) for pid in pids), "a co-runner outlived its block")
    if mode == "hang":
        assert gone(int((bin_dir / "scheduler.pid").read_text()))
    runs = json.loads((tmp_path / "out" / "interfere.json").read_text())["scenarios"][1]["runs"]
    assert [(r["round"], r["checked"], r["reason"]) for r in runs] == [(1, False, reason)]
    assert (tmp_path / "out" / "runs" / "k2-unit_sort-01.stderr").exists()


@pytest.mark.parametrize("corunner, status, says", [
    (None, 2, "has no spin_counter; nothing was run"),
    ("#!/bin/sh\nexit 1\n", 1, "spin_counter did not report ready"),
])
def test_a_co_runner_missing_or_unable_to_start_ends_the_command_with_one_line(tmp_path, capsys, corunner, status,
                                                                                says):
    bin_dir = fake_bin(tmp_path / "bin")
    (bin_dir / "spin_counter").unlink()
    if corunner:
        (bin_dir / "spin_counter").write_text(corunner)
        (bin_dir / "spin_counter").chmod(0o755)
    assert run_interfere(*(*built(bin_dir), "--jobs", "unit_sort", "--load", "2", "--rounds", "1",
                           "--out", str(tmp_path / "out"))) == status
    last = capsys.readouterr().err.splitlines()[-1]
    assert last.startswith("tools/bench interfere: ") and says in last
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"]


def test_a_build_without_a_program_is_refused_before_anything_runs(tmp_path, capsys):
    bin_dir = fake_bin(tmp_path / "bin")
    assert run_interfere(*(*built(bin_dir), "--jobs", "unit_sort,batch_sort", "--load", "0",
                           "--rounds", "1", "--out", str(tmp_path / "out"))) == 2
    assert capsys.readouterr().err == f"tools/bench interfere: {bin_dir} has no batch_sort; nothing was run\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"]


def test_without_build_dir_it_runs_the_build_named_by_suite_build_dir_and_skips_a_setup_just_run(tmp_path,
                                                                                              monkeypatch):
    elsewhere = tmp_path / "elsewhere"
    fake_bin(elsewhere / "bin")
    # A tools/setup run now would not be found and would end the command with 1.
    monkeypatch.setattr(build, "ROOT", tmp_path / "no-checkout")
    monkeypatch.setenv("SUITE_BUILD_DIR", str(elsewhere))
    monkeypatch.setenv("SUITE_SETUP_DONE", "1")
    status = run_interfere(*("--jobs", "unit_sort", "--load", "0", "--rounds", "1", "--out", str(tmp_path / "out")))
    assert status == 0
    assert json.loads((tmp_path / "out" / "interfere.json").read_text())["samples"][0]["id"] == "interfere/k0/unit_sort"


def test_an_unreadable_loadavg_shows_as_dashes(tmp_path, monkeypatch):
    monkeypatch.setattr(machine, "sample_load", lambda: {"runnable": None, "loadavg_1m": None,
                                                                   "loadavg_5m": None, "loadavg_15m": None})
    assert run_interfere(*(*built(fake_bin(tmp_path / "bin")), "--jobs", "unit_sort", "--load", "0",
                           "--rounds", "1", "--out", str(tmp_path / "out"))) == 0
    assert ("Load at block start: - runnable, loadavg -; at block end: - runnable, loadavg -."
            in (tmp_path / "out" / "interfere.md").read_text())


@pytest.mark.parametrize("script, timeout, status, stdout", [
    ("echo done; exit 3", 30, 3, "done\n"),
    ("echo started; exec sleep 60", 0.5, None, "started\n"),
])
def test_a_program_s_group_is_killed_while_its_leader_still_holds_the_group_id(monkeypatch, script, timeout, status,
                                                                                stdout):
    # Once reaped, the leader's id may pass to another process, which the
    # kill would then reach.
    held = []
    killpg = os.killpg

    def recording_killpg(pgid, signum):
        held.append(Path(f"/proc/{pgid}").exists())
        killpg(pgid, signum)
    monkeypatch.setattr(processes.os, "killpg", recording_killpg)
    run = processes.run_command(["/bin/sh", "-c", script], dict(os.environ), timeout)
    assert (run.status, run.stdout, held) == (status, stdout, [True])


@pytest.mark.parametrize("signum, status, word", [(signal.SIGINT, 130, "interrupted"),
                                                  (signal.SIGHUP, 130, "interrupted"),
                                                  (signal.SIGTERM, 143, "terminated")])
def test_a_signal_mid_block_stops_the_co_runners_and_the_program(tmp_path, signum, status, word):
    bin_dir = fake_bin(tmp_path / "bin", "hang")
    out = tmp_path / "out"
    runner = subprocess.Popen(
        conftest.bench_command("interfere", *built(bin_dir), "--jobs", "unit_sort", "--load", "2",
                               "--rounds", "2", "--out", str(out)),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(bin_dir / "scheduler.pid", runner)
        runner.send_signal(signum)
        _, err = runner.communicate(timeout=60)
    finally:
        runner.kill()
    assert runner.returncode == status
    assert "Traceback" not in err
    assert err.splitlines()[-1] == f"tools/bench interfere: {word}; nothing was written to {out}"
    pids = [int(p) for p in (bin_dir / "corunner.pids").read_text().split()]
    pids.append(int((bin_dir / "scheduler.pid").read_text()))
    assert len(pids) == 3
    eventually(lambda: all(gone(pid) for pid in pids), "a co-runner or the program outlived the signal")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bin"], "the report folder or its temporary one was left"


def timed(n, median=1000.0):
    return {"median": median, "low": median * 0.9, "high": median * 1.1, "n": n}


# (scenario, a program's summary entry) -> its row's cells, and the footnotes
BLANK_CELLS = [
    (plan.Scenario("k0"), {"timed": timed(5)}, ["1 ms [0.9, 1.1]", "- (1)", "- (1)", "- (1)"],
     ["(1) the quiet scenario: no co-runners, and the one the slowdowns are measured against"]),
    (plan.Scenario("quota50", 0, 50), {"timed": timed(5), "slowdown": {"ratio": 2.0, "low": 1.9, "high": 2.1, "n": 5}},
     ["1 ms [0.9, 1.1]", "2.00x [1.90, 2.10]", "- (1)", "- (1)"], ["(1) no co-runners beside a CPU quota"]),
    (plan.Scenario("k8", 8), {"timed": timed(1), "slowdown": {"ratio": 1.5, "low": 1.5, "high": 1.5, "n": 1},
                              "kept": timed(1, 0.5), "lost_ms": timed(1, 2.0)},
     ["1 ms (1)", "1.50x (1)", "50% (1)", "2 ms (1)"],
     ["(1) fewer than 3 readings: the median alone, no interval"]),
    (plan.Scenario("k8", 8), {"timed": timed(4)},
     ["1 ms [0.9, 1.1]", "- (1)", "- (2)", "- (2)"],
     ["(1) no checked run in the quiet scenario to compare with",
      "(2) no co-runner reading: both ends of each timed part reached the runner less than 500 us apart"]),
    (plan.Scenario("k8", 8), {"runs": 0, "timed": None}, ["- (1)"] * 4, ["(1) no checked run"]),
]


@pytest.mark.parametrize("scenario, entry, cells, notes", BLANK_CELLS)
def test_each_blank_cell_gives_its_reason_and_no_interval_comes_from_fewer_than_three_readings(scenario, entry, cells,
                                                                                             notes):
    rows, found = report.scenario_rows(scenario, {"unit_sort": entry})
    assert (rows, found) == ([["unit_sort"] + cells], notes)
    assert report.scenario_table(scenario, {"unit_sort": entry}, markdown=False).endswith("\n".join(notes))
