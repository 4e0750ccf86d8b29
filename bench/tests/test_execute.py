"""The plan, the fine/coarse check, and execute on fake programs: a timeout,
a failed check, the runs/ files, and a window_sort that never passes."""

import dataclasses
import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

import conftest
from bench import catalogue
from bench.render.tables import markdown_table
from bench.runner import checks
from bench.runner import ends, execute, processes
from bench.runner.plan import plan_rounds
from bench.runner.preload import preload_path
from bench.runner.record import RunRecord
from bench.suite import report, rounds, summary

ROOT = conftest.ROOT


def test_sizes_mirror_the_programs_single_home_for_them():
    text = (ROOT / "core" / "job_sizes.hpp").read_text()
    found = {m[1]: int(m[2]) for m in re.finditer(r"constexpr \S+ (\w+) = (\d+);", text)}
    assert found == {"small_n": catalogue.SMALL_N, "small_slices": catalogue.SMALL_SLICES,
                     "small_workers": catalogue.SMALL_WORKERS, "large_n": catalogue.LARGE_N,
                     "large_slices": catalogue.LARGE_SLICES, "large_chunk_slices": catalogue.LARGE_CHUNK_SLICES}


def test_every_row_names_a_parser_and_a_scheduler_that_exist():
    for job in catalogue.jobs():
        assert job.parser in checks.PARSERS, job.key
        if job.is_twin:
            assert not catalogue.job(job.twin_of).is_twin, job.key
    assert [j.key for j in catalogue.jobs_for(["deque_sort"])] == ["deque_sort", "tbb_simple2", "tbb_auto"]


def test_omp_twins_wait_passively_except_the_rows_labelled_spinning():
    for job in catalogue.jobs():
        if job.binary == "omp_sort":
            assert job.spinning == ("spinning" in job.label), job.key
            assert (dict(job.env).get("OMP_WAIT_POLICY") == "passive") != job.spinning, job.key


# (jobs, small rounds, large rounds) -> the plan as (job, round) in order.
PLANS = [
    (["unit_sort", "omp_dynamic1"], 2, 1,
     [("unit_sort", 0), ("omp_dynamic1", 0),
      ("omp_dynamic1", 1), ("unit_sort", 1),
      ("unit_sort", 2), ("omp_dynamic1", 2)]),
    (["row_demo", "unit_sort", "window_sort", "omp_dynamic100_processors"], 3, 1,
     [("row_demo", 0), ("unit_sort", 0), ("window_sort", 0), ("omp_dynamic100_processors", 0),
      ("unit_sort", 1), ("omp_dynamic100_processors", 1), ("window_sort", 1),
      ("unit_sort", 2),
      ("unit_sort", 3)]),
    (["deque_sort", "tbb_simple2", "tbb_auto"], 2, 1,
     [("deque_sort", 0), ("tbb_simple2", 0), ("tbb_auto", 0),
      ("tbb_simple2", 1), ("tbb_auto", 1), ("deque_sort", 1),
      ("tbb_auto", 2), ("deque_sort", 2), ("tbb_simple2", 2)]),
]


@pytest.mark.parametrize("keys, small, large, expected", PLANS)
def test_plan(keys, small, large, expected):
    plan = list(plan_rounds([catalogue.job(k) for k in keys], rounds.RoundPolicy(small, large, stops_early=False).planned))
    assert [(p.job, p.round) for p in plan] == expected
    assert [p.order for p in plan] == list(range(1, len(plan) + 1))


def interval(ms, threads=4, main_wait_ms=None):
    record = {"start_ns": 5_000_000, "end_ns": 5_000_000 + int(ms * 1e6), "threads": threads}
    if main_wait_ms is not None:
        record["main_wait_ns"] = int(main_wait_ms * 1e6)
    return record


@pytest.mark.parametrize("record, reported, workers, expected", [
    (interval(7.25), 7, 4, 7250.0),
    (interval(6.999), 7, 4, 6999.0),       # the timer lies inside the program's interval
    (interval(0.4), 0, 4, 400.0),
    (interval(8.0), 7, 4, 8000.0),
    (interval(9.5), 7, 4, "reports 7 ms but its interval measures 9500 us"),
    (interval(5.5), 7, 4, "reports 7 ms but its interval measures 5500 us"),
    # The main thread kept off a processor between its clock and the threads.
    (interval(4.111, main_wait_ms=2.3), 6, 4, 4111.0),
    (interval(4.111, main_wait_ms=0.4), 6, 4, r"measures 4111 us \(its main thread waited 0.400 ms"),
    (interval(4.111, main_wait_ms=-1), 6, 4, "reports 6 ms but its interval measures 4111 us$"),
    (interval(9.5, main_wait_ms=5.0), 7, 4, "reports 7 ms but its interval measures 9500 us"),
    (interval(7.2, threads=5), 7, 4, "saw 5 threads where the run had 4"),
    ({"error": "no thread was created"}, 7, 4, "the interval timer: no thread was created"),
    (None, 7, 4, "wrote no record"),
])
def test_fine_figure_must_agree_with_the_programs_whole_milliseconds(record, reported, workers, expected):
    if isinstance(expected, str):
        with pytest.raises(checks.OutputError, match=expected):
            checks.fine_interval_us(record, reported, workers)
    else:
        assert checks.fine_interval_us(record, reported, workers) == pytest.approx(expected)


@pytest.fixture
def fakes(tmp_path, monkeypatch):
    bin_dir = conftest.install(tmp_path / "bin")
    (tmp_path / "runs").mkdir()
    (tmp_path / "scratch").mkdir()
    context = execute.Context(bin_dir=bin_dir, runs_dir=tmp_path / "runs", scratch_dir=tmp_path / "scratch",
                           probe_as=8 << 30, full_probe=False, processors=16)
    return context, monkeypatch


def run_jobs(context, keys, small=2, large=2, **changes):
    jobs = {k: dataclasses.replace(catalogue.job(k), **changes.get(k, {})) for k in keys}
    plan = list(plan_rounds(list(jobs.values()), rounds.RoundPolicy(small, large, stops_early=False).planned))
    return list(jobs.values()), execute.execute(plan, context, jobs=jobs)


def test_checked_runs_keep_both_figures_and_their_output(fakes):
    context, _ = fakes
    _, records = run_jobs(context, ["unit_sort"])
    assert [(r.round, r.checked, r.timed_us, r.timed_ms_reported) for r in records] == \
        [(0, True, 7500.0, 7), (1, True, 7500.0, 7), (2, True, 7500.0, 7)]
    assert records[1].stdout == "runs/unit_sort-001.stdout"
    assert (context.runs_dir / "unit_sort-001.stdout").read_text().endswith("Total thread execution time: 7 ms\n")
    assert sorted(p.name for p in context.runs_dir.iterdir()) == [
        f"unit_sort-{stem}.{stream}" for stem in ("001", "002", "warmup") for stream in ("stderr", "stdout")]
    assert records[1].load_before["runnable"] is not None and records[1].load_during is None


@pytest.mark.parametrize("behaviour, reason", [
    ("fail", "exit status 1: Failed to start worker thread 2 of 4"),
    ("hang", "no end within 1 s"),
    ("disagree", "reports 7 ms but its interval measures 10500 us"),
])
def test_a_run_that_fails_its_check_is_listed_and_never_timed(fakes, behaviour, reason):
    context, monkeypatch = fakes
    monkeypatch.setenv("FAKE_UNIT_SORT", behaviour)
    # Only the hanging fake meets a short timeout; the others end on their own.
    jobs, records = run_jobs(context, ["unit_sort"], small=1,
                            unit_sort={"timeout_s": 1 if behaviour == "hang" else 60})
    assert [r.checked for r in records] == [False, False]
    assert all(reason in r.reason and r.timed_us is None for r in records)
    assert any(reason in line for line in report.failure_lines(records))
    job_summaries, _ = summary.summarize(jobs, records, rounds.RoundPolicy(1, 1, stops_early=False).planned)
    assert job_summaries[0].median_us is None
    assert job_summaries[0].no_run_reason.startswith("no checked run: ") and reason in job_summaries[0].no_run_reason


def test_no_checked_window_sort_run_still_gives_every_row(fakes, tmp_path):
    context, monkeypatch = fakes
    monkeypatch.setenv("FAKE_WINDOW_SORT", "fail")
    jobs, records = run_jobs(context, ["window_sort", "omp_dynamic100_window_workers"], large=2)
    twin_reasons = {r.reason for r in records if r.job == "omp_dynamic100_window_workers"}
    assert twin_reasons == {"no checked window_sort run gave a worker count"}
    job_summaries, pairs = summary.summarize(jobs, records, rounds.RoundPolicy(2, 2, stops_early=False).planned)
    assert [s.no_run_reason for s in job_summaries] == [
        "no checked run: exit status 1: Failed to start worker thread 2 of 4: Resource temporarily unavailable",
        "no checked run: no checked window_sort run gave a worker count"]
    assert pairs[0].ratio is None and pairs[0].no_ratio_reason
    document = {"probe": {"bounded": True, "address_space_bytes": 8 << 30}, "machine": {}, "warnings": [],
                "rounds": {"small": 2, "large": 2}}
    text = report.table_text(document, job_summaries, pairs, records)
    assert "no checked run: exit status 1" in text and "failed: exit status 1" in text
    report.write_markdown(tmp_path / "report.md", document, job_summaries, pairs, records,
                          report.draw_plots(tmp_path, jobs, records, pairs))
    report.write_csv(tmp_path / "results.csv", records, {})
    assert "no checked run" in (tmp_path / "report.md").read_text()


def test_window_twin_takes_the_worker_count_of_the_latest_checked_window_run(fakes):
    context, _ = fakes
    context.window_workers = None
    job = catalogue.job("omp_dynamic100_window_workers")
    assert execute.command_for(job, context, Path("f")) == "no checked window_sort run gave a worker count"
    context.window_workers = 63
    command, env, threads = execute.command_for(job, context, Path("f"))
    assert command[-4:] == ["--threads", "63", "--interval-file", "f"] and threads == 63
    assert env == {"OMP_WAIT_POLICY": "passive"}


@pytest.mark.parametrize("migrations", [False, True])
def test_migrations_are_asked_of_the_counters_only_with_the_option(tmp_path, migrations):
    timer = tmp_path / "libinterval_timer.so"
    timer.write_bytes(b"")
    context = execute.Context(bin_dir=tmp_path, scratch_dir=tmp_path, probe_as=8 << 30, full_probe=False,
                              processors=2, interval_timer=timer, count_migrations=migrations)
    _, env, _ = execute.command_for(catalogue.job("unit_sort"), context, tmp_path / "u.interval.json")
    assert "SUITE_COUNTERS_FILE" in env
    assert env.get("SUITE_COUNTERS_MIGRATIONS") == ("1" if migrations else None)


def timed_record(job, round_, us):
    return RunRecord(job=job, label=job, round=round_, order=0, warmup=False, checked=True, timed_us=us,
                          timed_ms_reported=int(us // 1000))


# (scheduler times, twin times by round) -> (ratio, verdict)
PAIRS = [
    ([900, 1800, 950, 880, 910, 1900, 905], [1000, 2000, 1000, 1000, 1000, 2000, 1000], 0.905, "faster"),
    ([1100, 2300, 1200, 1150, 1120, 2250], [1000, 2000, 1000, 1000, 1000, 2000], 1.1375, "slower"),
    ([900, 2200, 1000, 1100, 950, 1900, 1050], [1000, 2000, 1000, 1000, 1000, 2000, 1000], 1.0, "not resolved"),
    ([500, 500, 500, 500, 500], [1000, 1000, 1000, 1000, 1000], 0.5, "not resolved (fewer than 6 rounds)"),
]


@pytest.mark.parametrize("scheduler, twin, ratio, verdict", PAIRS)
def test_pair_is_the_median_of_per_round_ratios(scheduler, twin, ratio, verdict):
    records = [timed_record("unit_sort", i, us) for i, us in enumerate(scheduler, 1)]
    records += [timed_record("omp_dynamic1", i, us) for i, us in enumerate(twin, 1)]
    # A round where the twin failed its check pairs with nothing.
    records.append(timed_record("unit_sort", 99, 1.0))
    pair = summary.summarize_pair(catalogue.job("unit_sort"), catalogue.job("omp_dynamic1"), records)
    assert pair.rounds == len(scheduler)
    assert pair.ratio == pytest.approx(ratio)
    assert pair.ci_low <= pair.ratio <= pair.ci_high
    assert pair.verdict == verdict


def test_a_reason_quoting_a_chunk_line_stays_in_its_cell():
    table = markdown_table(["run", "reason"], [["3", "bad line 'Thread 0 gets ... | cwnd=1 | in_flight=1'"]])
    row = table.splitlines()[2]
    assert len(re.findall(r"(?<!\\)\|", row)) == 3


@pytest.fixture
def sigterm_stops():
    previous = signal.signal(signal.SIGTERM, ends._raise_stopped)
    yield
    signal.signal(signal.SIGTERM, previous)


def test_a_signal_just_after_the_start_still_ends_the_child(sigterm_stops, monkeypatch, tmp_path):
    # The signal lands the moment Popen returns, before the run is watched:
    # the child must be killed, not left behind in its own session, and the
    # interrupt must be what comes out.
    started = []
    real_popen = subprocess.Popen

    def popen_then_signal(*args, **kwargs):
        process = real_popen(*args, **kwargs)
        started.append(process)
        os.kill(os.getpid(), signal.SIGTERM)
        return process

    monkeypatch.setattr(subprocess, "Popen", popen_then_signal)
    with pytest.raises(ends.Stopped):
        processes.run_command(["sleep", "600"], {}, 600, cwd=tmp_path)
    assert started and started[0].poll() == -signal.SIGKILL


def test_a_run_watched_for_nothing_writes_to_a_file_and_one_watched_to_a_pipe(tmp_path):
    # The runner reads a timed program's output once it has ended, not at
    # each line: it would otherwise wake, and compete for the processors,
    # with every progress line.
    script = 'if [ -f /dev/stdout ]; then echo file; else echo pipe; fi; seq 3 200000 | tail -1'
    done = processes.run_command(["sh", "-c", script], {"PATH": os.environ["PATH"]}, 60, cwd=tmp_path)
    assert (done.status, done.stdout) == (0, "file\n200000\n")
    seen = []
    done = processes.run_command(["sh", "-c", script], {"PATH": os.environ["PATH"]}, 60, cwd=tmp_path,
                                 on_output=lambda out: seen.append(len(out)))
    assert (done.status, done.stdout) == (0, "pipe\n200000\n") and seen
    # A run to a file still ends at its timeout, without a status.
    assert processes.run_command(["sleep", "600"], {}, 0.5, cwd=tmp_path).status is None


def test_the_child_starts_with_no_signal_blocked(tmp_path):
    done = processes.run_command(["grep", "^SigBlk:", "/proc/self/status"], {}, 60, cwd=tmp_path)
    assert done.status == 0 and int(done.stdout.split()[1], 16) == 0


def test_rounds_that_stop_early_look_after_6_10_20_40_and_the_last_and_keep_the_error_at_5_percent():
    assert rounds.looks_at(60) == [6, 10, 20, 40, 60] and rounds.looks_at(20) == [6, 10, 20]
    assert rounds.looks_at(6) == [6]
    for most in (6, 20, 60):
        errors = [1 - rounds.level_of(most, done) for done in rounds.looks_at(most)]
        assert sum(errors) == pytest.approx(0.05)
        assert errors[:-1] == [pytest.approx(0.001)] * (len(errors) - 1)


# (scheduler times, twin times by round, or None for a scheduler alone) -> settled after them
SETTLED = [
    ([500] * 6, [1000] * 6, True),                                   # a verdict: twice as fast
    ([1000, 1010, 990, 1000, 1005, 995], [1000] * 6, True),          # within 5% of 1, either way
    ([900, 2200, 1000, 1100, 950, 1900], [1000, 2000, 1000, 1000, 1000, 2000], False),  # wide around 1
    ([500] * 5, [1000] * 5, False),                                  # fewer rounds than a verdict needs
    ([1000, 1010, 990, 1000, 1005, 995], None, True),                # alone: its median within 5%
    ([1000, 2000, 500, 1500, 700, 1800], None, False),
]


@pytest.mark.parametrize("scheduler, twin, expected", SETTLED)
def test_a_program_is_settled_when_every_pair_has_a_verdict_or_a_narrow_interval(scheduler, twin, expected):
    records = [timed_record("unit_sort", i, us) for i, us in enumerate(scheduler, 1)]
    group = [catalogue.job("unit_sort")]
    if twin:
        records += [timed_record("omp_dynamic1", i, us) for i, us in enumerate(twin, 1)]
        group.append(catalogue.job("omp_dynamic1"))
    # At 95%, which six rounds reach (at 99% a pair needs nine).
    assert rounds.settled(group, records, 0.95) is expected


def test_a_program_that_is_settled_leaves_the_plan_and_the_others_go_on():
    jobs = [catalogue.job(k) for k in ("unit_sort", "omp_dynamic1", "batch_sort")]
    looked = []

    def goes_on(program, done):
        looked.append((program, done))
        return not (program == "unit_sort" and done == 2)
    plan = [(p.job, p.round) for p in plan_rounds(jobs, rounds.RoundPolicy(4, 4, stops_early=False).planned, goes_on=goes_on)]
    assert [r for job, r in plan if job == "unit_sort"] == [0, 1, 2]
    assert [r for job, r in plan if job == "batch_sort"] == [0, 1, 2, 3, 4]
    assert ("unit_sort", 3) not in looked, "a program is not asked again once it stopped"


@pytest.mark.parametrize("folder, linked", [
    ("plain", False), ("a b", True), ("a:b", True), ("tab\there", True), ("naïve ünïcode", True), ("naïve", False),
])
def test_a_preloaded_library_path_is_one_ld_so_reads_whole(tmp_path, monkeypatch, folder, linked):
    library = tmp_path / folder / "libtimer.so"
    library.parent.mkdir()
    library.write_text(folder)
    preloaded = preload_path(library)
    assert not set(" :\t") & set(preloaded) and Path(preloaded).read_text() == folder
    assert (preloaded != str(library)) == linked and preload_path(library) == preloaded
    # A relative path is the same library wherever the program execute.
    monkeypatch.chdir(tmp_path)
    relative = preload_path(Path(folder) / "libtimer.so")
    assert Path(relative).is_absolute() and Path(relative).read_text() == folder


def test_a_child_in_the_runners_group_is_ended_with_everything_below_it(tmp_path):
    # A script that waits on a child which waits on its own, as tools/setup
    # waits on cmake, which waits on make: SIGTERM to the script alone would
    # wait for them and leave them running.
    pids = tmp_path / "pids"
    script = f"sh -c 'sleep 300 & echo $! >> {pids}; wait' & echo $! >> {pids}; wait"
    proc = subprocess.Popen(["bash", "-c", f"trap '' TERM; {script}"])
    conftest.eventually(lambda: pids.exists() and len(pids.read_text().split()) == 2, "the tree never started")
    below = [int(p) for p in pids.read_text().split()]
    assert set(below) <= set(processes.descendants(proc.pid))
    processes.terminate_tree(proc, timeout=1)  # the script ignores SIGTERM: SIGKILL ends it
    for pid in below:
        conftest.eventually(lambda: not os.path.exists(f"/proc/{pid}") or
                            open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z",
                            f"process {pid} was left running")
