"""tools/bench as a user meets it: its commands and options, a bad --out
refused before anything is built, a whole run on fake programs, and Ctrl-C."""

import json
import os
import signal
import subprocess
from pathlib import Path

import pytest

import conftest
from bench import cli, registry
from bench.runner import build, ends, options, outdir
from bench.suite import rounds


@pytest.mark.parametrize("text, size", [("8G", 8 << 30), ("512M", 512 << 20), ("4096", 4096), ("2GiB", 2 << 30)])
def test_sizes(text, size):
    assert options.size(text) == size


@pytest.fixture
def no_build(monkeypatch):
    def refuse(*args):
        raise AssertionError("built before the options were checked")
    monkeypatch.setattr(build, "run_setup", refuse)


@pytest.mark.parametrize("argv, message", [
    (["--rounds", "0"], "argument --rounds: not a round count (a whole number from 1 to 10000): '0'"),
    (["--rounds", "-1"], "not a round count (a whole number from 1 to 10000): '-1'"),
    (["--rounds", "99999999999"], "not a round count (a whole number from 1 to 10000)"),
    (["--large-rounds", "x"], "argument --large-rounds: not a round count"),
    (["--programs", "nope"], "unknown program nope"),
    (["--probe-as", "8X"], "not a size"),
    # Unbounded in effect, or too small for window_sort to run at all.
    (["--probe-as", "99999T"], "not a size: '99999T' (for example 8G; from 256M to 32G)"),
    (["--probe-as", "1K"], "not a size: '1K'"), (["--probe-as", "1"], "not a size: '1'"),
    # Digits of another script are no number here, though int() takes them.
    (["--rounds", "\u0663"], "not a round count"), (["--probe-as", "\u0668G"], "not a size"),
    (["--unknown"], "unrecognized arguments: --unknown"),
    (["--out", ""], "--out is empty"),
    (["--out", "a_file"], "exists and is not a folder"),
    (["--out", "/dev/null"], "exists and is not a folder"),
    (["--out", "a_file/report"], "is not a folder"),
    (["--build-dir", "/nonexistent"], "--build-dir /nonexistent: no such folder"),
])
def test_bad_values_get_one_line_and_status_2_before_any_build(no_build, tmp_path, monkeypatch, capsys, argv,
                                                                message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_file").write_text("x")
    assert cli.main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench: ") and message in err and err.count("\n") == 1


@pytest.fixture
def fake_build(tmp_path):
    """A build folder whose bin/ holds fake programs, and the environment
    that makes tools/bench run them without building."""
    conftest.install(tmp_path / "build" / "bin")
    env = dict(os.environ, SUITE_BUILD_DIR=str(tmp_path / "build"), SUITE_SETUP_DONE="1")
    return tmp_path, env


def run_bench(env, *argv, cwd):
    return subprocess.run(conftest.bench_command("--programs", "unit_sort", "--no-twins", "--rounds", "2", *argv),
                          env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def test_a_whole_run_writes_a_whole_report(fake_build):
    tmp_path, env = fake_build
    done = run_bench(env, "--out", "report", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "report"
    results = json.loads((out / "results.json").read_text())
    assert (results["schema_version"], results["kind"]) == (2, "bench")
    assert results["samples"] == [{"id": "unit_sort", "unit": "us", "label": "unit_sort", "values": [7500.0, 7500.0],
                                   "workers": 4}]
    assert results["machine"]["machine_id"]
    import pandas

    runs = pandas.json_normalize(results["runs"])
    assert list(runs["job"]) == ["unit_sort"] * 3 and "load_before.runnable" in runs.columns
    conftest.assert_pandas_loses_nothing(out / "results.csv")
    conftest.assert_matches_schema(out / "results.json")
    header, first = (out / "results.csv").read_text().splitlines()[:2]
    assert {"timed_us", "timed_ms_reported", "wall_ns", "revision", "machine_id"} <= set(header.split(","))
    row = dict(zip(header.split(","), first.split(",")))
    assert (row["warmup"], row["checked"], row["reason"], row["machine_id"]) == \
        ("true", "true", "", results["machine"]["machine_id"])
    assert {"report.md", "times.png", "runs"} <= {p.name for p in out.iterdir()}
    assert "7,500" in done.stdout
    assert max(map(len, done.stdout.splitlines())) <= 100, "the terminal's tables fit 100 columns"


def test_a_program_missing_from_the_build_ends_the_run_before_it_starts(fake_build):
    tmp_path, env = fake_build
    # With its twins, which a build without the library loops lacks.
    done = subprocess.run(conftest.bench_command("--programs", "unit_sort", "--rounds", "2", "--out", "report"),
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    bins = tmp_path / "build" / "bin"
    assert done.returncode == 1
    assert done.stderr == f"tools/bench: {bins} has no omp_sort; nothing was run\n"
    assert not (tmp_path / "report").exists()


@pytest.mark.parametrize("argv, signame, status, line", [
    ([], "INT", 130, "tools/bench: interrupted before it started; no report was written or changed"),
    (["sweep", "--rounds", "1"], "TERM", 143,
     "tools/bench sweep: terminated before it started; no report was written or changed"),
])
def test_a_signal_before_the_runner_starts_names_the_command_and_that_nothing_changed(tmp_path, argv, signame,
                                                                                       status, line):
    # bash reads BASH_ENV before the script: its DEBUG trap sends the signal
    # once the script's own traps stand, before the interpreter starts.
    (tmp_path / "env.sh").write_text(f"trap 'if [[ $BASH_COMMAND == here=* ]]; then kill -{signame} $$; fi' DEBUG\n")
    done = subprocess.run(conftest.bench_command(*argv), env=dict(os.environ, BASH_ENV=str(tmp_path / "env.sh")),
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stderr) == (status, line + "\n")


def test_ctrl_c_exits_130_with_one_line_and_leaves_the_old_report_whole(fake_build):
    tmp_path, env = fake_build
    out = tmp_path / "report"
    out.mkdir()
    (out / "results.json").write_text('{"kind": "bench", "old": true}\n')
    (out / "report.md").write_text("old report\n")
    env["FAKE_UNIT_SORT"] = "interrupt:2"
    done = run_bench(env, "--out", str(out), cwd=tmp_path)
    assert done.returncode == 130
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == f"tools/bench: interrupted; {out} holds the report it held before"
    assert sorted(p.name for p in out.iterdir()) == ["report.md", "results.json"]
    assert (out / "report.md").read_text() == "old report\n"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".report")] == []
    pid = int((tmp_path / "build" / "bin" / "unit_sort.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


@pytest.mark.parametrize("argv, says", [
    (["swep"], "tools/bench: argument COMMAND: invalid choice: 'swep' (choose from 'run', 'sweep', 'interfere', "
               "'compare', 'micro', 'fleet')"),
    (["sweep", "--frobnicate"], "tools/bench sweep: unrecognized arguments: --frobnicate"),
])
def test_an_unknown_command_or_option_is_refused_naming_what_is_valid(no_build, capsys, argv, says):
    assert cli.main(argv) == 2
    assert capsys.readouterr().err == says + "\n"


def parsed(argv):
    args, _ = cli.build_parser().parse_known_args(cli.with_default_command(argv))
    return args


@pytest.mark.parametrize("argv, small, large", [
    ([], rounds.DEFAULT_SMALL_ROUNDS, rounds.DEFAULT_LARGE_ROUNDS),
    (["--rounds", "10"], 10, 10),
    (["run", "--rounds", "10", "--large-rounds", "3"], 10, 3),
    (["--small-rounds", "7"], 7, rounds.DEFAULT_LARGE_ROUNDS),
    (["--large-rounds", "3"], rounds.DEFAULT_SMALL_ROUNDS, 3),
])
def test_rounds_sets_both_round_counts_unless_one_is_named(argv, small, large):
    policy = rounds.RoundPolicy.from_args(parsed(argv))
    assert (policy.small, policy.large, policy.stops_early) == (small, large, not argv)


@pytest.mark.parametrize("argv, read_as", [
    (["--runs", "4", "--window-rounds=2", "--runs", "5"], ["--rounds", "4", "--large-rounds=2", "--rounds", "5"]),
    (["sweep", "--reps", "3"], ["sweep", "--rounds", "3"]),
])
def test_a_deprecated_option_is_read_as_the_one_it_names_with_one_warning_each(argv, read_as):
    warned = []
    assert options.current_names(argv, warned.append) == read_as
    assert warned == [f"{old} is deprecated: it is read as {options.DEPRECATED[old]}, the name to use"
                      for old in dict.fromkeys(w.split("=")[0] for w in argv if w.split("=")[0] in options.DEPRECATED)]


def python_started(proc):
    """True once tools/bench's process runs the interpreter (it execs it)."""
    try:
        return os.path.realpath(f"/proc/{proc.pid}/exe") == os.path.realpath(conftest.PYTHON)
    except OSError:
        return False


@pytest.mark.parametrize("signum, status, word", [(signal.SIGINT, 130, "interrupted"),
                                                  (signal.SIGHUP, 130, "interrupted"),
                                                  (signal.SIGTERM, 143, "terminated")])
def test_a_signal_as_the_interpreter_starts_ends_with_one_line_and_its_status(fake_build, signum, status, word):
    tmp_path, env = fake_build
    proc = subprocess.Popen(conftest.bench_command("--programs", "unit_sort", "--no-twins", "--rounds", "2",
                                                   "--out", str(tmp_path / "report")),
                            env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        conftest.eventually(lambda: python_started(proc) or proc.poll() is not None, "the interpreter never started")
        proc.send_signal(signum)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == status, err
    assert "Traceback" not in err
    assert err.splitlines()[-1].startswith(f"tools/bench: {word}")
    assert not (tmp_path / "report").exists()


def test_the_default_rounds_stop_once_the_verdicts_are_in(fake_build):
    tmp_path, env = fake_build
    done = subprocess.run(conftest.bench_command("--programs", "unit_sort", "--no-twins", "--out", "report"),
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    results = json.loads((tmp_path / "report" / "results.json").read_text())
    # The fakes take the same time every run: the first look settles it.
    assert results["rounds"]["stops_early"] and results["rounds"]["looks"]["small"] == [6, 10, 20, 40, 60]
    assert [(j["job"], j["rounds"], j["checked"]) for j in results["jobs"]] == [("unit_sort", 6, 6)]
    assert "Rounds run: unit_sort 6." in done.stdout


def command_running(run, monkeypatch):
    """The main job's place taken by a command whose run is `run`."""
    class Command:
        NAME, HELP, DESCRIPTION = "run", "", ""
        REPORT = registry.kind("bench")

        @staticmethod
        def add_arguments(parser):
            parser.add_argument("--out")

    Command.run = staticmethod(run)
    commands = dict(registry.commands(), run=Command)
    monkeypatch.setattr(registry, "commands", lambda: commands)


@pytest.fixture
def unblock_after():
    yield
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ends.ENDING_SIGNALS)


def test_a_signal_that_something_swallowed_still_ends_the_run(monkeypatch, capsys, unblock_after):
    def run(args, progress):
        try:
            os.kill(os.getpid(), signal.SIGTERM)
        except ends.Stopped:
            pass  # as a destructor or an import that catches everything would
        return 0
    command_running(run, monkeypatch)
    assert cli.main([]) == 143
    assert capsys.readouterr().err == "tools/bench: terminated\n"


def test_a_signal_after_the_new_report_is_in_place_says_so(monkeypatch, tmp_path, capsys, unblock_after):
    def run(args, progress):
        args.out = outdir.validate_out(args.out, registry.kind("bench"))
        with outdir.publish(args.out) as staging:
            (staging / "results.json").write_text('{"kind": "bench"}')
        os.kill(os.getpid(), signal.SIGINT)
        return 0
    command_running(run, monkeypatch)
    assert cli.main(["--out", str(tmp_path / "report")]) == 130
    assert capsys.readouterr().err == f"tools/bench: interrupted; {tmp_path / 'report'} holds the new report\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report"]


@pytest.mark.parametrize("spoil, reason", [
    (lambda p: p.chmod(0o644), "Permission denied"),
    (lambda p: p.write_bytes(b"\x7fELF\x02\x01\x01"), "Exec format error"),
])
def test_a_program_that_cannot_be_executed_is_a_failure_of_its_runs(fake_build, spoil, reason):
    tmp_path, env = fake_build
    spoil(tmp_path / "build" / "bin" / "unit_sort")
    done = subprocess.run(conftest.bench_command("--programs", "unit_sort,window_sort", "--no-twins", "--rounds", "2",
                                                 "--out", "report"),
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "Traceback" not in done.stderr and done.returncode == 1, done.stderr
    results = json.loads((tmp_path / "report" / "results.json").read_text())
    failed = [r for r in results["runs"] if r["job"] == "unit_sort"]
    assert failed and all(not r["checked"] and f"cannot be executed: {tmp_path}/build/bin/unit_sort: {reason}"
                          in r["reason"] for r in failed)
    assert all(r["checked"] for r in results["runs"] if r["job"] == "window_sort")


COMPARE_PY = Path("/usr/share/benchmark/compare.py")


def test_google_benchmarks_own_compare_reads_two_exports(fake_build):
    tmp_path, env = fake_build
    for out in ("a", "b"):
        assert run_bench(env, "--out", out, cwd=tmp_path).returncode == 0
    exported = json.loads((tmp_path / "a" / "google-benchmark.json").read_text())
    runs = [b for b in exported["benchmarks"] if b["run_type"] == "iteration"]
    # One entry a job, its median over the rounds, so that compare.py weighs every job once.
    assert [(b["name"], b["real_time"], b["cpu_time"], b["time_unit"], b["iterations"]) for b in runs] == \
        [("unit_sort", 7500.0, 7500.0, "us", 2)]
    assert {b["aggregate_name"] for b in exported["benchmarks"] if b["run_type"] == "aggregate"} == \
        {"mean", "median", "stddev", "cv"}
    metrics = json.loads((tmp_path / "a" / "bmf.json").read_text())
    assert metrics["unit_sort"]["latency"] == {"value": 7.5e6, "lower_value": 7.5e6, "upper_value": 7.5e6}
    if not COMPARE_PY.exists():
        pytest.skip("Debian's libbenchmark-tools is not installed (tools/setup installs it)")
    exports = [str(tmp_path / report / "google-benchmark.json") for report in ("a", "b")]
    done = subprocess.run([conftest.PYTHON, str(COMPARE_PY), "benchmarks", *exports], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "unit_sort_median" in done.stdout and "+0.0000" in done.stdout


def test_json_writes_the_report_to_standard_output_and_quiet_only_its_verdicts(fake_build):
    tmp_path, env = fake_build
    done = run_bench(env, "--out", "report", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == json.loads((tmp_path / "report" / "results.json").read_text())
    # Without twins there is no pair to give a verdict: the report's path alone.
    done = run_bench(env, "--out", "report", "--quiet", cwd=tmp_path)
    assert done.returncode == 0 and done.stdout == f"report: {tmp_path / 'report' / 'results.json'}\n"


def counter_rounds(scheduler, twin, rounds=8):
    """[(scheduler's counters, twin's)] of `rounds` rounds: each side's values
    as given, plus the round number, so that no sample is constant."""
    def side(values, k):
        return {name: value + k for name, value in values.items()}
    return [(side(scheduler, k), side(twin, k)) for k in range(rounds)]


QUIET_TWIN = {"on_cpu_us": 4000, "waiting_us": 300, "blocked_us": 2000, "voluntary_switches": 100,
              "involuntary_switches": 10, "migrations": 2, "user_us": 3000, "system_us": 1000}


def changed(**values):
    return {**QUIET_TWIN, **values}


@pytest.mark.parametrize("verdict, scheduler, twin, named, line", [
    # The waiting carries the difference; the involuntary switches, which moved with it, are named beside it.
    ("slower", changed(waiting_us=900, involuntary_switches=41), QUIET_TWIN, "waiting_us",
     "slower: its workers waited 3× as long for a processor, with 3.3× the involuntary switches"),
    ("slower", changed(blocked_us=8000, voluntary_switches=4100), QUIET_TWIN, "blocked_us",
     "slower: its workers were blocked 4× as long, with 40× the voluntary switches"),
    # A witness that did not move the verdict's way is left out.
    ("slower", changed(blocked_us=8000, voluntary_switches=90), QUIET_TWIN, "blocked_us",
     "slower: its workers were blocked 4× as long"),
    ("faster", QUIET_TWIN, changed(on_cpu_us=8000, system_us=3000), "on_cpu_us",
     "faster: its workers were on a processor 0.5× as long, with 0.33× the system time"),
    # A large ratio of a small part is no cause: the blocked time carries more.
    ("slower", changed(waiting_us=100, blocked_us=2900), changed(waiting_us=3), "blocked_us",
     "slower: its workers were blocked 1.4× as long"),
    # A ratio near 1 keeps its two decimals.
    ("slower", changed(blocked_us=2080), QUIET_TWIN, "blocked_us", "slower: its workers were blocked 1.04× as long"),
    # Two parts of even weight: neither stands out.
    ("slower", changed(waiting_us=1300, blocked_us=3000), QUIET_TWIN, None,
     "slower: no single cause (time waiting for a processor carries 50% of the difference)"),
    ("slower", QUIET_TWIN, changed(on_cpu_us=4500), None,
     "slower: no single cause (no component of the workers' time moved the verdict's way)"),
    # A twin that never waited: the difference per slice stands for the ratio.
    ("slower", changed(waiting_us=800), changed(waiting_us=-7), "waiting_us",
     "slower: its workers waited 1.61 us more per slice for a processor"),
    ("not resolved", changed(waiting_us=900), QUIET_TWIN, None, "no cause sought: the verdict is not resolved"),
])
def test_the_cause_names_the_component_that_carries_most_of_the_difference(verdict, scheduler, twin, named, line):
    from bench.suite import causes

    _, found, text = causes.pair_causes(counter_rounds(scheduler, twin), 500, verdict)
    assert (found, text) == (named, line)


def test_a_witness_the_scheduler_never_had_reads_none():
    from bench.suite import causes

    pairs = [(changed(waiting_us=k, involuntary_switches=0), changed(waiting_us=900 + k, involuntary_switches=41 + k))
             for k in range(8)]
    assert causes.pair_causes(pairs, 500, "faster")[1:] == (
        "waiting_us", "faster: its workers waited 0.0039× as long for a processor, with none of the involuntary "
                      "switches")


def test_a_leading_component_whose_interval_reaches_zero_is_no_cause():
    from bench.suite import causes

    # The median difference is the scheduler's, but half the rounds go the other way.
    pairs = [(changed(waiting_us=w), QUIET_TWIN) for w in (2300, 2300, 2300, 2300, 2300, 300, 200, 100, 150)]
    assert causes.pair_causes(pairs, 500, "slower")[1:] == (
        None, "slower: no single cause (time waiting for a processor carries 100% of the difference, but its "
              "interval reaches 0)")


def test_runs_without_counters_give_no_cause_and_say_so():
    from bench.suite import causes

    unread = {name: None for name in causes.COMPONENTS}
    components, found, text = causes.pair_causes([(unread, unread)] * 8, 500, "slower")
    assert (found, text) == (None, "slower: the workers' times were not recorded")
    assert components["waiting_us"]["rounds"] == 0 and components["waiting_us"]["ratio"] is None


def test_a_whole_run_records_every_runs_process_counters_and_why_the_threads_were_not(fake_build):
    tmp_path, env = fake_build
    assert run_bench(env, "--out", "report", cwd=tmp_path).returncode == 0
    results = json.loads((tmp_path / "report" / "results.json").read_text())
    # The fakes are shell scripts that the timer is not preloaded into.
    for run in results["runs"]:
        counters = run["counters"]
        assert counters["voluntary_switches"] is not None and counters["user_us"] is not None
        assert counters["threads"] is None and set(counters["not_recorded"]) == {"threads", "migrations"}


def test_a_pair_settles_only_at_a_look_whose_level_its_rounds_can_reach():
    # The scheduler slower in every round: six rounds' range excludes 1 at the
    # 96.9% that six values reach, which is a verdict at the last look's 95%
    # but not at the 99.9% of the looks before it; eleven reach 99.9%.
    from types import SimpleNamespace

    from bench.runner.record import RunRecord

    scheduler = SimpleNamespace(key="s", label="s", spinning=False)
    twin = SimpleNamespace(key="t", label="t", spinning=False)

    def rounds_of(count):
        return [RunRecord(job=job, label=job, round=k, order=0, warmup=False, checked=True,
                          timed_us=(1.2 if job == "s" else 1.0) * (1 + 0.01 * k)) for k in range(count) for job in "st"]

    assert rounds.settled([scheduler, twin], rounds_of(6), 0.95)
    assert not rounds.settled([scheduler, twin], rounds_of(10), 1 - rounds.INTERIM_ERROR)
    assert rounds.settled([scheduler, twin], rounds_of(11), 1 - rounds.INTERIM_ERROR)
