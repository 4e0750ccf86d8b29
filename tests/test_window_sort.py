"""window_sort as a whole program, its probe always bounded by an address-space limit."""

import os

import pytest

from bench.runner import checks
from conftest import PROBE_LIMIT, PROBE_STDERR, SANITIZER, failing_thread_starts


def test_bounded_run_prints_its_start_up_chunks_and_report(run_program):
    run = run_program("window_sort", prefix=PROBE_LIMIT)
    assert run.status == 0
    assert run.stderr == PROBE_STDERR
    # The parser checks the start-up lines, the worker count, every chunk in
    # order within its window, and the report's counts against the lines.
    result = checks.parse_window_sort(run.stdout, run.stderr)
    assert result["probe_count"] > 0
    assert sum(result["slices_per_worker"]) == 500_000
    assert len(result["chunks"]) == 5000
    readings = {c["ewma_raw"] for c in result["chunks"]}
    assert len(readings) > 1, "the utilization reading never changed during the run"


@pytest.mark.skipif(SANITIZER != "", reason="sanitizers need more address space than the limit leaves")
def test_tensor_that_does_not_fit_the_address_space(run_program):
    run = run_program("window_sort", prefix=["prlimit", f"--as={32 << 20}"])
    assert run.status == 1
    assert run.stderr == PROBE_STDERR + "Failed to allocate tensor of 50000000 bytes (0.0465661 GiB)\n"
    assert run.stdout.startswith("Max threads=")
    assert "Processors: " not in run.stdout


def test_probe_whose_first_thread_fails_runs_one_worker(run_program):
    run = run_program("window_sort", prefix=PROBE_LIMIT, env=failing_thread_starts(at=[0]))
    assert run.status == 0
    result = checks.parse_window_sort(run.stdout, run.stderr)
    assert (result["probe_count"], result["workers"]) == (0, 1)
    assert result["slices_per_worker"] == [500_000]


def test_monitor_that_cannot_start(run_program):
    # Every thread start fails: the probe counts 0, then the monitor cannot start.
    run = run_program("window_sort", prefix=PROBE_LIMIT, env=failing_thread_starts(from_call=0), timeout=60)
    assert run.status == 1
    assert run.stderr == PROBE_STDERR + "Failed to start the utilization monitor: Resource temporarily unavailable\n"
    assert "Worker threads: " not in run.stdout


def test_worker_that_cannot_start_after_others_did(run_program):
    # The probe stops at 2P threads, so two workers; the monitor is the next
    # start, then worker 0; worker 1 fails.
    processors = os.cpu_count()
    probe_end = 2 * processors
    run = run_program("window_sort", prefix=PROBE_LIMIT, env=failing_thread_starts(at=[probe_end, probe_end + 3]),
                      timeout=60)
    assert f"Processors: {processors}\n" in run.stdout
    assert "Worker threads: 2\n" in run.stdout
    assert run.status == 1
    assert run.stderr == PROBE_STDERR + "Failed to start worker thread 1 of 2: Resource temporarily unavailable\n"
    assert "Total execution time" not in run.stdout
