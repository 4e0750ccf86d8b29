"""The quota scenario: the programs in a cgroup v2 group whose cpu.max allows
a share of all processors."""

import contextlib
import os
import sys
import subprocess
from pathlib import Path

CGROUP_ROOT = Path("/sys/fs/cgroup")
SELF_CGROUP = Path("/proc/self/cgroup")


def find_quota_parent(root=None, self_cgroup=None):
    """(this process's cgroup v2 group, under which a quota group can be
    made, None), or (None, the reason there is none). The cpu controller must
    already be enabled for its children: enabling it here would fail beside
    the processes in the group (EBUSY), or, in the root group, change the
    whole machine and outlive the run."""
    root = CGROUP_ROOT if root is None else root
    self_cgroup = SELF_CGROUP if self_cgroup is None else self_cgroup
    if not (root / "cgroup.controllers").is_file():
        return None, f"{root} is not a cgroup v2 hierarchy"
    try:
        entries = [line.split(":", 2) for line in self_cgroup.read_text().splitlines()]
    except OSError as e:
        return None, f"cannot read {self_cgroup}: {e.strerror}"
    own = next((e[2] for e in entries if len(e) == 3 and e[0] == "0"), None)
    if own is None:
        return None, f"{self_cgroup} names no cgroup v2 group"
    parent = root / own.lstrip("/")
    try:
        enabled = (parent / "cgroup.subtree_control").read_text().split()
    except OSError as e:
        return None, f"cannot read {parent / 'cgroup.subtree_control'}: {e.strerror}"
    if "cpu" not in enabled:
        return None, f"the cpu controller is not enabled for the groups under {parent}"
    return parent, None


@contextlib.contextmanager
def cpu_quota(parent, pct, processors, period_us=100_000):
    """A child group of `parent` whose cpu.max allows `pct` percent of all
    processors, made and tried before any block runs and removed at the end.
    Yields (the preexec function that moves a starting program into it,
    None), or (None, the reason there is none)."""
    group = parent / f"suite-interfere-{os.getpid()}"
    try:
        group.mkdir()
    except OSError as e:
        yield None, f"cannot make {group}: {e.strerror}"
        return
    try:
        yield _limit_group(group, pct, processors, period_us)
    finally:
        with contextlib.suppress(OSError):
            group.rmdir()


def _limit_group(group, pct, processors, period_us):
    if not (group / "cpu.max").exists():
        return None, f"{group} has no cpu.max: the cpu controller is not enabled for it"
    quota = max(1000, period_us * processors * pct // 100)
    try:
        (group / "cpu.max").write_text(f"{quota} {period_us}")
    except OSError as e:
        return None, f"cannot write {group / 'cpu.max'}: {e.strerror}"
    procs = str(group / "cgroup.procs")

    def join():
        with open(procs, "w") as f:
            f.write(str(os.getpid()))
    # A program that cannot join the group would fail at its start, in the
    # middle of the run: one process tries it first.
    try:
        subprocess.run(["true"], preexec_fn=join, check=True)
    except (OSError, subprocess.SubprocessError):
        return None, f"a process cannot be moved into {group} (writing {procs} failed)"
    return join, None


def prepare_quota(scenarios, processors, stack, prog):
    """The quota scenario's group, made on `stack` before any block runs:
    (its join function or None, {scenario id: why it is skipped})."""
    for s in scenarios:
        if s.quota_pct is None:
            continue
        parent, reason = find_quota_parent()
        if parent is not None:
            join, reason = stack.enter_context(cpu_quota(parent, s.quota_pct, processors))
        if reason:
            print(f"{prog}: quota scenario skipped: {reason}", file=sys.stderr)
            return None, {s.id: reason}
        return join, {}
    return None, {}
