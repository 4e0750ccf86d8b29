"""tools/bench fleet: the job script on literal options, Slurm's answers
parsed, the following of tasks on a fake clock with Slurm's answers given,
placement and time limits on literal cases, and the whole command on a
real Slurm of three nodes of differing sizes that the test starts and stops
(root only): a task on each node, reported with its node's processors and
compared; sweeps whose laws are set side by side; a node lost while its
task runs; two tasks made to share a node; a cancelled task; Ctrl-C leaving
no job behind; the README's fleet examples as written; and no daemon of the
cluster left after it."""

import json
import re
import os
import shlex
import shutil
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
    script = slurm.job_script(tasks=3, cpus_per_task=2, fleet_dir=Path("/shared/.a b%j.new-1"),
                              output_dir=Path("/shared/a b%j/slurm"), final_dir=Path("/shared/a b%j"),
                              bench=Path("/suite/x y/tools/bench"), command="sweep",
                              options=["--n", "16", "--strategies", "unit_sort; rm -rf /"],
                              build_dir=Path("/suite/x y/build"), partition="short", time_limit="30:00")
    lines = script.splitlines()
    assert lines[:10] == ["#!/bin/bash", "#SBATCH --job-name=bench-sweep", "#SBATCH --array=0-2",
                          "#SBATCH --ntasks=1", "#SBATCH --cpus-per-task=2",
                          '#SBATCH --output="/shared/a b%%j/slurm/%A_%a.out"', "#SBATCH --open-mode=append",
                          "#SBATCH --time=30:00", "#SBATCH --partition=short", "#SBATCH --exclusive"]
    assert "#SBATCH --no-requeue" in lines and "export SUITE_SETUP_DONE=1" in lines
    # What bash runs: the option with a ';' stays one word of the command.
    command = next(line for line in lines if line.startswith(shlex.quote("/suite/x y/tools/bench")))
    assert shlex.split(command)[:6] == ["/suite/x y/tools/bench", "sweep", "--n", "16", "--strategies",
                                        "unit_sort; rm -rf /"]
    path = tmp_path / "job.sh"
    path.write_text(script.replace(shlex.quote("/suite/x y/tools/bench"), "printf '%s\\n'", 1))

    def shown(restarts):
        environment = dict(os.environ, SLURM_ARRAY_TASK_ID="1", SLURM_ARRAY_JOB_ID="7", SLURMD_NODENAME="node 9")
        if restarts is not None:
            environment["SLURM_RESTART_COUNT"] = restarts
        return subprocess.run(["bash", str(path)], capture_output=True, text=True, env=environment).stdout

    first = shown(None).splitlines()
    assert first[0] == "fleet: task 1 of job 7, attempt 1, on node node 9"
    assert fleet.slurm.ATTEMPT_PATTERN.fullmatch(first[0])
    assert first[-4:] == ["unit_sort; rm -rf /", "--out", "/shared/.a b%j.new-1/nodes/1-node 9",
                          "fleet: the report moves to /shared/a b%j/nodes/1-node 9 when the fleet ends"]
    # A second attempt of the task never writes where the first did.
    assert "/shared/.a b%j.new-1/nodes/1-node 9-attempt2" in shown("1").splitlines()


def test_an_option_of_the_command_is_never_taken_for_a_prefix_of_fleet_s(capsys):
    # --n is the sweep's row widths, not fleet's --nodes.
    assert cli.main(["fleet", "--dry-run", "--command", "sweep", "--n", "64", "--workers", "1,2"]) == 0
    script = capsys.readouterr().out
    assert "#SBATCH --array=0-0" in script and "sweep --n 64 --workers 1,2 --out" in script


def test_tasks_share_nodes_and_are_requeued_only_when_asked(capsys):
    script = slurm.job_script(tasks=1, cpus_per_task=None, fleet_dir=Path("/f"), output_dir=Path("/f/slurm"),
                              bench=Path("/b"), command="run", options=[], build_dir=None, time_limit="5")
    assert "#SBATCH --exclusive" in script and "#SBATCH --no-requeue" in script and "--cpus-per-task" not in script
    assert 'export SUITE_BUILD_DIR="${TMPDIR:-/tmp}/bench-fleet-${SLURM_ARRAY_JOB_ID}-${SLURM_ARRAY_TASK_ID}"' \
        in script and "unset SUITE_SETUP_DONE" in script
    assert cli.main(["fleet", "--dry-run", "--share-nodes", "--requeue", "--cpus-per-task", "1"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert "#SBATCH --exclusive" not in lines and "#SBATCH --requeue" in lines and "#SBATCH --no-requeue" not in lines


@pytest.mark.parametrize("argv, minutes", [
    # The main job's default rounds: ten times its 45 s is under the floor.
    (["run"], "30"),
    # 600 small rounds are ten times the default: 450 s ten times over; as
    # every round, thirty times the large job's default.
    (["run", "--small-rounds", "600"], "75"), (["run", "--rounds", "600"], "225"),
    (["sweep", "--rounds", "40"], "384"), (["interfere", "--rounds", "100"], "200"),
])
def test_the_default_time_limit_grows_with_the_rounds_asked_for(argv, minutes):
    parsed = cli.build_parser().parse_args(argv)
    assert fleet.default_time_limit(argv[0], parsed) == minutes
    assert fleet.default_time_limit(argv[0], parsed, build_on_node=True) == str(int(minutes) + fleet.BUILD_ON_NODE_MIN)


@pytest.mark.parametrize("value", ['a"b', "a\nb", "a\\b", " a", ""])
def test_a_value_no_sbatch_line_can_hold_is_refused(value):
    with pytest.raises(ValueError, match="#SBATCH"):
        slurm.directive_value(value)


SCONTROL = "\n".join([
    "JobId=42 ArrayJobId=41 ArrayTaskId=0 JobName=bench-run JobState=RUNNING Reason=None Restarts=0 "
    "StartTime=2026-12-19T10:00:00 EndTime=2026-12-20T10:00:00 NodeList=n1 BatchHost=n1",
    "JobId=43 ArrayJobId=41 ArrayTaskId=1 JobState=NODE_FAIL Reason=NodeDown Restarts=0 "
    "StartTime=2026-12-19T10:00:00 EndTime=2026-12-19T10:00:31 NodeList=n2 BatchHost=n2",
    "JobId=44 ArrayJobId=41 ArrayTaskId=2 JobState=PENDING Reason=BeginTime Restarts=1 "
    "StartTime=Unknown EndTime=Unknown NodeList=(null)",
    "JobId=41 ArrayJobId=41 ArrayTaskId=3-5 JobState=PENDING Reason=None Restarts=0",
    "JobId=45 ArrayJobId=410 ArrayTaskId=0 JobState=FAILED Restarts=0 NodeList=x",
])
SACCT = "\n".join(["41_0|COMPLETED|n1|2026-12-19T10:00:00|2026-12-19T10:00:09|None",
                   "41_1|NODE_FAIL|n2|2026-12-19T10:00:00|2026-12-19T10:00:31|NodeDown",
                   "41_1|COMPLETED|n3|2026-12-19T10:02:00|2026-12-19T10:02:09|None",
                   "41_2|CANCELLED by 0|None assigned|Unknown|2026-12-19T10:00:02|None",
                   "410_3|FAILED|x|||", "41|PENDING|||", "garbage"])


def test_records_come_from_the_array_s_own_tasks_with_every_attempt():
    records = slurm.parse_job_records(SCONTROL, "41")
    # Tasks not started yet are one record between them, each task's.
    assert sorted(records) == [0, 1, 2, 3, 4, 5]
    assert records[3] == records[5] == {"state": "PENDING", "node": "", "reason": "None", "restarts": 0,
                                        "start": None, "end": None}
    assert records[0] == {"state": "RUNNING", "node": "n1", "reason": "None", "restarts": 0,
                          "start": "2026-12-19T10:00:00", "end": None}
    assert records[1]["state"] == "NODE_FAIL" and records[1]["end"] == "2026-12-19T10:00:31"
    # A task requeued waits with no node and no times of its own yet.
    assert records[2] == {"state": "PENDING", "node": "", "reason": "BeginTime", "restarts": 1, "start": None,
                          "end": None}
    accounted = slurm.parse_accounted(SACCT, "41")
    assert sorted(accounted) == [0, 1, 2]
    assert (accounted[1]["state"], accounted[1]["node"], accounted[1]["restarts"]) == ("COMPLETED", "n3", 1)
    assert accounted[1]["earlier"] == [{"state": "NODE_FAIL", "node": "n2", "start": "2026-12-19T10:00:00",
                                        "end": "2026-12-19T10:00:31", "reason": "NodeDown"}]
    assert (accounted[2]["state"], accounted[2]["node"], accounted[2]["start"]) == ("CANCELLED", "", None)
    assert slurm.parse_job_id("123;cluster\n") == "123"
    with pytest.raises(slurm.SlurmError, match="no job id"):
        slurm.parse_job_id("sbatch: error: Batch job submission failed")


def test_the_nodes_of_a_partition_and_those_that_take_tasks():
    text = "\n".join(["n1|idle|bench*", "n1|idle|single", "n2|down*|bench*", "n3|mix|bench*", "n4|drain|bench*",
                      "n5|idle*|bench*", "n6|alloc|other"])
    nodes = slurm.parse_nodes(text)
    assert nodes == {"n1": "idle", "n2": "down*", "n3": "mix", "n4": "drain", "n5": "idle*"}
    assert slurm.usable_nodes(nodes) == ["n1", "n3"]
    assert slurm.parse_nodes(text, "single") == {"n1": "idle"}


@pytest.mark.parametrize("nodes, partition, asked, share, expected", [
    ({"n1": "idle", "n2": "alloc", "n3": "down*"}, None, 2, False, (2, 0)),
    ({"n1": "idle", "n2": "alloc", "n3": "down*"}, None, None, False, (2, 0)),
    ({"n1": "idle", "n2": "alloc", "n3": "down*"}, None, 3, False, "--nodes 3: 3 tasks, one a node, but the "
     "default partition has 2 nodes that take tasks (n1 idle, n2 alloc, n3 down*); ask for fewer, or "
     "--share-nodes"),
    ({"n1": "idle"}, "single", 2, True, (2, 1)),
    ({}, "gone", 1, False, "--partition gone: sinfo lists no nodes in it"),
    ({"n1": "down"}, "p", None, False, "partition p: none of its nodes takes tasks (n1 down)"),
])
def test_one_task_a_node_unless_tasks_may_share_them(nodes, partition, asked, share, expected, monkeypatch):
    monkeypatch.setattr(slurm, "partition_nodes", lambda p: nodes)
    if isinstance(expected, str):
        with pytest.raises(fleet.UsageError, match=re.escape(expected)):
            fleet.checked_nodes(partition, asked, share)
    else:
        tasks, notes = fleet.checked_nodes(partition, asked, share)
        assert (tasks, len(notes)) == expected
        assert all("some tasks share a node" in note for note in notes)


def task(number, node, start, end, report_node=None):
    return {"task": number, "node": node, "report_node": report_node, "start": start, "end": end}


def test_tasks_on_one_node_are_marked_at_once_or_one_after_the_other():
    tasks = [task(0, "n1", "2026-12-19T10:00:00", "2026-12-19T10:00:09"),
             task(1, "n1", "2026-12-19T10:00:05", None),
             task(2, "n2", "2026-12-19T10:00:00", "2026-12-19T10:00:09"),
             task(3, "n2", "2026-12-19T10:00:09", "2026-12-19T10:00:20"),
             # Its report names the node it ran on, which Slurm's answer lacked.
             task(4, "", "2026-12-19T10:00:00", "2026-12-19T10:00:01", report_node="n3"),
             task(5, "", None, None)]
    placed = fleet.placement(tasks)
    assert placed == {"nodes": ["n1", "n2", "n3"], "shared": [{"node": "n1", "tasks": [0, 1], "at_once": [[0, 1]]},
                                                           {"node": "n2", "tasks": [2, 3], "at_once": []}]}
    assert [fleet.shared_line(s) for s in placed["shared"]] == [
        "tasks 0 and 1 ran on one node, n1, at the same time (0 with 1): their comparison is of runs on one "
        "machine, not a difference between machines",
        "tasks 2 and 3 ran on one node, n2, one after the other: their comparison is of runs on one machine, not "
        "a difference between machines"]
    assert fleet.placement([task(0, "n1", "a", "b"), task(1, "n2", "a", "b")])["shared"] == []


def test_an_output_file_splits_into_its_attempts(tmp_path):
    path = tmp_path / "7_1.out"
    path.write_text("slurmstepd: a line before the first\nfleet: task 1 of job 7, attempt 1, on node n2\nhalf\n"
                    "fleet: task 1 of job 7, attempt 2, on node n3\nwhole\nreport: x\n")
    assert fleet.attempt_outputs(path) == {
        1: ["slurmstepd: a line before the first", "fleet: task 1 of job 7, attempt 1, on node n2", "half"],
        2: ["fleet: task 1 of job 7, attempt 2, on node n3", "whole", "report: x"]}
    assert fleet.attempt_outputs(tmp_path / "none.out") == {}


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


def record(state, node="", restarts=0, reason="None", start=None, end=None):
    return {"state": state, "node": node, "reason": reason, "restarts": restarts, "start": start, "end": end}


def write_report(folder, name, report_file="results.json"):
    (folder / "nodes" / name).mkdir(parents=True, exist_ok=True)
    (folder / "nodes" / name / report_file).write_text('{"schema_version": 1, "kind": "bench"}')


def test_following_waits_for_a_report_or_a_final_state_and_uses_sacct_when_slurmctld_lets_go(tmp_path, monkeypatch):
    clock = Clock()
    (tmp_path / "nodes" / "0-n1").mkdir(parents=True)
    answers = {"scontrol": {0: record("RUNNING", "n1"), 1: record("RUNNING", "n2"), 2: record("PENDING"),
                            3: record("RUNNING", "n4")}, "sacct": {}}
    monkeypatch.setattr(slurm, "job_records", lambda job: dict(answers["scontrol"]))
    monkeypatch.setattr(slurm, "accounted_records", lambda job: dict(answers["sacct"]))
    follower = fleet.Follower("9", 4, tmp_path, "results.json", clock=clock)
    assert not follower.poll()
    write_report(tmp_path, "0-n1")
    write_report(tmp_path, "3-n4")
    answers["scontrol"] = {2: record("RUNNING", "n3"), 3: record("NODE_FAIL", "n4", reason="NodeDown")}
    answers["sacct"] = {1: record("TIMEOUT", "n2")}
    assert not follower.poll()
    assert follower.tasks[0]["report"] == tmp_path / "nodes" / "0-n1" and follower.tasks[1]["state"] == "TIMEOUT"
    # Task 2 ends well but its report has not come: it is waited for, then judged.
    answers["scontrol"] = {2: record("COMPLETED", "n3"), 3: record("NODE_FAIL", "n4", reason="NodeDown")}
    clock.now = 10
    assert not follower.poll()
    clock.now = 10 + fleet.REPORT_GRACE_S
    assert follower.poll()
    # A report does not make up for Slurm's failure of its task.
    assert [(t["task"], why) for t, why in follower.failures()] == [
        (1, "ended TIMEOUT"), (2, "ended COMPLETED but wrote no report"),
        (3, "ended NODE_FAIL (Slurm's reason: NodeDown) after its report was in place; the report is kept but not "
            "compared")]


def test_tasks_waiting_in_the_queue_together_are_pending_however_long_they_wait(tmp_path, monkeypatch):
    clock = Clock()
    waiting = "JobId=50 ArrayJobId=50 ArrayTaskId=0-2%2 JobState=PENDING Reason=Resources Restarts=0 NodeList=(null)"
    answers = {"text": waiting}
    monkeypatch.setattr(slurm, "job_records", lambda job: slurm.parse_job_records(answers["text"], job))
    monkeypatch.setattr(slurm, "accounted_records", lambda job: {})
    follower = fleet.Follower("50", 3, tmp_path, "results.json", clock=clock)
    for clock.now in (0, 1, 10 * fleet.REPORT_GRACE_S):
        assert not follower.poll()
    assert [t["state"] for t in follower.tasks.values()] == ["PENDING"] * 3
    # One started: the others still wait in the record of the rest.
    answers["text"] = "\n".join([
        "JobId=51 ArrayJobId=50 ArrayTaskId=0 JobState=RUNNING Reason=None Restarts=0 NodeList=n1 BatchHost=n1",
        waiting.replace("ArrayTaskId=0-2%2", "ArrayTaskId=1-2%2")])
    assert not follower.poll()
    assert [(t["state"], t["node"]) for t in follower.tasks.values()] == [("RUNNING", "n1"), ("PENDING", ""),
                                                                        ("PENDING", "")]


def test_a_task_slurm_ran_again_keeps_each_attempt_and_counts_only_the_last_one_s_report(tmp_path, monkeypatch):
    clock = Clock()
    answers = {0: record("RUNNING", "n1", start="2026-12-19T10:00:00")}
    monkeypatch.setattr(slurm, "job_records", lambda job: dict(answers))
    monkeypatch.setattr(slurm, "accounted_records", lambda job: {})
    follower = fleet.Follower("9", 1, tmp_path, "results.json", clock=clock)
    assert not follower.poll()
    # The first attempt wrote its report; Slurm then requeued the task.
    write_report(tmp_path, "0-n1")
    answers[0] = record("RUNNING", "n2", restarts=1, start="2026-12-19T10:05:00")
    assert not follower.poll()
    assert follower.tasks[0]["report"] is None and follower.tasks[0]["earlier"] == [
        {"state": "REQUEUED", "node": "n1", "start": "2026-12-19T10:00:00", "end": None, "reason": "None"}]
    answers[0] = record("FAILED", "n2", restarts=1, start="2026-12-19T10:05:00", end="2026-12-19T10:06:00")
    assert follower.poll()
    assert follower.failures()[0][1] == "ended FAILED; an earlier attempt's report is kept: 0-n1"
    write_report(tmp_path, "0-n2-attempt2")
    answers[0] = record("COMPLETED", "n2", restarts=1)
    assert follower.poll() and follower.tasks[0]["report"] == tmp_path / "nodes" / "0-n2-attempt2"
    assert follower.failures() == []


def test_without_accounting_a_task_gone_from_slurmctld_is_judged_by_its_report(tmp_path, monkeypatch):
    clock = Clock()
    answers = {0: record("RUNNING", "n1")}
    monkeypatch.setattr(slurm, "job_records", lambda job: dict(answers))

    def no_accounting(job):
        raise slurm.SlurmError("sacct: Slurm accounting storage is disabled")

    monkeypatch.setattr(slurm, "accounted_records", no_accounting)
    follower = fleet.Follower("9", 1, tmp_path, "results.json", clock=clock)
    assert not follower.poll()
    answers.clear()
    assert not follower.poll() and follower.tasks[0]["state"] == "GONE"
    clock.now = fleet.REPORT_GRACE_S
    assert follower.poll()
    assert follower.failures()[0][1] == ("left Slurm's queue (RUNNING when last seen) without a report, and sacct "
                                         "has no state for it")
    assert any("accounting storage is disabled" in note for note in follower.notes)


def test_at_the_timeout_what_still_runs_is_cancelled_and_listed(tmp_path, monkeypatch):
    clock, cancelled = Clock(), []
    monkeypatch.setattr(slurm, "job_records", lambda job: {0: record("RUNNING", "n1"), 1: record("COMPLETED", "n2")})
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
    assert "sinfo not found: Slurm's commands must be on PATH" in err and "Traceback" not in err
    assert not out.exists() and sorted(p.name for p in tmp_path.iterdir()) == []


# The real thing: a Slurm of three nodes on this machine.
needs_slurm = pytest.mark.skipif(slurm_cluster.missing() is not None, reason=str(slurm_cluster.missing()))
BUILD = os.environ.get("SUITE_FLEET_BUILD")
needs_build = pytest.mark.skipif(not BUILD, reason="runs the built programs: the fleet ctest names the build")


@needs_slurm
def test_slurm_the_cluster_leaves_no_daemon_and_no_namespace_behind(tmp_path):
    # Before the module's cluster starts: this one is alone on the machine's ports.
    folder = tmp_path / "slurm"
    with slurm_cluster.cluster(folder) as running_cluster:
        # Each node in a PID namespace of its own, and each seen alive.
        namespaces = running_cluster.namespaces()
        assert len(set(namespaces)) == 3 and os.readlink("/proc/self/ns/pid") not in namespaces
        alive = slurm_cluster.left_behind(folder)
        assert sum(bool(re.search(r"^\d+: \S*slurmd -D -N", line)) for line in alive) == 3, alive
        assert any("slurmctld" in line for line in alive) and any("munged" in line for line in alive)
        # A node lost and brought back is one more slurmd to be gone.
        lost = slurm_cluster.NODE_NAMES[0]
        running_cluster.lose(lost)
        running_cluster.bring_back(lost)
    assert slurm_cluster.left_behind(folder) == []


@pytest.fixture(scope="module")
def local_slurm(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slurm")
    with slurm_cluster.cluster(folder) as running:
        yield running
    assert slurm_cluster.left_behind(folder) == []


def fleet_process(cluster, out, *argv):
    """tools/bench fleet in a process of its own, as a user starts it, once
    the tasks of an earlier test are gone from the queue (a task may still
    be ending after its report was in place)."""
    eventually(lambda: not jobs_in_queue(cluster), "an empty squeue before the test", deadline_s=120,
               poll_s=0.1)
    return subprocess.Popen([str(conftest.ROOT / "tools" / "bench"), "fleet", *argv, "--out", str(out)],
                            env=dict(cluster.env, SUITE_BUILD_DIR=BUILD, SUITE_SETUP_DONE="1"),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def jobs_in_queue(cluster):
    """The ids of the jobs and array tasks squeue lists as pending or running."""
    return subprocess.run(["squeue", "-h", "-r", "-o", "%i"], env=cluster.env, capture_output=True,
                          text=True).stdout.split()


def running(cluster):
    return subprocess.run(["squeue", "-h", "-r", "-t", "running", "-o", "%i"], env=cluster.env,
                          capture_output=True, text=True).stdout.split()


# The main job of two programs is a few seconds a task.
QUICK = ("--programs", "unit_sort,batch_sort", "--no-twins", "--rounds", "3")
# Long enough (some 10 s a task) that a task seen running is cancelled, or
# loses its node, before its report is in place, on a loaded machine too.
LONGER = ("--programs", "unit_sort,batch_sort", "--no-twins", "--rounds", "600")


@needs_slurm
@needs_build
def test_slurm_a_task_on_each_node_reports_its_node_s_processors_and_they_are_compared(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "3", "--cpus-per-task", "1", *QUICK)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    document = json.loads((out / "fleet.json").read_text())
    conftest.assert_matches_schema(out / "fleet.json")
    job = document["job_id"]
    assert [(t["task"], t["report"] is not None, t["failed"]) for t in document["tasks"]] == [
        (0, True, False), (1, True, False), (2, True, False)]
    # One task a node: each on a node of its own, seeing that node's processors.
    assert sorted(t["node"] for t in document["tasks"]) == sorted(local_slurm.nodes)
    assert document["placement"]["shared"] == []
    for t in document["tasks"]:
        node = local_slurm.nodes[t["node"]]
        assert t["report"] == f"nodes/{t['task']}-{node.name}" and t["report_node"] == node.name
        results = json.loads((out / t["report"] / "results.json").read_text())
        assert results["machine"]["affinity"] == node.cpus, "the task saw another node's processors"
        assert results["machine"]["usable_processors"] == t["usable_processors"] == len(node.cpus)
        assert results["machine"]["slurm_node"] == node.name
        assert {r["job"] for r in results["runs"]} >= {"unit_sort", "batch_sort"}
        # Slurm's output file is where it said, named by the job and task.
        assert t["output"] == f"slurm/{job}_{t['task']}.out"
        assert (out / t["output"]).read_text().startswith(f"fleet: task {t['task']} of job {job}, attempt 1")
    differing = {d["field"]: d["values"] for d in document["machine_differences"]}
    assert sorted(differing["usable_processors"]) == sorted(len(n.cpus) for n in local_slurm.nodes.values())
    assert document["comparison"] == "compare/compare.md"
    assert "nodes/2-" in (out / "compare" / "compare.md").read_text()
    assert "`usable_processors`" in (out / "fleet.md").read_text()
    script = (out / "job.sh").read_text()
    assert "#SBATCH --exclusive" in script and "#SBATCH --no-requeue" in script and "--job-name=bench-run" in script
    shown = subprocess.run(["scontrol", "show", "job", "--oneliner", job], env=local_slurm.env, capture_output=True,
                           text=True).stdout
    assert f"StdOut={out}/slurm/{job}_0.out" in shown and "JobName=bench-run" in shown and "TimeLimit=00:30:00" in shown
    assert "Slurm job" in stdout and "task 2:" in stdout
    assert not jobs_in_queue(local_slurm)


@needs_slurm
@needs_build
def test_slurm_sweeps_on_three_nodes_set_each_law_at_the_others_worker_counts(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--command", "sweep", "--n", "16", "--strategies", "unit_sort",
                         "--rounds", "3", "--bytes", "256K")
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    document = json.loads((out / "fleet.json").read_text())
    assert len(document["tasks"]) == 3 and document["job_name"] == "bench-sweep"
    workers = set()
    for t in document["tasks"]:
        sweep = json.loads((out / t["report"] / "sweep.json").read_text())
        assert sweep["grid"]["n"] == [16]
        assert sweep["machine"]["usable_processors"] == len(local_slurm.nodes[t["node"]].cpus)
        workers.add(tuple(sweep["grid"]["workers"]))
    assert len(workers) == 2, "the nodes of different sizes swept the same worker counts"
    compared = (out / "compare" / "compare.md").read_text()
    assert "## Scalability law" in compared and "| unit_sort n=16 |" in compared
    if tuple(len(n.cpus) for n in local_slurm.nodes.values()) == slurm_cluster.NODE_SIZES:
        # Nodes of their full sizes (not halved on a small machine): every
        # one fitted its own law (two worker counts beyond one), and each is
        # read at the other's worker count, or says why it is not.
        laws = json.loads((out / "compare" / "compare.json").read_text())["scalability"]
        assert [sorted(c["reports"]) for c in laws] == [["A", "B", "C"]], laws
        row = next(line for line in compared.splitlines() if line.startswith("| unit_sort n=16 |"))
        assert "-" not in [cell.strip() for cell in row.strip("|").split("|")[1:]], row


@needs_slurm
@needs_build
def test_slurm_a_node_lost_while_its_task_runs_fails_that_task_and_the_others_are_compared(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "3", *LONGER)
    try:
        task = eventually(lambda: next((w for w in running(local_slurm) if w.endswith("_1")), None),
                          "task 1 running", deadline_s=300, poll_s=0.1)
        node = subprocess.run(["squeue", "-h", "-j", task, "-o", "%N"], env=local_slurm.env, capture_output=True,
                              text=True).stdout.strip()
        # Running in Slurm's eyes may come before the task's first line: the
        # node is lost once the task has written it, so that it is kept.
        output = out / "slurm" / f"{task}.out"
        eventually(lambda: output.is_file() and output.read_text(errors="replace").startswith("fleet: task 1"),
                   "task 1's first line", deadline_s=300, poll_s=0.1)
        local_slurm.lose(node)
        stdout, stderr = proc.communicate(timeout=900)
    finally:
        for name, state in local_slurm.node_states().items():
            if state.startswith("down"):
                local_slurm.bring_back(name)
    assert proc.returncode == 1, (task, stdout, stderr)
    assert "1 of 3 tasks failed" in stderr and f"task 1 ({node}): ended NODE_FAIL" in stderr, stderr
    document = json.loads((out / "fleet.json").read_text())
    conftest.assert_matches_schema(out / "fleet.json")
    lost = document["tasks"][1]
    assert (lost["state"], lost["failed"], lost["report"], lost["restarts"]) == ("NODE_FAIL", True, None, 0)
    assert lost["attempts"][0]["output_tail"][0].startswith("fleet: task 1 of job")
    assert [t["failed"] for t in document["tasks"]] == [False, True, False]
    assert document["comparison"] == "compare/compare.md"
    compared = (out / "compare" / "compare.md").read_text()
    assert "nodes/0-" in compared and "nodes/2-" in compared and "nodes/1-" not in compared
    assert "NODE_FAIL" in (out / "fleet.md").read_text()


@needs_slurm
@needs_build
def test_slurm_two_tasks_made_to_share_a_node_are_marked_as_sharing_it(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    # One task a node is refused where the partition has one node...
    proc = fleet_process(local_slurm, out, "--partition", slurm_cluster.SINGLE_PARTITION, "--nodes", "2", *QUICK)
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 2 and "one a node, but partition single has 1 node" in stderr and not out.exists()
    # ...and marked when the tasks may share it.
    proc = fleet_process(local_slurm, out, "--partition", slurm_cluster.SINGLE_PARTITION, "--nodes", "2",
                         "--cpus-per-task", "1", "--share-nodes", *QUICK)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    assert "some tasks share a node" in stderr
    document = json.loads((out / "fleet.json").read_text())
    conftest.assert_matches_schema(out / "fleet.json")
    node = local_slurm.cluster_single_node
    assert document["placement"]["shared"] == [{"node": node, "tasks": [0, 1], "at_once": [[0, 1]]}]
    assert f"tasks 0 and 1 ran on one node, {node}, at the same time" in stdout
    assert "not a difference between machines" in (out / "fleet.md").read_text()
    assert document["comparison"] == "compare/compare.md"
    # The comparison itself says so, for whoever opens it alone.
    assert f"> Tasks 0 and 1 ran on one node, {node}, at the same time" in (out / "compare" / "compare.md").read_text()


@needs_slurm
@needs_build
def test_slurm_a_partition_without_a_node_count_gets_a_task_per_node(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--partition", slurm_cluster.SINGLE_PARTITION, "--quiet", *QUICK)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 0, stderr
    node = local_slurm.cluster_single_node
    assert stdout.splitlines() == [f"task 0 ({node}): COMPLETED, report nodes/0-{node}",
                                   f"report: {out / 'fleet.json'}"]
    document = json.loads((out / "fleet.json").read_text())
    assert [t["report"] for t in document["tasks"]] == [f"nodes/0-{node}"] and document["comparison"] is None
    assert "#SBATCH --partition=single" in (out / "job.sh").read_text()


@needs_slurm
@needs_build
def test_slurm_a_cancelled_task_is_listed_with_its_state_and_the_other_s_report_still_counts(local_slurm, tmp_path):
    out = tmp_path / "fleet"
    proc = fleet_process(local_slurm, out, "--nodes", "2", "--cpus-per-task", "2", *LONGER)
    # Cancelled while it runs: a pending task cancelled leaves no trace in
    # squeue, and this Slurm keeps no accounting for sacct.
    task = eventually(lambda: next((w for w in running(local_slurm) if w.endswith("_1")), None),
                      "task 1 running", deadline_s=300, poll_s=0.1)
    subprocess.run(["scancel", task], env=local_slurm.env, check=True)
    stdout, stderr = proc.communicate(timeout=900)
    assert proc.returncode == 1, (task, stdout, stderr)
    assert "1 of 2 tasks failed" in stderr and "task 1" in stderr and "ended CANCELLED" in stderr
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


def readme_fleet_examples():
    """The fleet commands in the README's sh blocks."""
    text = (conftest.ROOT / "README.md").read_text()
    return [line.split("#", 1)[0].strip() for block in re.findall(r"```sh\n(.*?)```", text, re.S)
            for line in block.splitlines() if line.strip().startswith("tools/bench fleet")]


@needs_slurm
@needs_build
def test_slurm_the_readme_s_fleet_examples_run_as_written(local_slurm, tmp_path):
    # In a copy of the sources, so that the default report/fleet/ is the copy's.
    copy = tmp_path / "checkout"
    listed = subprocess.run(["git", "-C", str(conftest.ROOT), "ls-files", "-z"], capture_output=True, text=True,
                            check=True).stdout
    for name in filter(None, listed.split("\0")):
        if (conftest.ROOT / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(conftest.ROOT / name, copy / name)
    examples = readme_fleet_examples()
    assert examples, "the README shows no fleet example"
    for example in examples:
        eventually(lambda: not jobs_in_queue(local_slurm), "an empty squeue before the example", deadline_s=120,
                   poll_s=0.1)
        done = subprocess.run(["bash", "-c", example], cwd=copy, capture_output=True, text=True, timeout=900,
                              env=dict(local_slurm.env, SUITE_BUILD_DIR=BUILD, SUITE_SETUP_DONE="1"))
        assert done.returncode == 0, f"{example}: status {done.returncode}\n{done.stderr[-3000:]}"
        document = json.loads((copy / "report" / "fleet" / "fleet.json").read_text())
        assert document["failures"] == [] and document["placement"]["shared"] == [], example
