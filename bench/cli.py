"""tools/bench: one command line for every command, and one policy for how a
run ends. The commands are bench/registry.py's: each a module that declares
itself and its kind of report; a new one is a line there.

The command line is built from light modules only, so that it stands before
tools/setup has installed numpy, scipy and matplotlib; what a command lists
in IMPORTS is imported with the ending signals held off, just before it runs."""

import errno
import importlib
import os
import signal
import sys

from bench import registry
from bench.runner import build, ends, outdir, processes
from bench.runner.ends import RunFailed
from bench.runner import options
from bench.runner.options import Parser, UsageError
from bench.runner.progress import Progress
from bench.version import suite_version

PROG = "tools/bench"


def build_parser():
    default = registry.default_command()
    parser = Parser(prog=PROG, description="The scheduling suite's runner. Commands: "
                    + ", ".join(registry.commands()) + f"; with none, {default} "
                    f"({PROG} COMMAND --help for each).")
    parser.add_argument("--version", action="version", version=f"{PROG} {suite_version()}",
                        help="print the suite's version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser, required=True)
    for name, module in registry.commands().items():
        # A command that passes on the options it does not know takes none
        # by a prefix: `--n 64` is the sweep's --n, not fleet's --nodes.
        sub = commands.add_parser(name, prog=f"{PROG} {name}" if name != default else PROG,
                                  help=module.HELP, description=module.DESCRIPTION,
                                  allow_abbrev=not getattr(module, "FORWARDS_OPTIONS", False))
        module.add_arguments(sub)
        shown = sub.add_mutually_exclusive_group()
        shown.add_argument("--quiet", action="store_true",
                           help="print only the verdicts, one line each, and the report's path")
        shown.add_argument("--json", action="store_true",
                           help="print the report's JSON on standard output instead of the tables")
        sub.set_defaults(module=module, prog=sub.prog)
    return parser


def with_default_command(argv):
    """The main job's options may come without its name: `tools/bench --rounds 5`."""
    if not argv or (argv[0].startswith("-") and argv[0] != "--version"):
        return [registry.default_command(), *argv]
    return argv


def preload(names):
    """Imports what a command will import, with the ending signals held off:
    one that cut an import short would leave the module half made."""
    os.environ.setdefault("MPLBACKEND", "Agg")
    with ends.held():
        for name in names:
            importlib.import_module(name)


class _NamedStdout:
    """Standard output whose write errors name it: a full disk or a closed
    descriptor behind stdout is not the report folder's fault."""

    def __init__(self, inner):
        self._inner = inner

    def _named(self, call, *args):
        try:
            return call(*args)
        except OSError as e:
            raise OSError(e.errno, e.strerror, "standard output") from None

    def write(self, text):
        return self._named(self._inner.write, text)

    def flush(self):
        return self._named(self._inner.flush)

    def __getattr__(self, name):
        return getattr(self._inner, name)


def _drop_stdout():
    """After a failed write to standard output: what is still buffered goes
    nowhere, so that leaving the interpreter adds no second message."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _run_shown(args, progress):
    """The command, with its standard output as --quiet or --json ask: the
    tables held back, then the verdict lines or the report's JSON."""
    if not (args.quiet or args.json):
        return args.module.run(args, progress)
    import io
    import json

    from bench.runner import quiet

    shown, held = sys.stdout, io.StringIO()
    sys.stdout = held
    try:
        status = args.module.run(args, progress)
    finally:
        sys.stdout = shown
    kind = args.module.REPORT
    report = outdir.report_path(args.out, kind.file) if getattr(args, "out", None) else None
    if report is None or not outdir.was_published(args.out):
        # Nothing new to show: what the command printed, as it would have.
        sys.stdout.write(held.getvalue())
        return status
    text = report.read_text()
    if args.json:
        sys.stdout.write(text if text.endswith("\n") else text + "\n")
    else:
        for line in quiet.verdict_lines(json.loads(text), kind):
            print(line)
        print(f"report: {report}")
    return status


def main(argv):
    stdout = sys.stdout
    sys.stdout = _NamedStdout(stdout)
    try:
        return _main(argv)
    finally:
        sys.stdout = stdout


def _main(argv):
    ends.install()
    prog = PROG
    args = None
    progress = Progress(PROG)
    try:
        try:
            parser = build_parser()
            ends.release()
            argv = options.current_names(argv, lambda line: print(f"{PROG}: warning: {line}", file=sys.stderr))
            args, extra = parser.parse_known_args(with_default_command(argv))
            prog = progress.prog = args.prog
            if getattr(args.module, "FORWARDS_OPTIONS", False):
                # What the command does not know is for the command it runs.
                args.forwarded = extra
                args.parse_command = lambda words: build_parser().parse_args(words)
            elif extra:
                raise UsageError(f"unrecognized arguments: {' '.join(extra)}", prog)
            build.ensure_packages(progress)
            preload(getattr(args.module, "IMPORTS", ()))
            status = _run_shown(args, progress)
            sys.stdout.flush()
            ends.check()
            progress.end_stage()
            return status
        finally:
            progress.abandon()
            processes.stop_all_groups()
    except UsageError as e:
        print(f"{e.prog or prog}: {e}", file=sys.stderr)
        return 2
    except (ends.Stopped, KeyboardInterrupt) as e:
        ends.block()
        stopped = e if isinstance(e, ends.Stopped) else ends.Stopped(signal.SIGINT)
        print(f"{prog}: {stopped.word}{_kept(args)}", file=sys.stderr)
        return stopped.status
    except RunFailed as e:
        ends.block()
        print(f"{prog}: {e}{_kept(args)}", file=sys.stderr)
        return 1
    except OSError as e:
        ends.block()
        # A write to a full disk names no file: the report being written is the place.
        where = e.filename or getattr(args, "out", None)
        if e.filename == "standard output":
            _drop_stdout()
            # A reader that stopped reading (| head) is no fault once the report is in place.
            if e.errno == errno.EPIPE and getattr(args, "out", None) and outdir.was_published(args.out):
                return 0
        print(f"{prog}: {f'{where}: ' if where else ''}{e.strerror or e}{_kept(args)}", file=sys.stderr)
        return 1


def _kept(args):
    """What the report folder holds now that the run has ended early."""
    out = getattr(args, "out", None)
    if not out:
        return ""
    if outdir.was_published(out):
        return f"; {out} holds the new report"
    if not outdir.held_before(out):
        return f"; nothing was written to {out}"
    return f"; {out} holds the report it held before"
