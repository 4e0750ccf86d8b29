"""The report folder: checked before anything runs, and replaced whole.

A report is written into a fresh folder beside its target and moved into
place only when it is complete, so the target always holds one whole report,
the old one or the new one, whatever stops the run."""

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

# A folder holding one of these is a report of ours and may be replaced.
REPORT_FILES = ("results.json", "sweep.json", "interfere.json", "compare.json")

# Reports of their own that live inside the main report's folder by default
# (report/sweep/, report/interfere/); the main report keeps them when it is
# replaced, and links them.
SUB_REPORTS = {"sweep": "sweep.md", "interfere": "interfere.md"}


class UsageError(Exception):
    """A command-line value that cannot be used; status 2, one line."""


def _nearest_existing(path):
    while not path.exists():
        path = path.parent
    return path


def _holds_report(path):
    """A report of ours, or a folder holding only our sub-reports."""
    if any((path / name).is_file() for name in REPORT_FILES):
        return True
    entries = [p for p in path.iterdir() if not p.name.startswith(".")]
    return bool(entries) and all(p.name in SUB_REPORTS and p.is_dir() and _holds_report(p) for p in entries)


def validate_out(text):
    """The absolute report folder named by --out, or UsageError saying why it
    cannot be one."""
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
    if path.is_dir() and any(path.iterdir()) and not _holds_report(path):
        raise UsageError(f"--out {text}: the folder holds files that are not a report; name a new or empty folder")
    return path


@contextlib.contextmanager
def publish(target, keep=()):
    """Yields a new folder beside `target`; once the block ends normally it
    takes the place of `target`, with the subfolders named in `keep` moved
    over from the old one (reports of their own). If the block raises (Ctrl-C
    included), the new folder is deleted and `target` is left as it was."""
    target = Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(prefix=f".{target.name}.new-", dir=target.parent))
    try:
        yield staging
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    staging.chmod(0o755)
    for name in keep:
        if (target / name).is_dir() and not (staging / name).exists():
            os.rename(target / name, staging / name)
    if target.exists():
        old = Path(tempfile.mkdtemp(prefix=f".{target.name}.old-", dir=target.parent))
        os.rename(target, old / target.name)
        os.rename(staging, target)
        shutil.rmtree(old, ignore_errors=True)
    else:
        os.rename(staging, target)
