"""The sweep's harness processes: one per binary, one pass per command on
its standard input, one reply line each (bench/sweep/sweep_harness.hpp)."""

import re
import select
import subprocess
import tempfile

from bench import catalogue
from bench.runner import machine, processes

PASS_TIMEOUT_S = 600
# The library loops wait as the schedulers' workers do: asleep, not spinning.
HARNESS_ENV = catalogue.PASSIVE


class HarnessError(Exception):
    """A harness that ended or stopped answering."""


class PassFailed(Exception):
    """A pass that failed its check, with the harness's reason."""


class Harness:
    """One harness process; one pass per command, one reply line each."""

    def __init__(self, binary, seed):
        env = machine.program_env(HARNESS_ENV)
        self.binary = binary
        self.errors = tempfile.TemporaryFile(mode="w+")
        try:
            self.process = processes.spawn_group([str(binary), "--seed", str(seed)], stdin=subprocess.PIPE,
                                                 stdout=subprocess.PIPE, stderr=self.errors, text=True, bufsize=1,
                                                 env=env)
        except OSError as e:
            self.errors.close()
            # Popen raises the child's failed exec with the program as its filename.
            if e.filename is None or str(e.filename) != str(binary):
                raise
            raise HarnessError(f"{binary.name} cannot be executed: {e.strerror}") from None

    def ask(self, line, timeout=PASS_TIMEOUT_S):
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise HarnessError(self._ended()) from None
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            # Stuck in a pass, it would never read the end of its input.
            self.kill()
            raise HarnessError(f"{self.binary.name}: no reply within {timeout} s")
        reply = self.process.stdout.readline()
        if not reply:
            raise HarnessError(self._ended())
        return reply.rstrip("\n")

    def _ended(self):
        processes.wait_exited(self.process, 5)
        processes.stop_group(self.process)
        self.errors.seek(0)
        last = (self.errors.read().strip().splitlines() or ["no message"])[-1]
        return f"{self.binary.name} ended with status {self.process.returncode}: {last}"

    def close(self):
        """Ends it at the end of its input, or at once if it does not end."""
        try:
            self.process.stdin.close()
            processes.wait_exited(self.process, 30)
        except OSError:
            pass
        self.kill()

    def kill(self):
        """Ends it at once, in the middle of a pass too."""
        processes.stop_group(self.process)
        self.errors.close()


# An "ok" reply: nanoseconds, claims, and where the pass's workers could
# read their own times, their count and the sums of their times.
OK_REPLY = re.compile(r"ok (\d+) (-?\d+)(?: (\d+) (\d+) (\d+) (\d+)(?: (\d+))?)?")


def _ok(reply):
    if reply.startswith("fail "):
        raise PassFailed(reply[5:])
    m = OK_REPLY.fullmatch(reply)
    if not m:
        raise HarnessError(f"unexpected reply {reply!r}")
    return m


def parse_reply(reply):
    """(nanoseconds, claims or None) of an "ok" reply; PassFailed with the
    harness's reason for a "fail" reply; HarnessError for anything else."""
    m = _ok(reply)
    claims = int(m[2])
    return int(m[1]), (claims if claims >= 0 else None)


def parse_times(reply):
    """The workers' times an "ok" reply carries ({"threads", "on_cpu_ns",
    "waiting_ns", "blocked_ns", "voluntary_switches"}, sums over the workers;
    the switches None where the reply has none), or None when it carries none."""
    m = _ok(reply)
    if m[3] is None:
        return None
    return {"threads": int(m[3]), "on_cpu_ns": int(m[4]), "waiting_ns": int(m[5]), "blocked_ns": int(m[6]),
            "voluntary_switches": None if m[7] is None else int(m[7])}


class Harnesses:
    """The harness processes, started on first use and kept for the sweep."""

    def __init__(self, bin_dir, seed):
        self.bin_dir = bin_dir
        self.seed = seed
        self.running = {}

    def get(self, binary):
        if binary not in self.running:
            self.running[binary] = Harness(self.bin_dir / binary, self.seed)
        return self.running[binary]

    def drop(self, binary):
        harness = self.running.pop(binary, None)
        if harness:
            harness.close()

    def close(self):
        for binary in list(self.running):
            self.drop(binary)

    def kill(self):
        for harness in self.running.values():
            harness.kill()
        self.running.clear()
