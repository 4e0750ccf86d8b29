"""The report folder: checked before anything runs, and replaced whole.

A report is written into a fresh folder beside its target and moved into
place only when it is complete, so the target always holds one whole report,
the old one or the new one, whatever stops the run."""

import contextlib
import dataclasses
import fcntl
import glob
import json
import os
import re
import shutil
import tempfile
from pathlib import Path
from typing import Callable, Optional

from bench.runner import ends
from bench.runner.options import UsageError

@dataclasses.dataclass(frozen=True)
class ReportKind:
    """A kind of report, as the command that writes it declares it (REPORT
    in its module; bench/registry.py gathers them)."""
    name: str                # what its JSON's "kind" says, and its folder's name inside the main report
    file: str                # its JSON file in its folder
    schema_version: int      # the version it writes now; compare reads the older ones too
    page: Optional[str] = None      # its Markdown page
    title: Optional[str] = None     # its line among the main report's links to the reports inside it
    quiet: Optional[Callable] = None  # its --quiet lines from its JSON; none without
    compared: bool = False          # whether compare reads it


def header(kind):
    """The fields every report begins with: its kind, the schema version of
    its kind, and the suite's version."""
    from bench.version import suite_version

    return {"schema_version": kind.schema_version, "kind": kind.name, "suite_version": suite_version()}


def _nearest_existing(path):
    while not path.exists():
        path = path.parent
    return path


def _kind_of(file):
    try:
        document = json.loads(file.read_text())
    except (OSError, ValueError):
        return None
    return document.get("kind") if isinstance(document, dict) else None


def _holds_report(path, kind, inside):
    """A report of `kind` (of any kind in `inside` when kind is None), or a
    folder holding only reports of the kinds in `inside`, each in the folder
    of its name (the main report's folder before its first report)."""
    for k in [kind] if kind else inside:
        if _kind_of(path / k.file) == k.name:
            return True
    inner = {k.name: k for k in inside}
    entries = [p for p in path.iterdir() if not p.name.startswith(".")]
    return bool(entries) and all(
        p.name in inner and p.is_dir() and _holds_report(p, inner[p.name], ()) for p in entries)


def validate_out(text, kind=None, inside=()):
    """The absolute report folder named by --out, or UsageError saying why it
    cannot be one. An existing folder must be empty or hold a report of the
    command's own `kind` (or, for the main report, only reports of the kinds
    `inside` it): another command's report, or anything else, is never
    replaced."""
    if str(text).strip() == "":
        raise UsageError("--out is empty: name the report folder")
    path = Path(os.path.abspath(os.path.expanduser(str(text))))
    # A link is followed, so that the report is written where it points; one
    # that leads nowhere (dangling, or a loop) is refused now, not at the end.
    for place in (path, *path.parents):
        if os.path.islink(place) and not os.path.exists(place):
            raise UsageError(f"--out {text}: {place} is a symbolic link that leads nowhere (dangling or a loop)")
    path = Path(os.path.realpath(path))
    if path.exists() and not path.is_dir():
        raise UsageError(f"--out {text}: exists and is not a folder")
    existing = _nearest_existing(path)
    if not existing.is_dir():
        raise UsageError(f"--out {text}: {existing} is not a folder")
    if path.parent == path:
        raise UsageError(f"--out {text}: the root folder cannot be a report folder")
    if not os.access(_nearest_existing(path.parent), os.W_OK | os.X_OK):
        raise UsageError(f"--out {text}: {_nearest_existing(path.parent)} is not writable")
    here = Path.cwd().resolve()
    if path == here or path in here.parents:
        raise UsageError(f"--out {text}: the report would replace the current folder or one above it")
    # What a killed run left goes first: a report it had moved aside is then
    # back in place and judged as the folder's.
    if path.parent.is_dir():
        with _locked(path.parent):
            remove_orphans(path)
    _held_before[path] = path.is_dir() and any(path.iterdir())
    if path.is_dir() and any(path.iterdir()) and not _holds_report(path, kind, inside):
        what = f"a {kind.name} report" if kind else "a report"
        raise UsageError(f"--out {text}: the folder holds something other than {what}; "
                         "name a new or empty folder")
    return path


# The report folders this process has put in place, and whether each folder
# named by --out held anything when the run began.
_published = set()
_held_before = {}


def report_path(target, report_file):
    """The report file in the report folder `target`."""
    return Path(os.path.abspath(target)) / report_file


def held_before(target):
    return _held_before.get(Path(os.path.abspath(target)), True)


def was_published(target):
    return Path(os.path.abspath(target)) in _published


def _staging(target, kind):
    """A new folder beside `target` for a report being made ("new") or the
    entries of the report being replaced ("old"), named after this process."""
    return Path(tempfile.mkdtemp(prefix=f".{target.name}.{kind}-{os.getpid()}-", dir=target.parent))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


@contextlib.contextmanager
def _locked(*folders):
    """An exclusive lock on each folder, outermost first, so that two swaps
    of one folder (or of a folder and a report inside it) take turns."""
    with contextlib.ExitStack() as stack:
        for folder in folders:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            stack.callback(os.close, fd)
            fcntl.flock(fd, fcntl.LOCK_EX)
        yield


# The names a swap moves out of the target, written into its "old" folder
# before the first move: what a killed swap had begun is known from it.
MOVING = ".moving"


def _entries(folder):
    return sorted(os.listdir(folder))


def _finish_killed_swap(target, old, new):
    """Puts `target` back whole after its swap was killed: before every old
    entry was out, the moved ones go back (the old report); after, what the
    new folder still holds comes in (the new report)."""
    try:
        leaving = json.loads((old / MOVING).read_text())
    except (OSError, ValueError):
        return  # killed before the first move: the target is untouched
    if not all(os.path.lexists(old / name) for name in leaving):
        for name in leaving:
            if os.path.lexists(old / name) and not os.path.lexists(target / name):
                os.rename(old / name, target / name)
    elif new is not None:
        for name in _entries(new):
            if not os.path.lexists(target / name):
                os.rename(new / name, target / name)


def remove_orphans(target):
    """Removes the staging folders beside `target` whose run is gone (killed
    where it could not clean up), after putting `target` back whole where
    such a run was killed in the middle of its swap."""
    target = Path(os.path.abspath(target))
    found = {}
    for kind in ("old", "new"):
        pattern = re.compile(re.escape(f".{target.name}.{kind}-") + r"(\d+)-[^/]+")
        for path in sorted(target.parent.glob(glob.escape(f".{target.name}.{kind}-") + "*")):
            owner = pattern.fullmatch(path.name)
            if owner and path.is_dir() and not path.is_symlink() and not _alive(int(owner.group(1))):
                found.setdefault(owner.group(1), {})[kind] = path
    for folders in found.values():
        try:
            if "old" in folders and target.is_dir():
                _finish_killed_swap(target, folders["old"], folders.get("new"))
            for path in folders.values():
                shutil.rmtree(path)
        except OSError:
            pass


def _swap(target, staging, keep):
    """Moves the report in `staging` into `target`, entry by entry; the
    folder `target` itself stays, so that a report being written inside it
    by another run (its hidden staging folder) is never moved or lost. The
    old entries go first into an "old" folder beside it, then the new ones
    come in. Hidden entries stay, and so do the reports of their own named
    in `keep` that the new report does not bring."""
    old = _staging(target, "old")
    leaving = [name for name in _entries(target) if not name.startswith(".") and
               not (name in keep and (target / name).is_dir() and not os.path.lexists(staging / name))]
    (old / MOVING).write_text(json.dumps(leaving))
    moved_out, moved_in = [], []
    try:
        for name in leaving:
            os.rename(target / name, old / name)
            moved_out.append(name)
        for name in _entries(staging):
            os.rename(staging / name, target / name)
            moved_in.append(name)
    except OSError:
        # What was moved goes back, so that the target holds the old report.
        for name in reversed(moved_in):
            os.rename(target / name, staging / name)
        for name in reversed(moved_out):
            os.rename(old / name, target / name)
        shutil.rmtree(old, ignore_errors=True)
        raise
    os.rmdir(staging)
    shutil.rmtree(old, ignore_errors=True)


@contextlib.contextmanager
def publish(target, keep=()):
    """Yields a new folder beside `target`; once the block ends normally its
    report takes the place of the one in `target`, with the subfolders named
    in `keep` left in place (reports of their own). If the block raises
    (Ctrl-C included), the new folder is deleted and `target` is left as it
    was. What a killed run left beside `target` goes first (remove_orphans)."""
    target = Path(os.path.abspath(target))
    target.parent.mkdir(parents=True, exist_ok=True)
    with _locked(target.parent):
        remove_orphans(target)
    staging = _staging(target, "new")
    try:
        yield staging
    except BaseException:
        with ends.held():
            shutil.rmtree(staging, ignore_errors=True)
        raise
    staging.chmod(0o755)
    # The swap is a few renames, and a signal waits until they are done; a
    # rename that fails puts back what was moved.
    with ends.held():
        made = not target.exists()
        try:
            target.mkdir(exist_ok=True)
            with _locked(target.parent, target):
                remove_orphans(target)
                _swap(target, staging, keep)
        except OSError:
            shutil.rmtree(staging, ignore_errors=True)
            if made:
                with contextlib.suppress(OSError):
                    target.rmdir()
            raise
        _published.add(target)
