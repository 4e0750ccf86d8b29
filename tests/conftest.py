"""Fixtures for the whole-program tests: where the programs are, and running
one from an unrelated folder with a time limit, so a hang fails the test."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from bench.runner.preload import preload_path  # noqa: E402

BIN = Path(os.environ.get("SUITE_BIN", Path(__file__).resolve().parent.parent / "build" / "bin"))
FAULT_SHIM = preload_path(os.environ.get("SUITE_FAULT_SHIM", BIN / "libfail_pthread_create.so"))
ALLOCATION_SHIM = preload_path(os.environ.get("SUITE_ALLOCATION_SHIM", BIN / "libfail_allocation.so"))

SANITIZER = os.environ.get("SUITE_SANITIZER", "")

# Every test bounds the thread probe. Each probe thread reserves its stack from
# the address space, so 4 GiB allows some 500 threads. The sanitizers' shadow
# memory needs far more address space than that, so sanitized runs bound the
# thread count instead; that limit binds root only once it is another user.
if not SANITIZER:
    PROBE_LIMIT = ["prlimit", f"--as={4 << 30}"]
elif os.geteuid() == 0:
    PROBE_LIMIT = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "prlimit", "--nproc=256"]
else:
    PROBE_LIMIT = ["prlimit", "--nproc=256"]


def _reachable_by_everyone(program):
    """A copy of the program and its libraries that another user can run,
    whatever the permissions of the folders above the build."""
    folder = Path(tempfile.mkdtemp(prefix="suite-bin-"))
    folder.chmod(0o755)
    for item in [BIN / program, *BIN.glob("lib*.so*")]:
        shutil.copy2(item, folder / item.name, follow_symlinks=False)
    (folder / program).chmod(0o755)
    return folder


# What window_sort writes to standard error when its bounded probe stops.
PROBE_STDERR = "Thread probe stopped by unknown exception\n"

CLOSED = object()


class Run:
    def __init__(self, completed):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr


@pytest.fixture
def run_program(tmp_path):
    copies = []

    def run(program, prefix=(), env=None, timeout=120, cwd=None, args=(), merge_stderr=False, stdout=subprocess.PIPE):
        full_env = dict(os.environ)
        full_env.update(env or {})
        folder = BIN
        if prefix and prefix[0] == "setpriv":
            folder = _reachable_by_everyone(program)
            copies.append(folder)
            if "LD_PRELOAD" in full_env:
                shims = []
                for original in full_env["LD_PRELOAD"].split(":"):
                    shims.append(str(folder / Path(original).name))
                    shutil.copy2(original, shims[-1])
                full_env["LD_PRELOAD"] = ":".join(shims)
            # The sanitizer's suppressions file sits in the clone too.
            options = full_env.get("TSAN_OPTIONS", "")
            found = re.search(r"suppressions=(?:'([^']+)'|([^:]+))", options)
            if found:
                original = found[1] or found[2]
                copy = folder / Path(original).name
                shutil.copy2(original, copy)
                copy.chmod(0o644)
                full_env["TSAN_OPTIONS"] = options.replace(found[0], f"suppressions='{copy}'")
        # merge_stderr: both streams into one pipe, in the order they were written.
        # stdout: a pipe, a descriptor, or CLOSED to start the program without one.
        closed = stdout is CLOSED
        completed = subprocess.run(
            [*prefix, str(folder / program), *args], cwd=cwd or tmp_path, env=full_env,
            stdout=subprocess.DEVNULL if closed else stdout,
            stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE, text=True, timeout=timeout,
            preexec_fn=(lambda: os.close(1)) if closed else None,
        )
        return Run(completed)

    yield run
    for folder in copies:
        shutil.rmtree(folder, ignore_errors=True)


def failing_thread_starts(at=None, from_call=None):
    """Environment that makes the listed pthread_create calls fail with EAGAIN."""
    env = {"LD_PRELOAD": FAULT_SHIM}
    if at is not None:
        env["FAIL_PTHREAD_CREATE_AT"] = ",".join(str(k) for k in at)
    if from_call is not None:
        env["FAIL_PTHREAD_CREATE_FROM"] = str(from_call)
    return env


def failing_allocations(size, after_thread_start, at=None, from_index=None):
    """Environment that fails allocations of `size` bytes made by the main
    thread, counted from the return of pthread_create call
    `after_thread_start`: the listed ones, or every one from `from_index` on.
    Every allocation aimed at is the main thread's: worker starts and the
    statistics are made there."""
    env = {"LD_PRELOAD": ALLOCATION_SHIM, "FAIL_ALLOC_SIZE": str(size), "FAIL_ALLOC_MAIN_THREAD": "1",
           "FAIL_ALLOC_AFTER_THREAD_START": str(after_thread_start)}
    if at is not None:
        env["FAIL_ALLOC_AT"] = ",".join(str(k) for k in at)
    if from_index is not None:
        env["FAIL_ALLOC_FROM"] = str(from_index)
    return env
