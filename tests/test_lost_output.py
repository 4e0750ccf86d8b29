"""Output that cannot be written fails the run: status 1 and one line naming
the reason, whichever program lost it. A closed pipe still ends a program
with SIGPIPE."""

import os
import signal

import pytest

from bench import catalogue
from conftest import CLOSED, PROBE_LIMIT, PROBE_STDERR

PROGRAMS = catalogue.programs()


def prefix_for(program):
    return PROBE_LIMIT if program == "window_sort" else ()


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("target, reason", [("/dev/full", "No space left on device"),
                                            ("closed", "Bad file descriptor")])
def test_lost_output_is_a_failure(run_program, program, target, reason):
    if target == "closed":
        run = run_program(program, prefix=prefix_for(program), stdout=CLOSED, timeout=300)
    else:
        with open(target, "w") as full:
            run = run_program(program, prefix=prefix_for(program), stdout=full, timeout=300)
    probe = PROBE_STDERR if program == "window_sort" else ""
    assert run.status == 1
    assert run.stderr == f"{probe}Failed to write standard output: {reason}\n"


@pytest.mark.parametrize("program", PROGRAMS)
def test_a_closed_pipe_still_ends_the_program_with_sigpipe(run_program, program):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        run = run_program(program, prefix=prefix_for(program), stdout=write_end, timeout=300)
    finally:
        os.close(write_end)
    assert run.status == -signal.SIGPIPE
