"""Allocations that fail while the workers start, or while window_sort sizes
its statistics: a clean status 1 with one line on standard error, written
after every started worker has ended.

Positions are counted from a thread start, by size and in the main thread
alone: a boost::thread object is 16 bytes, the thread group's list entry for it
24 (allocated after the thread runs). window_sort's statistics are aimed at
with five workers, 40 bytes each: a size that nothing else of the main thread
allocates while the probe's threads are joined, as 16 bytes would be."""

import os
import re

import pytest

from bench import catalogue
from conftest import ALLOCATION_SHIM, PROBE_LIMIT, PROBE_STDERR, failing_allocations, failing_thread_starts

FIXED = catalogue.fixed_size_schedulers()
THREAD_OBJECT, LIST_ENTRY = 16, 24

# The probe is stopped at 2P threads, so window_sort runs two workers; its
# thread starts are then the monitor (2P + 1) and the workers (2P + 2, 2P + 3).
PROBE_END = 2 * os.cpu_count()
# For the statistics the probe stops at 5P threads: five workers.
STATISTICS_PROBE_END = 5 * os.cpu_count()
STATISTICS_VECTOR = 5 * 8
STATISTICS_FAILURE = "Failed to prepare the scheduler state: out of memory"

# (where, program, size, counted from thread start, at, from, where window_sort's
# probe is stopped, failure line). Every failure but the statistics' comes
# after some worker started, and those workers then do the whole job.
CASES = [
    *[(f"list entry of worker {w}", p, LIST_ENTRY, w, [0], None, None,
       f"Failed to start worker thread {w} of 4: out of memory") for p in FIXED for w in range(4)],
    *[(f"thread object of worker {w}", p, THREAD_OBJECT, w - 1, [0], None, None,
       f"Failed to start worker thread {w} of 4: out of memory") for p in FIXED for w in (1, 3)],
    ("every list entry from worker 2 on", "unit_sort", LIST_ENTRY, 2, None, 0, None,
     "Failed to start worker thread 2 of 4: out of memory"),
    ("first statistics vector", "window_sort", STATISTICS_VECTOR, STATISTICS_PROBE_END, [0], None,
     STATISTICS_PROBE_END, STATISTICS_FAILURE),
    ("second statistics vector", "window_sort", STATISTICS_VECTOR, STATISTICS_PROBE_END, [1], None,
     STATISTICS_PROBE_END, STATISTICS_FAILURE),
    ("list entry of worker 0", "window_sort", LIST_ENTRY, PROBE_END + 2, [0], None, PROBE_END,
     "Failed to start worker thread 0 of 2: out of memory"),
    ("list entry of worker 1", "window_sort", LIST_ENTRY, PROBE_END + 3, [0], None, PROBE_END,
     "Failed to start worker thread 1 of 2: out of memory"),
    ("thread object of worker 1", "window_sort", THREAD_OBJECT, PROBE_END + 2, [0], None, PROBE_END,
     "Failed to start worker thread 1 of 2: out of memory"),
    ("every list entry from worker 0 on", "window_sort", LIST_ENTRY, PROBE_END + 2, None, 0, PROBE_END,
     "Failed to start worker thread 0 of 2: out of memory"),
]

# The line each slice (window_sort: each chunk) gets, and how many there are:
# every worker that started runs to its end, so the whole job is done.
LINE_OF_DONE = {
    "slice_pairs": (r"Thread \d+ FINISH slice (\d+)$", catalogue.SMALL_SLICES),
    "one_per_slice": (r"Thread \d+ ADAPTIVE slice (\d+) chunk=\d+$", catalogue.SMALL_SLICES),
    "chunk_lines": (r"Thread \d+ gets slice chunk \[(\d+), \d+\]",
                    catalogue.LARGE_SLICES // catalogue.LARGE_CHUNK_SLICES),
}
DONE_LINES = {row.key: LINE_OF_DONE[row.lines] for row in catalogue.schedulers()}


def environment(size, after, at, from_index, probe_end):
    env = failing_allocations(size, after, at=at, from_index=from_index)
    if probe_end is not None:
        stop_probe = failing_thread_starts(at=[probe_end])
        env["LD_PRELOAD"] += ":" + stop_probe.pop("LD_PRELOAD")
        env.update(stop_probe)
    return env


@pytest.mark.parametrize("where, program, size, after, at, from_index, probe_end, failure", CASES,
                         ids=[f"{c[1]}: {c[0]}" for c in CASES])
def test_failed_allocation_ends_the_run_cleanly(run_program, where, program, size, after, at, from_index, probe_end,
                                                failure):
    env = environment(size, after, at, from_index, probe_end)
    prefix = PROBE_LIMIT if program == "window_sort" else ()
    expected_stderr = (PROBE_STDERR if program == "window_sort" else "") + failure + "\n"

    run = run_program(program, prefix=prefix, env=env, timeout=300)
    assert run.status == 1, run.stderr
    assert run.stderr == expected_stderr
    assert "Sorted tensor" not in run.stdout and "Total execution time" not in run.stdout
    if failure != STATISTICS_FAILURE:
        pattern, count = DONE_LINES[program]
        done = [m.group(1) for m in re.finditer(pattern, run.stdout, re.MULTILINE)]
        assert len(done) == len(set(done)) == count

    # Both streams in one pipe: nothing of any worker follows the failure line.
    merged = run_program(program, prefix=prefix, env=env, timeout=300, merge_stderr=True)
    assert merged.status == 1
    assert merged.stdout.endswith("\n" + failure + "\n")
    assert merged.stdout.count(failure) == 1


# The monitor's sampler refused memory from its start on, under the measures
# that list window_sort's threads: the list's first room, 64 thread ids of 4
# bytes, is the only allocation of its size after the probe. Every sample then
# fails and keeps the reading, 0 as none was ever taken, and the run goes on
# to its end.
SAMPLER_LIST_ROOM = 64 * 4


@pytest.mark.parametrize("measure", ["competing", "beyond_own_waiters", "own_run_time"])
def test_sampler_without_memory_keeps_its_reading_and_the_run_ends_whole(run_program, measure):
    env = {"LD_PRELOAD": ALLOCATION_SHIM, "FAIL_ALLOC_SIZE": str(SAMPLER_LIST_ROOM),
           "FAIL_ALLOC_AFTER_THREAD_START": str(PROBE_END), "FAIL_ALLOC_FROM": "0", "CPUMON_MEASURE": measure}
    stop_probe = failing_thread_starts(at=[PROBE_END])
    env["LD_PRELOAD"] += ":" + stop_probe.pop("LD_PRELOAD")
    env.update(stop_probe)

    run = run_program("window_sort", prefix=PROBE_LIMIT, env=env, timeout=300)
    assert run.status == 0, run.stderr
    assert run.stderr == PROBE_STDERR
    pattern, count = DONE_LINES["window_sort"]
    done = [m.group(1) for m in re.finditer(pattern, run.stdout, re.MULTILINE)]
    assert len(done) == len(set(done)) == count
    assert set(re.findall(r"ewma_raw=(\S+)", run.stdout)) == {"0"}
    assert "final_ewma_utilization_raw = 0\n" in run.stdout
    assert "Total execution time" in run.stdout


# The first allocations of a program, its standard-output watch's once
# among them: each one refused ends the run whole or with one line and
# status 1, never an abort. (window_sort's first ones are Boost's exception
# objects, made before main, where nothing of the program can answer.)
@pytest.mark.parametrize("program", [*FIXED, "row_demo"])
@pytest.mark.parametrize("at", range(4))
def test_the_first_allocations_refused_end_with_one_line_or_not_at_all(run_program, program, at):
    run = run_program(program, env={"LD_PRELOAD": ALLOCATION_SHIM, "FAIL_ALLOC_MAIN_THREAD": "1",
                                    "FAIL_ALLOC_AT": str(at)})
    if run.status == 0:
        assert run.stderr == ""
    else:
        assert run.status == 1 and run.stderr.count("\n") == 1 and run.stderr.startswith("Failed to"), run.stderr
