"""tools/bench fleet: the job script on literal options, Slurm's answers
parsed, the following of tasks on a fake clock with Slurm's answers given,
and the whole command on a real one-node Slurm that the test starts and
stops (root only): two tasks with 2 CPUs each, their reports and the
comparison; a task cancelled by scancel listed with its state while the
other's report counts; Ctrl-C leaving no job behind."""

import json
import os
import shlex
import signal
import subprocess
from pathlib import Path

import pytest

import conftest
import slurm_cluster
from bench import cli
from bench.fleet import command as fleet
from bench.fleet import slurm
from conftest import eventually


def test_the_job_script_runs_the_command_with_every_option_one_word(tmp_path):
    # A % of the folder's name is Slurm's pattern character in --output alone.
    script = slurm.job_script(tasks=3, cpus_per_task=2, fleet_dir=Path("/shared/a b%j/.fleet.new-1"),
                              bench=Path("/suite/x y/tools/bench"), command="sweep",
                              options=["--n", "16", "--strategies", "unit_sort; rm -rf /"],
                              build_dir=Path("/suite/x y/build"), partition="short", time_limit="30:00")
    lines = script.splitlines()
    assert lines[:7] == ["#!/bin/bash", "#SBATCH --job-name=bench-fleet", "#SBATCH --array=0-2",
                         "#SBATCH --ntasks=1", "#SBATCH --cpus-per-task=2",
                         '#SBATCH --output="/shared/a b%%j/.fleet.new-1/slurm/%a.out"', "#SBATCH --partition=short"]
    assert "#SBATCH --exclusive" not in lines and "export SUITE_SETUP_DONE=1" in lines
    # What bash runs: the option with a ';' stays one word of the command.
    command = lines[-1]
    assert shlex.split(command)[:6] == ["/suite/x y/tools/bench", "sweep", "--n", "16", "--strategies",
                                        "unit_sort; rm -rf /"]
    path = tmp_path / "job.sh"
    path.write_text(script.replace(shlex.quote("/suite/x y/tools/bench"), "printf '%s\\n'", 1))
    shown = subprocess.run(["bash", str(path)], capture_output=True, text=True,
                           env=dict(os.environ, SLURM_ARRAY_TASK_ID="1", SLURM_ARRAY_JOB_ID="7",
                                    SLURMD_NODENAME="node 9")).stdout
    assert shown.splitlines()[-3:] == ["unit_sort; rm -rf /", "--out", "/shared/a b%j/.fleet.new-1/nodes/1-node 9"]


def test_an_option_of_the_command_is_never_taken_for_a_prefix_of_fleet_s(capsys):
    # --n is the sweep's row widths, not fleet's --nodes.
    assert cli.main(["fleet", "--dry-run", "--command", "sweep", "--n", "64", "--workers", "1,2"]) == 0
    script = capsys.readouterr().out
    assert "#SBATCH --array=0-0" in script and "sweep --n 64 --workers 1,2 --out" in script


def test_without_cpus_each_task_takes_its_node_and_with_build_on_node_builds_there():
    script = slurm.job_script(tasks=1, cpus_per_task=None, fleet_dir=Path("/f"), bench=Path("/b"),
                              command="run", options=[], build_dir=None, exclusive=True)
    assert "#SBATCH --exclusive" in script and "--cpus-per-task" not in script
    assert 'export SUITE_BUILD_DIR="${TMPDIR:-/tmp}/bench-fleet-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}"' \
        in script and "unset SUITE_SETUP_DONE" in script


@pytest.mark.parametrize("value", ['a"b', "a\nb", "a\\b", " a", ""])
def test_a_value_no_sbatch_line_can_hold_is_refused(value):
    with pytest.raises(ValueError, match="#SBATCH"):
        slurm.directive_value(value)


def test_states_come_from_the_array_s_own_tasks():
    text = "\n".join(["41_0|RUNNING|node1", "41_1|CANCELLED by 0|", "41_2|COMPLETED+|node2", "410_3|FAILED|x",
                      "41|PENDING|", "garbage", "41_[4-5]|PENDING|"])
    assert slurm.parse_states(text, "41") == {0: ("RUNNING", "node1"), 1: ("CANCELLED", ""),
                                             2: ("COMPLETED", "node2")}
    assert slurm.parse_job_id("123;cluster\n") == "123"
    with pytest.raises(slurm.SlurmError, match="no job id"):
        slurm.parse_job_id("sbatch: error: Batch job submission failed")


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def test_following_waits_for_a_report_or_a_final_state_and_uses_sacct_when_squeue_lets_go(tmp_path, monkeypatch):
    clock = Clock()
    (tmp_path / "nodes" / "0-n1").mkdir(parents=True)
    answers = {"squeue": {0: ("RUNNING", "n1"), 1: ("RUNNING", "n2"), 2: ("PENDING", "")}, "sacct": {}}
    monkeypatch.setattr(slurm, "queued_states", lambda job: dict(answers["squeue"]))
    monkeypatch.setattr(slurm, "accounted_states", lambda job: dict(answers["sacct"]))
    follower = fleet.Follower("9", 3, tmp_path, "results.json", clock=clock)
    assert not follower.poll()
    (tmp_path / "nodes" / "0-n1" / "results.json").write_text('{"schema_version": 1, "kind": "bench"}')
    answers["squeue"] = {2: ("RUNNING", "n3")}
    answers["sacct"] = {1: ("TIMEOUT", "n2")}
    assert not follower.poll()
    assert follower.tasks[0]["report"] == tmp_path / "nodes" / "0-n1" and follower.tasks[1]["state"] == "TIMEOUT"
    # Task 2 ends well but its report has not come: it is waited for, then judged.
    answers["squeue"] = {2: ("COMPLETED", "n3")}
    clock.now = 10
    assert not follower.poll()
    clock.now = 10 + fleet.REPORT_GRACE_S
    assert follower.poll()
    assert [(t["task"], why) for t, why in follower.failures()] == [
        (1, "ended TIMEOUT"), (2, "ended COMPLETED but wrote no report")]


def test_without_accounting_a_task_gone_from_squeue_is_judged_by_its_report(tmp_path, monkeypatch):
    clock = Clock()
    answers = {0: ("RUNNING", "n1")}
    monkeypatch.setattr(slurm, "queued_states", lambda job: dict(answers))

    def no_accounting(job):
        raise slurm.SlurmError("sacct: Slurm accounting storage is disabled")

    monkeypatch.setattr(slurm, "accounted_states", no_accounting)
    follower = fleet.Follower("9", 1, tmp_path, "results.json", clock=clock)
    assert not follower.poll()
    answers.clear()
    assert not follower.poll() and follower.tasks[0]["state"] == "GONE"
    clock.now = fleet.REPORT_GRACE_S
    assert follower.poll()
    assert follower.failures()[0][1] == ("left squeue (RUNNING when last seen) without a report, and sacct has "
                                         "no state for it")
    assert any("accounting storage is disabled" in note for note in follower.notes)


def test_at_the_timeout_what_still_runs_is_cancelled_and_listed(tmp_path, monkeypatch):
    clock, cancelled = Clock(), []
    monkeypatch.setattr(slurm, "queued_states", lambda job: {0: ("RUNNING", "n1"), 1: ("COMPLETED", "n2")})
    monkeypatch.setattr(slurm, "cancel", lambda job, task=None: cancelled.append(job))

    def sleep(seconds):
        clock.now += seconds

    monkeypatch.setattr(fleet.time, "sleep", sleep)
    (tmp_path / "nodes" / "1-n2").mkdir(parents=True)
    (tmp_path / "nodes" / "1-n2" / "sweep.json").write_text('{"schema_version": 2, "kind": "sweep"}')
    follower = fleet.Follower("5", 2, tmp_path, "sweep.json", clock=clock)

    class Progress:
        def note(self, text):
            pass

    fleet.follow(follower, timeout_s=10, progress=Progress())
    assert cancelled == ["5"] and 10 <= clock.now < 10 + 2 * fleet.POLL_S
    assert [(t["task"], why) for t, why in follower.failures()] == [(0, "still RUNNING at --timeout; cancelled")]


@pytest.mark.parametrize("argv, says", [
    (["--nodes", "0"], "not a node count"), (["--runz", "3"], "the options for run: unrecognized arguments"),
    (["--out", "x", "--nodes", "1", "--", "--out", "y"], "--out is fleet's to set"),
    (["--command", "sweep", "--workers", "0"], "the options for sweep"), (["--time-limit", "soon"], "not a time limit"),
    (["--partition", "a,b"], "not a partition name"),
])
def test_wrong_options_are_refused_before_anything_is_submitted(argv, says, capsys, tmp_path):
    assert cli.main(["fleet", "--dry-run", *argv]) == 2
    assert says in capsys.readouterr().err


def test_without_slurm_the_run_ends_with_one_line_and_nothing_written(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    monkeypatch.setenv("SUITE_BUILD_DIR", str(tmp_path / "build"))
    monkeypatch.setenv("SUITE_SETUP_DONE", "1")
    out = tmp_path / "fleet"
    assert cli.main(["fleet", "--nodes", "1", "--out", str(out)]) == 1
    err = capsys.readouterr().err
    assert "sbatch not found: Slurm's commands must be on PATH" in err and "Traceback" not in err
    assert not out.exists() and sorted(p.name for p in tmp_path.iterdir()) == []


# The real thing: a one-node Slurm on this machine.
needs_slurm = pytest.mark.skipif(slurm_cluster.missing() is not None, reason=str(slurm_cluster.missing()))
BUILD = os.environ.get("SUITE_FLEET_BUILD")
needs_build = pytest.mark.skipif(not BUILD, reason="runs the built programs: the fleet ctest names the build")


@pytest.fixture(scope="module")
def local_slurm(tmp_path_factory):
    with slurm_cluster.cluster(tmp_path_factory.mktemp("slurm")) as env:
        yield env


def fleet_process(env, out, *argv):
    """tools/bench fleet in a process of its own, as a user starts it, once
    the tasks of an earlier test are gone from the queue (a task may still
    be ending after its report was in place)."""
    eventually(lambda: not jobs_in_queue(env), "an empty squeue before the test", deadline_s=120,
               poll_s=0.1)
    return subprocess.Popen([str(conftest.ROOT / "tools" / "bench"), "fleet", *argv, "--out", str(out)],
                            env=dict(env, SUITE_BUILD_DIR=BUILD, SUITE_SETUP_DONE="1"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def jobs_in_queue(env):
    """The ids of the jobs and array tasks squeue lists as pending or running."""
    return subprocess.run(["squeue", "-h", "-r", "-o", "%i"], env=env, capture_output=True, text=True).stdout.split()


def running(env):
    return subprocess.run(["squeue", "-h", "-r", "-t", "running", "-o", "%i"], env=env, capture_output=True,
                          text=True).stdout.split()


# The main job of two programs is a few seconds a task; with 40 runs, long
# enough that a task cancelled as it starts has not written its report yet.
QUICK = ("--programs", "unit_sort,batch_sort", "--no-twins", "--rounds", "3")
# Long enough (some 10 s a task) that a task seen running is cancelled
# before its report is in place, on a loaded machine too.
LONGER = ("--programs", "unit_sort,batch_sort", "--no-twins", "--rounds", "600")


@needs_slurm
@needs_build
def test_slurm_two_tasks_of_two_cpus_each_report_and_are_compared(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "2", "--cpus-per-task", "2", *QUICK)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    document = json.loads((out / "fleet.json").read_text())
    conftest.assert_matches_schema(out / "fleet.json")
    assert [(t["task"], t["report"] is not None) for t in document["tasks"]] == [(0, True), (1, True)]
    for t in document["tasks"]:
        assert t["report"] == f"nodes/{t['task']}-benchnode" and t["node"] == "benchnode"
        results = json.loads((out / t["report"] / "results.json").read_text())
        assert results["machine"]["usable_processors"] == 2, "the task saw more CPUs than it was given"
        assert {r["job"] for r in results["runs"]} >= {"unit_sort", "batch_sort"}
    assert document["comparison"] == "compare/compare.md"
    assert "nodes/1-benchnode/results.json" in (out / "compare" / "compare.md").read_text()
    assert "#SBATCH --cpus-per-task=2" in (out / "job.sh").read_text()
    assert "Slurm job" in stdout and "task 1:" in stdout
    assert not jobs_in_queue(local_slurm)


@needs_slurm
@needs_build
def test_slurm_sweeps_on_two_tasks_set_their_laws_side_by_side(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "2", "--cpus-per-task", "2", "--command", "sweep",
                         "--workers", "1,2,3", "--n", "16", "--strategies", "unit_sort", "--rounds", "3",
                         "--bytes", "256K")
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    document = json.loads((out / "fleet.json").read_text())
    for t in document["tasks"]:
        sweep = json.loads((out / t["report"] / "sweep.json").read_text())
        assert sweep["grid"]["n"] == [16] and sweep["machine"]["usable_processors"] == 2
    compared = (out / "compare" / "compare.md").read_text()
    assert "## Scalability law" in compared and "| unit_sort n=16 |" in compared


@needs_slurm
@needs_build
def test_slurm_a_partition_without_a_node_count_gets_a_task_per_node(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--partition", "bench", "--cpus-per-task", "1", "--quiet", *QUICK)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    assert stdout.splitlines() == ["task 0 (benchnode): COMPLETED, report nodes/0-benchnode",
                                   f"report: {out / 'fleet.json'}"]
    document = json.loads((out / "fleet.json").read_text())
    assert [t["report"] for t in document["tasks"]] == ["nodes/0-benchnode"] and document["comparison"] is None
    assert "#SBATCH --partition=bench" in (out / "job.sh").read_text()


@needs_slurm
@needs_build
def test_slurm_a_cancelled_task_is_listed_with_its_state_and_the_other_s_report_still_counts(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "2", "--cpus-per-task", "2", *LONGER)
    # Cancelled while it runs: a pending task cancelled leaves no trace in
    # squeue, and this Slurm keeps no accounting for sacct.
    task = eventually(lambda: next((w for w in running(local_slurm) if w.endswith("_1")), None),
                      "task 1 running", deadline_s=300, poll_s=0.1)
    subprocess.run(["scancel", task], env=local_slurm, check=True)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 1, (task, stdout, stderr)
    assert "1 of 2 tasks gave no report" in stderr and "task 1" in stderr and "ended CANCELLED" in stderr
    document = json.loads((out / "fleet.json").read_text())
    conftest.assert_matches_schema(out / "fleet.json")
    assert document["tasks"][0]["report"] and document["tasks"][1]["state"] == "CANCELLED"
    assert "| 1 | " in (out / "fleet.md").read_text() and "CANCELLED" in (out / "fleet.md").read_text()


@needs_slurm
@needs_build
def test_slurm_ctrl_c_cancels_the_array_and_ends_with_130(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "2", "--cpus-per-task", "2", *QUICK)
    eventually(lambda: any("_" in w for w in jobs_in_queue(local_slurm)), "the array in squeue", deadline_s=120,
               poll_s=0.1)
    proc.send_signal(signal.SIGINT)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 130, stderr
    assert "interrupted" in stderr
    eventually(lambda: not jobs_in_queue(local_slurm), "an empty squeue", deadline_s=60, poll_s=0.1)
    assert not out.exists() and not list(tmp_path.glob(".fleet.new-*"))
