"""The build that a command runs: tools/setup, once per run of tools/bench."""

import importlib.util
import os
import subprocess
from pathlib import Path

from bench.runner import ends, options, processes
from bench.runner.ends import RunFailed
from bench.runner.options import UsageError

ROOT = Path(__file__).resolve().parent.parent.parent


def build_dir():
    return Path(os.environ.get("SUITE_BUILD_DIR") or ROOT / "build").resolve()


# What the commands import when they run; tools/setup installs them.
PACKAGES = ("numpy", "scipy", "matplotlib", "jsonschema")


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
    # In the runner's own session, with its terminal: sudo may have to ask
    # for a password, and a Ctrl-C reaches apt-get and the build themselves,
    # which end as they end on one; a signal to the runner alone ends them.
    with ends.held():
        proc = subprocess.Popen([str(ROOT / "tools" / "setup")], env=dict(os.environ, SUITE_BUILD_DIR=str(build)),
                                preexec_fn=ends.unblock_in_child)
    try:
        while True:
            try:
                proc.wait(timeout=0.5)
                break
            except subprocess.TimeoutExpired:
                progress.refresh()
    except BaseException:
        if proc.poll() is None:
            processes.terminate_tree(proc)
        raise
    progress.end_stage()
    if proc.returncode != 0:
        raise BuildFailed()
    if build == build_dir():
        os.environ["SUITE_SETUP_DONE"] = "1"


def add_arguments(parser):
    """The build folder a command runs, the same options in every command."""
    parser.add_argument("--build-dir", type=options.PATH, default=None, metavar="DIR",
                        help="the build to run (default $SUITE_BUILD_DIR, else build/); a folder named here must "
                        "exist")
    parser.add_argument("--no-build", action="store_true", help="run the build as it is, without tools/setup")


def prepare(args, progress):
    """The build folder the options name, made current by tools/setup unless
    --no-build; UsageError for a named folder that does not exist, where
    tools/setup would make a build wherever a typo pointed."""
    folder = Path(args.build_dir or build_dir()).resolve()
    if args.build_dir is not None and not folder.is_dir():
        raise UsageError(f"--build-dir {args.build_dir}: no such folder (a build of the suite, as tools/setup "
                         "makes with SUITE_BUILD_DIR)")
    if not args.no_build:
        run_setup(progress, folder)
    return folder


def ensure_packages(progress):
    """tools/setup first on a machine that lacks the packages a command needs."""
    if any(importlib.util.find_spec(name) is None for name in PACKAGES):
        run_setup(progress)
