"""tools/bench as a user meets it: its options, a bad --out refused before
anything is built, a whole run on fake programs, and Ctrl-C."""

import json
import os
import subprocess
from pathlib import Path

import pytest

import bench
import fake_programs

BENCH = Path(__file__).resolve().parent / "bench.py"
PYTHON = "/usr/bin/python3"


@pytest.mark.parametrize("text, size", [("8G", 8 << 30), ("512M", 512 << 20), ("4096", 4096), ("2GiB", 2 << 30)])
def test_sizes(text, size):
    assert bench.parse_size(text) == size


@pytest.fixture
def no_build(monkeypatch):
    def refuse():
        raise AssertionError("built before the options were checked")
    monkeypatch.setattr(bench, "run_setup", refuse)


@pytest.mark.parametrize("argv, message", [
    (["--rounds", "0"], "not a round count: '0'"),
    (["--runs", "-1"], "not a round count: '-1'"),
    (["--window-rounds", "x"], "not a round count: 'x'"),
    (["--programs", "nope"], "unknown program nope"),
    (["--probe-as", "8X"], "not a size"),
    (["--unknown"], "unrecognized arguments: --unknown"),
    (["--out", ""], "--out is empty"),
    (["--out", "a_file"], "exists and is not a folder"),
    (["--out", "/dev/null"], "exists and is not a folder"),
    (["--out", "a_file/report"], "is not a folder"),
])
def test_bad_values_get_one_line_and_status_2_before_any_build(no_build, tmp_path, monkeypatch, capsys, argv,
                                                                message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a_file").write_text("x")
    assert bench.main(argv) == 2
    err = capsys.readouterr().err
    assert err.startswith("tools/bench: ") and message in err and err.count("\n") == 1


@pytest.fixture
def fake_build(tmp_path):
    """A build folder whose bin/ holds fake programs, and the environment
    that makes tools/bench run them without building."""
    fake_programs.install(tmp_path / "build" / "bin")
    env = dict(os.environ, SUITE_BUILD_DIR=str(tmp_path / "build"), SUITE_SETUP_DONE="1")
    return tmp_path, env


def run_bench(env, *argv, cwd):
    return subprocess.run([PYTHON, str(BENCH), "--programs", "unit_sort", "--no-twins", "--rounds", "2", *argv],
                          env=env, cwd=cwd, capture_output=True, text=True, timeout=120)


def test_a_whole_run_writes_a_whole_report(fake_build):
    tmp_path, env = fake_build
    done = run_bench(env, "--out", "report", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = tmp_path / "report"
    results = json.loads((out / "results.json").read_text())
    assert (results["schema_version"], results["kind"]) == (1, "bench")
    assert results["samples"] == [{"id": "unit_sort", "unit": "us", "label": "unit_sort", "values": [7500.0, 7500.0]}]
    assert results["machine"]["machine_id"]
    import pandas

    runs = pandas.json_normalize(results["runs"])
    assert list(runs["job"]) == ["unit_sort"] * 3 and "load_before.runnable" in runs.columns
    header, first = (out / "results.csv").read_text().splitlines()[:2]
    assert {"timed_us", "timed_ms_reported", "wall_ns", "revision", "machine_id"} <= set(header.split(","))
    row = dict(zip(header.split(","), first.split(",")))
    assert (row["warmup"], row["checked"], row["reason"], row["machine_id"]) == \
        ("true", "true", "", results["machine"]["machine_id"])
    assert {"report.md", "times.png", "runs"} <= {p.name for p in out.iterdir()}
    assert "7,500" in done.stdout


def test_a_program_missing_from_the_build_ends_the_run_before_it_starts(fake_build):
    tmp_path, env = fake_build
    # With its twins, which a build without the library loops lacks.
    done = subprocess.run([PYTHON, str(BENCH), "--programs", "unit_sort", "--rounds", "2", "--out", "report"],
                          env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    bins = tmp_path / "build" / "bin"
    assert done.returncode == 1
    assert done.stderr == f"tools/bench: {bins} has no omp_sort; nothing was run\n"
    assert not (tmp_path / "report").exists()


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
    lines = [line for line in done.stderr.splitlines() if not line.startswith("tools/bench: warning: ")]
    assert lines == [f"tools/bench: interrupted; {out} holds the report it held before"]
    assert sorted(p.name for p in out.iterdir()) == ["report.md", "results.json"]
    assert (out / "report.md").read_text() == "old report\n"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".report")] == []
    pid = int((tmp_path / "build" / "bin" / "unit_sort.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_subcommands_hand_over_the_rest_of_the_arguments(monkeypatch):
    seen = []

    class Module:
        @staticmethod
        def main(argv):
            seen.append(argv)
            return 7

    monkeypatch.setattr(bench.importlib, "import_module", lambda name: Module if name == "compare" else None)
    assert bench.main(["compare", "a", "b"]) == 7
    assert seen == [["a", "b"]]


@pytest.mark.parametrize("argv, rounds, window_rounds", [
    ([], bench.DEFAULT_ROUNDS, bench.DEFAULT_WINDOW_ROUNDS),
    (["--runs", "10"], 10, 10),
    (["--runs", "10", "--window-rounds", "3"], 10, 3),
    (["--rounds", "7"], 7, bench.DEFAULT_WINDOW_ROUNDS),
])
def test_runs_sets_both_round_counts_unless_one_is_named(argv, rounds, window_rounds):
    args = bench.parse_args(argv)
    assert (args.rounds, args.window_rounds) == (rounds, window_rounds)
