"""row_demo and the fixed-size programs under valgrind's memcheck: no error,
nothing definitely lost."""

import shutil

import pytest

from bench import catalogue
from conftest import SANITIZER

pytestmark = [
    pytest.mark.skipif(SANITIZER != "", reason="valgrind does not run sanitized programs"),
    pytest.mark.skipif(shutil.which("valgrind") is None, reason="valgrind is not installed"),
]

MEMCHECK = ["valgrind", "--tool=memcheck", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--error-exitcode=99", "--quiet"]


@pytest.mark.parametrize("program", ["row_demo", *catalogue.fixed_size_schedulers()])
def test_memcheck_finds_nothing(run_program, program):
    run = run_program(program, prefix=MEMCHECK, timeout=300)
    assert run.status == 0, run.stderr
    assert run.stderr == ""
