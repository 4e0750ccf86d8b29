"""Child processes, each the leader of its own process group, on record from
the moment it starts until its group is killed and its leader reaped: an
ending signal at any moment finds every group to stop, and nothing else."""

import contextlib
import dataclasses
import os
import selectors
import signal
import subprocess
import tempfile
import time

from bench.runner import ends

_live_groups = {}


def spawn_group(command, nice=None, preexec=None, **popen_args):
    """Starts a command in a process group of its own at priority `nice`
    (the runner's own when None), after `preexec` in the child."""
    def setup():
        ends.unblock_in_child()
        if nice is not None:
            os.setpriority(os.PRIO_PROCESS, 0, nice)
        if preexec:
            preexec()

    with ends.held():
        proc = subprocess.Popen(command, start_new_session=True, preexec_fn=setup, **popen_args)
        _live_groups[proc.pid] = proc
    return proc


def stop_group(proc):
    """Kills the group that `proc` leads and reaps its leader. Nothing may
    reap the leader before this: until it is reaped its id, the group's, is
    not free for another process. The group stays on record until it is
    reaped, so a signal that interrupts this leaves it for stop_all_groups."""
    if proc.pid not in _live_groups:
        return
    if proc.pid != os.getpgid(0):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    del _live_groups[proc.pid]


def descendants(pid):
    """The processes below `pid` (children, theirs, ...), from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name, in parentheses, may hold spaces: the parent's pid follows the last ')'.
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def terminate_tree(proc, timeout=60):
    """SIGTERM to a child that shares the runner's process group and to every
    process below it (a build's cmake, make and compilers, which a signal to
    the script alone leaves running), then SIGKILL to whatever is left after
    `timeout` seconds."""
    tree = descendants(proc.pid)
    for pid in [proc.pid, *tree]:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    for pid in [proc.pid, *descendants(proc.pid), *tree]:
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.kill(pid, signal.SIGKILL)
    proc.wait()


def stop_all_groups():
    """Every group still on record, with the ending signals held off meanwhile."""
    with ends.held():
        for proc in list(_live_groups.values()):
            stop_group(proc)


def wait_exited(proc, timeout):
    """Waits up to `timeout` s for `proc` to end, leaving it unreaped for
    stop_group; True when it ended."""
    fd = os.pidfd_open(proc.pid)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            return bool(sel.select(max(0.0, timeout)))
    finally:
        os.close(fd)


@dataclasses.dataclass
class Finished:
    status: object  # the exit status, or None when the run was killed at its timeout
    stdout: str
    stderr: str
    wall_ns: int


class CannotStart(Exception):
    """The program could not be executed: no exec bit, not an executable
    (a truncated file), missing. A failure of the run, not of the runner."""


def run_command(command, env, timeout, cwd=None, on_output=None, nice=None, preexec=None):
    """Runs one program to its end or its timeout. With on_output, its
    standard output comes through a pipe and is read as it comes:
    on_output(all output so far, as bytes) after every read. Without, it goes
    to a file, read once the program has ended: a runner woken for every
    progress line would be one more thread on the machine's processors,
    competing with the program it times (and counted by window_sort's
    monitor as other work); the run then ends when the program does, and a
    child it left holding the file is killed with its group, its later
    output lost (through the pipe the run lasted until every holder had
    closed it). Its group is killed on the way out, whatever ends the wait."""
    with open(os.devnull, "rb") as devnull, tempfile.TemporaryFile() as err, \
            (contextlib.nullcontext() if on_output else tempfile.TemporaryFile()) as out_file:
        started = time.monotonic_ns()
        # Held from before the start until the wait below is guarded, so that
        # a signal that comes as the child starts still finds it killed here.
        hold = ends.held()
        hold.__enter__()
        try:
            proc = spawn_group(command, nice=nice, preexec=preexec, stdin=devnull,
                               stdout=subprocess.PIPE if on_output else out_file, stderr=err, env=env, cwd=cwd)
        except OSError as e:
            hold.__exit__()
            # Popen raises the child's failed exec with the program as its filename.
            if e.filename is not None and str(e.filename) in map(str, command):
                raise CannotStart(f"cannot be executed: {e.filename}: {e.strerror}") from None
            raise
        except BaseException:
            hold.__exit__()
            raise
        out = bytearray()
        ended = False
        try:
            hold.__exit__()
            if on_output:
                ended = _read_as_it_comes(proc, time.monotonic() + timeout, out, on_output)
            else:
                ended = wait_exited(proc, timeout)
        finally:
            stop_group(proc)
            if proc.stdout:
                proc.stdout.close()
        wall_ns = time.monotonic_ns() - started
        if not on_output:
            out_file.seek(0)
            out = out_file.read()
        err.seek(0)
        return Finished(proc.returncode if ended else None, out.decode(errors="replace"),
                        err.read().decode(errors="replace"), wall_ns)


def _read_as_it_comes(proc, deadline, out, on_output):
    """Reads `proc`'s standard output into `out` until it closes or the
    deadline passes, calling on_output(out) after every read; True when the
    program ended by then."""
    fd = proc.stdout.fileno()
    with selectors.DefaultSelector() as sel:
        sel.register(fd, selectors.EVENT_READ)
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                return False
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return wait_exited(proc, deadline - time.monotonic())
            out += chunk
            on_output(out)
