"""The co-runner of tools/bench interfere as built, and one short real run of
the command: the co-runner counts, stops with its group, and dies with the
process that started it."""

import json
import signal
import subprocess
import sys

from bench import cli
from bench.interfere.blocks import rate
from bench.interfere.corunners import CoRunners
from bench.tests.conftest import eventually, gone
from conftest import BIN, SANITIZER


def test_co_runner_counts_units_and_stops_with_its_group(tmp_path):
    counters = tmp_path / "counters"
    with CoRunners(BIN / "spin_counter", 3, counters) as corunners:
        first = corunners.sample()
        eventually(lambda: corunners.sample()[1] > first[1], "the co-runner's count never grew")
        later = corunners.sample()
        assert later[0] > first[0] and rate(first, later) > 0
        pid = corunners.proc.pid
    assert gone(pid)
    assert not counters.exists()


def test_co_runner_dies_with_the_process_that_started_it(tmp_path):
    starter = subprocess.Popen(
        [sys.executable, "-c", "import subprocess, sys, time\n"
         f"p = subprocess.Popen([{str(BIN / 'spin_counter')!r}, '2', {str(tmp_path / 'c')!r}],"
         " stdout=subprocess.PIPE)\n"
         "assert p.stdout.readline() == b'ready\\n'\n"
         "print(p.pid, flush=True)\n"
         "time.sleep(3600)\n"],
        stdout=subprocess.PIPE, text=True)
    try:
        pid = int(starter.stdout.readline())
        assert not gone(pid)
    finally:
        starter.send_signal(signal.SIGKILL)
        starter.wait()
    eventually(lambda: gone(pid), "the co-runner outlived the process that started it")


def test_co_runner_refuses_wrong_arguments(tmp_path):
    for argv in ([], ["0", str(tmp_path / "c")], ["x", str(tmp_path / "c")], ["2"]):
        done = subprocess.run([str(BIN / "spin_counter"), *argv], capture_output=True, text=True, timeout=30)
        assert done.returncode == 2
        assert done.stderr.startswith("Usage: spin_counter THREADS COUNTER_FILE")


def test_short_real_run_checks_every_run_and_reports_both_sides(tmp_path):
    # Sanitized builds cannot run window_sort under the probe's address-space bound.
    programs = "unit_sort" if SANITIZER else "unit_sort,window_sort"
    out = tmp_path / "out"
    assert cli.main(["interfere", "--build-dir", str(BIN.parent), "--no-build", "--jobs", programs, "--load", "1", "--rounds", "1",
                     "--out", str(out)]) == 0
    document = json.loads((out / "interfere.json").read_text())
    expected = [f"interfere/{k}/{p}" for k in ("k0", "k1") for p in programs.split(",")]
    assert [(s["id"], s["unit"]) for s in document["samples"]] == [(i, "us") for i in expected]
    loaded = document["scenarios"][1]["programs"]
    # A fixed-size run can end within one read of the runner and leave no
    # co-runner reading; a reading it has is a real share.
    assert all(0 < entry["kept"]["median"] for entry in loaded.values() if entry.get("kept"))
    if not SANITIZER:
        assert 0 < loaded["window_sort"]["kept"]["median"]
        assert loaded["window_sort"]["window"]["final_window"] >= 1
        assert (out / "window_under_load.png").stat().st_size > 0
