"""Fixtures for the whole-program tests: where the programs are, and running
one from an unrelated folder with a time limit, so a hang fails the test."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))

BIN = Path(os.environ.get("SUITE_BIN", Path(__file__).resolve().parent.parent / "build" / "bin"))
FAULT_SHIM = os.environ.get("SUITE_FAULT_SHIM", str(BIN / "libfail_pthread_create.so"))

# Every test bounds the thread probe: each probe thread reserves its stack from
# the address space, so 4 GiB allows some 500 threads.
PROBE_LIMIT = ["prlimit", f"--as={4 << 30}"]


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


@pytest.fixture
def run_program(tmp_path):
    def run(program, prefix=(), env=None, timeout=120, cwd=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        completed = subprocess.run(
            [*prefix, str(BIN / program)], cwd=cwd or tmp_path, env=full_env, capture_output=True,
            text=True, timeout=timeout,
        )
        return Run(completed)

    return run


def failing_thread_starts(at=None, from_call=None):
    """Environment that makes the listed pthread_create calls fail with EAGAIN."""
    env = {"LD_PRELOAD": FAULT_SHIM}
    if at is not None:
        env["FAIL_PTHREAD_CREATE_AT"] = ",".join(str(k) for k in at)
    if from_call is not None:
        env["FAIL_PTHREAD_CREATE_FROM"] = str(from_call)
    return env
