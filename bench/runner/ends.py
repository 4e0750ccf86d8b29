"""How a run ends, one policy for every command: SIGINT and SIGHUP stop it
as Ctrl-C does (status 130), SIGTERM with 143; each is raised in the main
thread as Stopped, so that every cleanup runs on the way out.

tools/bench starts the interpreter with the three signals blocked; install()
puts the handlers in place first thing, and release() unblocks them once the
command line stands ready to end the run: one that came meanwhile is then
raised there, not lost and not a traceback. The first signal blocks the
others, so that the way out runs its cleanups whole; and it is kept in
`received`, so that one raised where something swallows it (a destructor,
an import) still ends the run."""

import signal
import sys

ENDING_SIGNALS = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)


class Stopped(BaseException):
    """The run was asked to end by a signal."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum

    @property
    def status(self):
        return 143 if self.signum == signal.SIGTERM else 130

    @property
    def word(self):
        return "terminated" if self.signum == signal.SIGTERM else "interrupted"


class RunFailed(Exception):
    """A run that cannot go on, for the reason its message gives in one line:
    status 1, and the report folder as it was."""


def failed(prog, heading, lines):
    """The exit status of a run whose checks found `lines` failing: 1 with
    them listed on standard error under `heading`, else 0."""
    if not lines:
        return 0
    print(f"{prog}: {heading}:", file=sys.stderr)
    for line in lines:
        print(f"  {line}", file=sys.stderr)
    return 1


received = None


def _raise_stopped(signum, frame):
    global received
    block()
    received = received or signum
    raise Stopped(signum)


def install():
    for signum in ENDING_SIGNALS:
        signal.signal(signum, _raise_stopped)


def release():
    global received
    received = None
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def block():
    """Holds the ending signals off for the rest of the run: it is ending."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)


def check():
    """Raises Stopped for a signal that came and was swallowed on the way."""
    if received is not None:
        raise Stopped(received)


class held:
    """Holds the ending signals off for a block that must not be cut short:
    a child started and recorded, a report folder swapped in. A signal that
    came meanwhile is raised when the block ends."""

    def __enter__(self):
        self._previous = signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)
        return self

    def __exit__(self, *exc):
        signal.pthread_sigmask(signal.SIG_SETMASK, self._previous)


def unblock_in_child():
    """A child inherits a blocked mask and would ignore the signals that end it."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)
