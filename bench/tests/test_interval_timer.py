"""The preloaded interval timer against a program that sleeps a known time,
shaped like window_sort (a probe burst first, a monitor around the workers),
and against the real programs: it times exactly the workers."""

import json
import os
import shutil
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
    assert record["main_wait_ns"] >= 0


def test_timer_records_the_main_threads_wait_for_a_processor(tmp_path):
    # Spinners on the sleeper's one processor keep its main thread waiting.
    cpu = str(min(os.sched_getaffinity(0)))
    spinners = [subprocess.Popen(["taskset", "-c", cpu, "sh", "-c", "while :; do :; done"]) for _ in range(3)]
    try:
        _, record = timed(["taskset", "-c", cpu, str(BIN / "interval_sleeper"), "2", "20", "0", "0"], tmp_path)
    finally:
        for spinner in spinners:
            spinner.kill()
            spinner.wait()
    assert record["main_wait_ns"] > 0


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


def counted(command, tmp_path, timed_too=True):
    """The run's counters file and the record's counters made of it."""
    from bench.runner import thread_counters

    record = tmp_path / "counters.json"
    env = dict(os.environ, LD_PRELOAD=preload_path(TIMER), SUITE_COUNTERS_FILE=str(record))
    if timed_too:
        env["SUITE_INTERVAL_FILE"] = str(tmp_path / "interval.json")
    done = subprocess.run(command, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    document = thread_counters.read_counters(record)
    assert document is not None
    return done, document


def test_every_thread_is_counted_however_it_ends(tmp_path):
    done, document = counted([str(BIN / "thread_endings"), "30"], tmp_path, timed_too=False)
    *tid_lines, early = done.stdout.splitlines()
    tids = [int(line) for line in tid_lines]
    by_tid = {t["tid"]: t for t in document["threads"]}
    spinner, sleeper, exiter, cancelled, left = (by_tid[tid] for tid in tids)
    assert [t["ending"] for t in (spinner, sleeper, exiter, cancelled, left)] == \
        ["returned", "returned", "exited", "exited", "running at exit"]
    assert all(t["at_end"] is not None for t in by_tid.values())
    # A thread cancelled as it is created still runs its routine up to its
    # first cancellation point: what the counters add to its start is none.
    assert early == "early ran: 1"
    assert len(by_tid) == 6 and sorted(t["ending"] for t in by_tid.values()).count("exited") == 3

    def blocked(t):
        return t["ended_ns"] - t["created_ns"] - t["at_end"]["on_cpu_ns"] - t["at_end"]["waiting_ns"]
    assert spinner["at_end"]["on_cpu_ns"] > sleeper["at_end"]["on_cpu_ns"]
    assert blocked(sleeper) > blocked(spinner)


@pytest.mark.parametrize("asked", [False, True])
def test_migrations_are_counted_only_when_asked_for(tmp_path, monkeypatch, asked):
    if asked:
        monkeypatch.setenv("SUITE_COUNTERS_MIGRATIONS", "1")
    else:
        monkeypatch.delenv("SUITE_COUNTERS_MIGRATIONS", raising=False)
    _, document = counted([str(BIN / "thread_endings"), "10"], tmp_path, timed_too=False)
    if not asked:
        assert document["migrations"] is None and document["migrations_not_recorded"].startswith("not asked for")
    elif document["migrations"] is None:
        # A machine that forbids the perf counter says so.
        assert document["migrations_not_recorded"].startswith("perf_event_open")
    else:
        assert document["migrations"] >= 0


PYTHON_FDS = ("import os, threading\n"
              "def fds():\n"
              "    found = {}\n"
              "    for f in os.listdir('/proc/self/fd'):\n"
              "        try: found[int(f)] = os.readlink(f'/proc/self/fd/{f}')\n"
              "        except FileNotFoundError: pass  # the listing's own\n"
              "    return found\n"
              "def own_schedstat():\n"
              "    mine = f'/task/{threading.get_native_id()}/schedstat'\n"
              "    return [fd for fd, target in fds().items() if target.endswith(mine)]\n")


def test_threads_hold_their_files_open_only_up_to_a_share_of_the_descriptor_limit(tmp_path):
    # Two batches of 24 threads alive at once under a limit of 64
    # descriptors: 8 hold their schedstat open from their start, in the
    # numbers just below the limit; the rest read it as they end.
    program = PYTHON_FDS + (
        "import time\n"
        "def alone():\n"
        "    # A joined thread may still be ending (its held file closes then).\n"
        "    deadline = time.monotonic() + 60\n"
        "    while len(os.listdir('/proc/self/task')) > 1 and time.monotonic() < deadline: time.sleep(0.001)\n"
        "before = set(fds())\n"
        "for batch in range(2):\n"
        "    all_started, go_on = threading.Barrier(25), threading.Event()\n"
        "    def work():\n"
        "        all_started.wait(); go_on.wait(); sum(range(20000))\n"
        "    threads = [threading.Thread(target=work) for _ in range(24)]\n"
        "    [t.start() for t in threads]\n"
        "    all_started.wait(); print(sorted(set(fds()) - before)); go_on.set()\n"
        "    [t.join() for t in threads]; alone()\n"
        "print(sorted(set(fds()) - before))\n")
    if not shutil.which("prlimit"):
        pytest.skip("prlimit is not installed")
    done, document = counted(["prlimit", "--nofile=64:64", "/usr/bin/python3", "-c", program], tmp_path,
                             timed_too=False)
    first, second, after = done.stdout.splitlines()
    assert first == second == str(list(range(56, 64))) and after == "[]"
    workers = [t for t in document["threads"] if t["ending"] == "returned"]
    assert len(workers) == 48
    assert all(t["at_end"] is not None and t["at_end"]["on_cpu_ns"] > 0 for t in workers)


def test_a_descriptor_the_program_took_over_is_left_to_it(tmp_path):
    # The thread closes its held schedstat and puts /dev/zero in its number:
    # its end reads its counters by path and leaves that file open.
    program = PYTHON_FDS + (
        "taken = []\n"
        "def work():\n"
        "    [fd] = own_schedstat()\n"
        "    os.close(fd); zero = os.open('/dev/zero', os.O_RDONLY); os.dup2(zero, fd); os.close(zero)\n"
        "    taken.append(fd)\n"
        "t = threading.Thread(target=work); t.start(); t.join()\n"
        "print(os.readlink(f'/proc/self/fd/{taken[0]}'))\n")
    done, document = counted(["/usr/bin/python3", "-c", program], tmp_path, timed_too=False)
    assert done.stdout.strip() == "/dev/zero"
    [worker] = [t for t in document["threads"] if t["ending"] == "returned"]
    assert worker["at_end"] is not None and worker["at_end"]["on_cpu_ns"] > 0


def test_a_child_forked_in_a_counted_thread_holds_none_of_the_parents_files(tmp_path):
    program = PYTHON_FDS + (
        "status = []\n"
        "def work():\n"
        "    assert len(own_schedstat()) == 1\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os._exit(sum(target.endswith('/schedstat') for target in fds().values()))\n"
        "    status.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
        "t = threading.Thread(target=work); t.start(); t.join()\n"
        "print(status[0])\n")
    done, _ = counted(["/usr/bin/python3", "-c", program], tmp_path, timed_too=False)
    assert done.stdout.strip() == "0"


def test_without_the_counters_file_no_thread_is_wrapped(tmp_path):
    # A thread's start routine is the program's own: its symbol, not the counter's.
    probe = ("import ctypes, threading\n"
             "libc = ctypes.CDLL(None)\n"
             "t = threading.Thread(target=lambda: None); t.start(); t.join()\n")
    env = dict(os.environ, LD_PRELOAD=preload_path(TIMER))
    env.pop("SUITE_COUNTERS_FILE", None)
    done = subprocess.run(["/usr/bin/python3", "-c", probe], env=env, cwd=tmp_path, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command, workers, ending", [
    (["unit_sort"], 4, "returned"),
    (["batch_sort"], 4, "returned"),
    # The library twins' pool threads outlive their loop: read where it ends, beside the main thread.
    (["omp_sort", "--threads", "4", "--interval-file", "interval.json"], 4, "loop ended"),
    # oneTBB starts its workers as the loop runs, not before it: on a loaded
    # machine the small job's few milliseconds can end before the last one
    # has joined, so it gets the large job.
    (["tbb_sort", "--job", "large", "--threads", "3", "--interval-file", "interval.json"], 3, "loop ended"),
])
def test_the_workers_of_programs_and_twins_are_counted_within_the_timed_interval(tmp_path, command, workers, ending):
    from bench.runner import thread_counters

    if not (BIN / command[0]).exists():
        pytest.skip(f"{command[0]} is not built")
    _, document = counted([str(BIN / command[0]), *command[1:]], tmp_path, timed_too=command[0] in ("unit_sort",
                                                                                                     "batch_sort"))
    counters = thread_counters.run_counters(document, {}, workers)
    # The twins read their counters just outside their own interval, the programs' workers inside the timer's.
    interval = document.get("mark") or json.loads((tmp_path / "interval.json").read_text())
    span_us = (interval["end_ns"] - interval["start_ns"]) / 1000
    assert counters["threads"] == workers and counters["not_recorded"].get("workers") is None
    assert {w["ending"] for w in counters["per_worker"]} == {ending}
    for w in counters["per_worker"]:
        life = w["on_cpu_us"] + w["waiting_us"] + w["blocked_us"]
        assert w["on_cpu_us"] > 0 and life <= span_us + 1
