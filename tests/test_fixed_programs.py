"""The fixed-size schedulers (unit_sort, batch_sort, deque_sort, pace_sort) and row_demo as whole programs."""

import subprocess

import pytest

from bench import catalogue
from bench.runner import checks
from conftest import BIN, failing_thread_starts

FIXED = catalogue.fixed_size_schedulers()


@pytest.mark.parametrize("program", FIXED)
def test_full_run_prints_every_slice_once_and_a_sorted_tensor(run_program, program):
    run = run_program(program)
    assert run.status == 0
    assert run.stderr == ""
    # The parser checks the texts, the order of the output and every row.
    result = checks.parse_fixed_program(program, run.stdout)
    assert sum(result["slices_per_worker"]) == 500
    if program != "deque_sort":  # stolen chunks come from the back of a queue
        for slices in result["worker_slices"]:
            assert slices == sorted(slices)


def test_batch_sort_claims_whole_chunks_of_three(run_program):
    result = checks.parse_fixed_program("batch_sort", run_program("batch_sort").stdout)
    claims = set()
    for slices in result["worker_slices"]:
        for s in slices:
            if s % 3 == 0:
                claims.add(tuple(x for x in slices if s <= x < s + 3))
    assert len(claims) == 167
    assert all(len(c) == 3 for c in claims if c[0] != 498)
    assert (498, 499) in claims


def test_pace_sort_report_matches_its_lines(run_program):
    result = checks.parse_fixed_program("pace_sort", run_program("pace_sort").stdout)
    assert [s["slices"] for s in result["thread_stats"]] == result["slices_per_worker"]
    first_claim = next(c for c in result["claims"] if c["start"] == 0)
    assert first_claim["chunk"] == 125


@pytest.mark.parametrize("program", FIXED)
@pytest.mark.parametrize("failing", [0, 1, 2, 3])
def test_a_worker_that_cannot_start_ends_the_run_with_a_message(run_program, program, failing):
    run = run_program(program, env=failing_thread_starts(at=[failing]), timeout=30)
    assert run.status == 1
    assert run.stderr == f"Failed to start worker thread {failing} of 4: Resource temporarily unavailable\n"
    assert "Sorted tensor" not in run.stdout


def test_row_demo_prints_seven_lines_the_same_on_every_run(run_program):
    first, second = run_program("row_demo"), run_program("row_demo")
    assert first.status == second.status == 0
    assert first.stdout == second.stdout
    checks.parse_row_demo(first.stdout)


def test_programs_never_load_libraries_from_the_current_folder(run_program, tmp_path):
    # Decoys named after every library a program needs; loading any of them fails.
    needed = subprocess.run(["ldd", str(BIN / "unit_sort")], capture_output=True, text=True, check=True).stdout
    for line in needed.splitlines():
        name = line.split()[0]
        if name.startswith("lib"):
            (tmp_path / name).write_bytes(b"")
    for program in ["unit_sort", "row_demo"]:
        assert run_program(program, cwd=tmp_path).status == 0
