"""The machine description's readings and warnings."""

import json
import os
import subprocess
import sys

import pytest

from conftest import ROOT
from bench.render.formats import format_machine_value
from bench.runner import machine


def test_loadavg_leaves_out_the_reader():
    assert machine.parse_loadavg("0.50 0.40 0.30 3/456 789\n") == {
        "runnable": 2, "loadavg_1m": 0.5, "loadavg_5m": 0.4, "loadavg_15m": 0.3}
    assert machine.parse_loadavg("garbage") is None


def test_description_has_every_compared_field(tmp_path):
    described = machine.describe_machine(tmp_path)
    assert set(machine.COMPARED_FIELDS) <= set(described)
    assert described["online_cores"] >= 1 and described["affinity"]


def test_warnings_name_load_governor_and_a_dirty_tree():
    quiet = {"online_cores": 16, "load_at_start": {"runnable": 2}, "governor": "performance", "git_dirty": False}
    assert machine.machine_warnings(quiet) == []
    loud = {"online_cores": 16, "load_at_start": {"runnable": 9}, "governor": "powersave", "git_dirty": True}
    warnings = machine.machine_warnings(loud)
    assert len(warnings) == 3
    assert "9 threads were runnable" in warnings[0] and "powersave" in warnings[1] and "uncommitted" in warnings[2]
    assert machine.machine_warnings({"online_cores": 4, "load_at_start": {"runnable": None}, "governor": None}) == []


@pytest.mark.parametrize("mask, cpu_max, usable", [
    ({0, 1, 2, 3}, "max 100000", 4), ({0, 1, 2, 3}, "150000 100000", 2), ({0, 1}, "800000 100000", 2),
    ({0, 1, 2, 3}, None, 4), ({0, 1, 2, 3}, "garbage", 4), ({5}, "1000 100000", 1),
])
def test_usable_processors_are_the_mask_within_the_quota(monkeypatch, mask, cpu_max, usable):
    monkeypatch.setattr(machine.os, "sched_getaffinity", lambda pid: mask)
    monkeypatch.setattr(machine, "_cgroup_cpu_max", lambda: cpu_max)
    assert machine.processor_count() == usable


def test_a_run_on_fewer_processors_than_online_says_what_window_sort_counts():
    pinned = {"online_cores": 15, "usable_processors": 4, "load_at_start": {"runnable": 0}}
    [warning] = machine.machine_warnings(pinned)
    assert "may use 4 of the 15 processors online" in warning and "window_sort sizes its pool" in warning
    # What a report read back holds where a count belongs is never trusted.
    assert machine.machine_warnings({"online_cores": "16", "usable_processors": [], "load_at_start": "x"}) == []


def test_openmp_settings_are_held_from_the_runner_given_to_the_programs_and_warned_of():
    # libgomp binds the thread that loads it by OMP_PROC_BIND; matplotlib
    # loads it, and the runner's programs would inherit that one processor.
    script = ("from bench.runner import machine; machine.hold_openmp_bindings(); import os, json, matplotlib.pyplot; "
              "print(json.dumps([len(os.sched_getaffinity(0)), 'OMP_PROC_BIND' in os.environ, "
              "machine.program_env()['OMP_PROC_BIND'], machine.openmp_env()]))")
    env = dict(os.environ, OMP_PROC_BIND="true", OMP_PLACES="cores", GOMP_SPINCOUNT="0", PYTHONPATH=str(ROOT))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert json.loads(done.stdout) == [len(os.sched_getaffinity(0)), False, "true",
                                       {"GOMP_SPINCOUNT": "0", "OMP_PLACES": "cores", "OMP_PROC_BIND": "true"}]
    [warning] = machine.machine_warnings({"omp_env": {"OMP_PROC_BIND": "true"}})
    assert warning == "OpenMP settings in the environment reach the library twins, not the schedulers: OMP_PROC_BIND=true"


@pytest.mark.parametrize("key, value, shown", [
    ("governor", None, "not readable"), ("sanitizer", None, "none"), ("omp_env", {}, "none set"),
    ("omp_env", {"OMP_WAIT_POLICY": "passive"}, "OMP_WAIT_POLICY=passive"), ("git_dirty", False, "no"),
    ("git_dirty", True, "yes"), ("smt", "notsupported", "not supported"),
    ("affinity", [0, 1, 2, 3, 8, 10, 11], "0-3,8,10-11"),
    ("load_at_start", {"runnable": 0, "loadavg_1m": 2.1, "loadavg_5m": 0.5, "loadavg_15m": 0.2},
     "0 runnable; load 2.1 / 0.5 / 0.2"),
    ("online_cores", 15, "15"),
])
def test_machine_values_read_as_words_not_python(key, value, shown):
    assert format_machine_value(key, value) == shown


@pytest.mark.parametrize("policy, nice, warned", [
    ("SCHED_OTHER", 0, False), ("SCHED_OTHER", 19, True), ("SCHED_IDLE", 0, True), ("SCHED_BATCH", 5, True),
    (None, None, False),
])
def test_a_runner_not_on_the_default_scheduling_is_recorded_and_warned_of(policy, nice, warned):
    found = [w for w in machine.machine_warnings({"sched_policy": policy, "nice": nice}) if "the runner runs" in w]
    assert bool(found) is warned
    if warned:
        assert found == [f"the runner runs under {policy}, nice {nice}, which every program it starts inherits: "
                         "times are not those of a default process"]


def test_the_record_holds_the_runner_s_own_scheduling():
    done = subprocess.run(["chrt", "--idle", "0", "nice", "-n", "7", sys.executable, "-c",
                           "from bench.runner import machine; print(machine.scheduling())"],
                          env=dict(os.environ, PYTHONPATH=str(ROOT)), capture_output=True, text=True, timeout=60)
    # nice adds to the niceness the test runs at.
    assert done.stdout == f"('SCHED_IDLE', {min(19, os.getpriority(os.PRIO_PROCESS, 0) + 7)})\n", done.stderr
    described = machine.describe_machine(ROOT)
    assert (described["sched_policy"], described["nice"]) == machine.scheduling()
