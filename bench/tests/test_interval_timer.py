"""The preloaded interval timer against a program that sleeps a known time,
shaped like window_sort (a probe burst first, a monitor around the workers),
and against the real programs: it times exactly the workers."""

import json
import os
import subprocess
from pathlib import Path

import pytest

from bench.runner import checks
from bench.runner.preload import preload_path

BIN = Path(os.environ.get("SUITE_BIN", Path(__file__).resolve().parent.parent / "build" / "bin"))
TIMER = BIN / "libinterval_timer.so"

# A sanitized build's timer needs its runtime loaded first; the runner uses
# the normal build's.
pytestmark = [
    pytest.mark.skipif(bool(os.environ.get("SUITE_SANITIZER")), reason="the runner preloads the normal build only"),
    pytest.mark.skipif(not TIMER.exists(), reason="the interval timer is not built"),
]


def timed(command, tmp_path):
    record = tmp_path / "interval.json"
    env = dict(os.environ, LD_PRELOAD=preload_path(TIMER), SUITE_INTERVAL_FILE=str(record))
    done = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done, json.loads(record.read_text())


@pytest.mark.parametrize("workers, sleep_ms, probe, monitor", [
    (4, 30, 0, 0),
    (4, 30, 8, 1),
    (1, 20, 3, 1),
    (16, 10, 0, 1),
])
def test_timer_holds_exactly_the_workers_sleep(tmp_path, workers, sleep_ms, probe, monitor):
    done, record = timed([str(BIN / "interval_sleeper"), str(workers), str(sleep_ms), str(probe), str(monitor)],
                         tmp_path)
    own_start, own_end, first_sleep_began, last_sleep_ended = (int(v) for v in done.stdout.split())
    assert record["threads"] == workers
    assert record["creates"] == probe + monitor + workers and record["joins"] == record["creates"]
    # Inside the program's own interval, and around every worker's sleep.
    assert own_start <= record["start_ns"] <= first_sleep_began
    assert first_sleep_began < last_sleep_ended <= record["end_ns"] <= own_end


def test_a_thread_left_running_gives_no_interval(tmp_path):
    # The sleeper's workers are all joined; python's own threads are not.
    _, record = timed(["/usr/bin/python3", "-c",
                       "import threading, time; threading.Thread(target=time.sleep, args=(0.01,), daemon=True).start()"],
                      tmp_path)
    assert record["error"] == "a thread of the last burst was never joined"


@pytest.mark.parametrize("program, prefix", [
    ("unit_sort", []),
    ("pace_sort", []),
    ("window_sort", ["prlimit", f"--as={4 << 30}"]),
])
def test_real_programs_printed_milliseconds_agree_with_the_timer(tmp_path, program, prefix):
    done, record = timed([*prefix, str(BIN / program)], tmp_path)
    if program == "window_sort":
        figures = checks.parse_window_sort(done.stdout, done.stderr)
    else:
        figures = checks.parse_fixed_program(program, done.stdout)
    timed_us = checks.fine_interval_us(record, figures["total_ms"], figures["workers"])
    assert timed_us > 0
