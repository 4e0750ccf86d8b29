"""The co-runners: K busy threads in one process group
(bench/interfere/spin_counter.c), counting work units in a shared file."""

import contextlib
import mmap
import selectors
import subprocess
import time
from pathlib import Path

from bench.runner import processes
from bench.runner.ends import RunFailed

CORUNNER = "spin_counter"
READY_TIMEOUT_S = 10
# spin_counter starts at most this many threads.
MAX_CORUNNERS = 4096


class CoRunnerError(RunFailed):
    """The co-runner could not be started."""


class CoRunners:
    """K busy threads in one process group, counting work units in a shared
    file. sample() reads the total and the time at the same instant."""

    def __init__(self, binary, threads, counter_file, nice=None):
        self.binary = binary
        self.threads = threads
        self.counter_file = Path(counter_file)
        self.nice = nice
        self.proc = None
        self._map = None
        self._view = None

    def __enter__(self):
        try:
            self.proc = processes.spawn_group([str(self.binary), str(self.threads), str(self.counter_file)],
                                              nice=self.nice, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            if not _wait_for_line(self.proc.stdout, b"ready", READY_TIMEOUT_S):
                raise CoRunnerError(f"{self.binary} did not report ready within {READY_TIMEOUT_S} s")
            with open(self.counter_file, "rb") as f:
                self._map = mmap.mmap(f.fileno(), self.threads * 64, access=mmap.ACCESS_READ)
            self._view = memoryview(self._map).cast("Q")
        except BaseException:
            self.stop()
            raise
        return self

    def sample(self):
        """(monotonic ns, units done by all threads)."""
        return time.monotonic_ns(), sum(self._view[::8])

    def stop(self):
        if self._view is not None:
            self._view.release()
            self._view = None
        if self._map is not None:
            self._map.close()
            self._map = None
        if self.proc is not None:
            processes.stop_group(self.proc)
            self.proc.stdout.close()
        with contextlib.suppress(FileNotFoundError):
            self.counter_file.unlink()

    def __exit__(self, *exc):
        self.stop()


def _wait_for_line(stream, expected, timeout):
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if sel.select(deadline - time.monotonic()):
                return stream.readline().strip() == expected
    return False
