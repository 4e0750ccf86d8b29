"""The report folder: checked before anything runs, and replaced whole.

A report is written into a fresh folder beside its target and moved into
place only when it is complete, so the target always holds one whole report,
the old one or the new one, whatever stops the run."""

import contextlib
import glob
import json
import os
import re
import shutil
import tempfile
from pathlib import Path

from bench.runner import ends
from bench.runner.options import UsageError

# The kinds of report, each with its file and the schema version it writes
# now: a folder holding a command's own file, of its own kind, is a report it
# may replace. A new report kind is one entry here.
REPORT_KINDS = {"bench": ("results.json", 1), "sweep": ("sweep.json", 2), "interfere": ("interfere.json", 2),
                "compare": ("compare.json", 1), "micro": ("micro.json", 1), "fleet": ("fleet.json", 1)}
REPORT_FILES = {file: kind for kind, (file, _) in REPORT_KINDS.items()}


def schema_version(kind):
    return REPORT_KINDS[kind][1]


def report_file(kind):
    """The file a report of `kind` is: results.json for "bench", and so on."""
    return REPORT_KINDS[kind][0]


def header(kind):
    """The fields every report begins with: its kind, the schema version of
    its kind, and the suite's version."""
    from bench.version import suite_version

    return {"schema_version": schema_version(kind), "kind": kind, "suite_version": suite_version()}


# Reports of their own that live inside the main report's folder by default
# (report/sweep/, report/interfere/, report/micro/, report/fleet/); the main
# report keeps them when it is replaced, and links them.
SUB_REPORTS = {"sweep": "sweep.md", "interfere": "interfere.md", "micro": "micro.md", "fleet": "fleet.md"}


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


def _holds_report(path, report_file):
    """A report of the command's own kind (of any of ours when report_file is
    None), or, for the main report, a folder holding only sub-reports."""
    names = [report_file] if report_file else list(REPORT_FILES)
    if any(_kind_of(path / name) == REPORT_FILES[name] for name in names):
        return True
    if report_file not in (None, "results.json"):
        return False
    entries = [p for p in path.iterdir() if not p.name.startswith(".")]
    return bool(entries) and all(
        p.name in SUB_REPORTS and p.is_dir() and _holds_report(p, f"{p.name}.json") for p in entries)


def validate_out(text, report_file=None):
    """The absolute report folder named by --out, or UsageError saying why it
    cannot be one. An existing folder must be empty or hold a report of the
    command's own (`report_file`, such as "sweep.json"): another command's
    report, or anything else, is never replaced."""
    if str(text).strip() == "":
        raise UsageError("--out is empty: name the report folder")
    path = Path(os.path.abspath(os.path.expanduser(str(text))))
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
        remove_orphans(path)
    _held_before[path] = path.is_dir() and any(path.iterdir())
    if path.is_dir() and any(path.iterdir()) and not _holds_report(path, report_file):
        what = f"a {REPORT_FILES[report_file]} report" if report_file else "a report"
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
    report being replaced ("old"), named after this process."""
    return Path(tempfile.mkdtemp(prefix=f".{target.name}.{kind}-{os.getpid()}-", dir=target.parent))


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _return_sub_reports(target, pid):
    """The sub-reports a killed run had moved from `target` into its new
    folder, moved back into the old report just put back."""
    for new in target.parent.glob(glob.escape(f".{target.name}.new-{pid}-") + "*"):
        for name in SUB_REPORTS:
            if (new / name).is_dir() and not os.path.lexists(target / name):
                os.rename(new / name, target / name)


def remove_orphans(target):
    """Removes the staging folders beside `target` whose run is gone (killed
    where it could not clean up). A replaced report left in one while the
    target is missing, by a run killed between the two renames, is put back
    first."""
    target = Path(os.path.abspath(target))
    for kind in ("old", "new"):
        pattern = re.compile(re.escape(f".{target.name}.{kind}-") + r"(\d+)-[^/]+")
        for path in sorted(target.parent.glob(glob.escape(f".{target.name}.{kind}-") + "*")):
            owner = pattern.fullmatch(path.name)
            if not owner or not path.is_dir() or _alive(int(owner.group(1))):
                continue
            try:
                if kind == "old" and not os.path.lexists(target) and (path / target.name).is_dir():
                    os.rename(path / target.name, target)
                    _return_sub_reports(target, owner.group(1))
                shutil.rmtree(path)
            except OSError:
                pass


@contextlib.contextmanager
def publish(target, keep=()):
    """Yields a new folder beside `target`; once the block ends normally it
    takes the place of `target`, with the subfolders named in `keep` moved
    over from the old one (reports of their own). If the block raises (Ctrl-C
    included), the new folder is deleted and `target` is left as it was.
    What a killed run left beside `target` goes first (remove_orphans)."""
    target = Path(os.path.abspath(target))
    target.parent.mkdir(parents=True, exist_ok=True)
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
        moved, old = [], None
        try:
            for name in keep:
                if (target / name).is_dir() and not (staging / name).exists():
                    os.rename(target / name, staging / name)
                    moved.append(name)
            if target.exists():
                old = _staging(target, "old")
                os.rename(target, old / target.name)
            os.rename(staging, target)
        except OSError:
            if old is not None and not target.exists() and (old / target.name).exists():
                os.rename(old / target.name, target)
            for name in moved:
                os.rename(staging / name, target / name)
            shutil.rmtree(staging, ignore_errors=True)
            if old is not None:
                shutil.rmtree(old, ignore_errors=True)
            raise
        _published.add(target)
        if old is not None:
            shutil.rmtree(old, ignore_errors=True)
