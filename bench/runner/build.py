"""The build that a command runs: tools/setup, once per run of tools/bench."""

import importlib.util
import os
import subprocess
from pathlib import Path

from bench.runner import processes
from bench.runner.ends import RunFailed

ROOT = Path(__file__).resolve().parent.parent.parent


def build_dir():
    return Path(os.environ.get("SUITE_BUILD_DIR") or ROOT / "build").resolve()


# What the commands import when they run; tools/setup installs them.
PACKAGES = ("numpy", "scipy", "matplotlib")


class BuildFailed(RunFailed):
    """tools/setup failed; it has said why."""

    def __init__(self):
        super().__init__("the build failed; nothing was run")


def run_setup(progress, build=None):
    """tools/setup for `build` (the default build folder when None), unless
    tools/bench has just run it for that folder; BuildFailed when it fails."""
    build = Path(build or build_dir()).resolve()
    if os.environ.get("SUITE_SETUP_DONE") == "1" and build == build_dir():
        return
    progress.stage(f"build ({build})")
    proc = processes.spawn_group([str(ROOT / "tools" / "setup")], env=dict(os.environ, SUITE_BUILD_DIR=str(build)),
                                 stdin=subprocess.DEVNULL)
    try:
        while not processes.wait_exited(proc, 0.5):
            progress.refresh()
    finally:
        processes.stop_group(proc)
    progress.end_stage()
    if proc.returncode != 0:
        raise BuildFailed()
    if build == build_dir():
        os.environ["SUITE_SETUP_DONE"] = "1"


def ensure_packages(progress):
    """tools/setup first on a machine that lacks the packages a command needs."""
    if any(importlib.util.find_spec(name) is None for name in PACKAGES):
        run_setup(progress)
