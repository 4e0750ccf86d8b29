"""Every command of tools/bench on its defaults, and every example of the
README as it is written, on the real programs. They run in a copy of the
checkout with this build, so that the report/ they write is the copy's; a
default that would take minutes gets the smallest rounds and loads its
options allow, and nothing else changed."""

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BIN

ROOT = Path(__file__).resolve().parent.parent
# What the examples may take here, each; a hang fails the test instead.
TIMEOUT_S = 900
# Examples that this test cannot run as written, with the reason.
NOT_RUN = {
    "tools/test": "it runs this test",
    "tools/bench fleet": "it needs a Slurm cluster: bench/tests/test_fleet.py runs the README's fleet examples as "
                         "written on a Slurm of three nodes that it starts",
}


def readme_examples():
    """The commands in the README's sh blocks, in their order."""
    text = (ROOT / "README.md").read_text()
    found = []
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        for line in block.splitlines():
            command = line.split("#", 1)[0].strip()
            if command.startswith("tools/"):
                found.append(command)
    return found


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    """A copy of the checkout's sources (not its builds or reports), and the
    environment that runs tools/bench there on this build, built already."""
    copy = tmp_path_factory.mktemp("suite") / "checkout"
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode == 0 and listed.stdout:
        for name in listed.stdout.split("\0"):
            if name and (ROOT / name).is_file():
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(ROOT / name, copy / name)
    else:
        shutil.copytree(ROOT, copy, ignore=shutil.ignore_patterns("build*", "report*", ".git", "__pycache__"))
    env = dict(os.environ, SUITE_BUILD_DIR=str(BIN.parent), SUITE_SETUP_DONE="1")
    return copy, env


def bench(checkout, command, extra_env=()):
    copy, env = checkout
    done = subprocess.run(["bash", "-c", command], cwd=copy, env={**env, **dict(extra_env)},
                          capture_output=True, text=True, timeout=TIMEOUT_S)
    assert "Traceback" not in done.stderr, done.stderr
    return done


def test_the_readme_names_its_examples():
    examples = readme_examples()
    assert examples[:2] == ["tools/bench", "tools/test"]
    assert any(e.startswith("tools/bench compare ") for e in examples)


def test_every_readme_example_runs_as_written(checkout):
    copy, _ = checkout
    ran = []
    for example in readme_examples():
        if any(example == skipped or example.startswith(skipped + " ") for skipped in NOT_RUN):
            continue
        if " compare report-before report" in example:
            # The README's "before": a report kept from an earlier run, here the main job's own.
            shutil.copytree(copy / "report", copy / "report-before")
        done = bench(checkout, example)
        assert done.returncode == 0, f"{example}: status {done.returncode}\n{done.stderr[-3000:]}"
        ran.append(example)
    assert {e.split()[1] if len(e.split()) > 1 else "run" for e in ran} >= {"run", "sweep", "interfere", "compare"}
    # The main job's report kept the sweep's and interfere's, written after it, inside it.
    assert {p.name for p in (copy / "report").iterdir()} >= {"results.json", "report.md", "sweep", "interfere"}


# Defaults, with the smallest rounds and loads where the default takes
# minutes (the main job's own default is the README's first example).
DEFAULTS = [
    ("tools/bench interfere --load 0 --rounds 1", "interfere/interfere.json", "interfere"),
    ("tools/bench sweep --rounds 1", "sweep/sweep.json", "sweep"),
    ("tools/bench micro", "micro/micro.json", "micro"),
]


@pytest.mark.parametrize("command, report, kind", DEFAULTS, ids=[c for c, _, _ in DEFAULTS])
def test_every_command_runs_to_status_0_on_its_defaults(checkout, command, report, kind):
    copy, _ = checkout
    done = bench(checkout, command + " --quiet")
    assert done.returncode == 0, f"{command}: status {done.returncode}\n{done.stderr[-3000:]}"
    assert done.stdout.splitlines()[-1].startswith(f"report: {copy / 'report'}")
    assert json.loads((copy / "report" / report).read_text())["kind"] == kind


def test_openmp_bindings_in_the_environment_reach_the_twins_and_pin_nothing(checkout, tmp_path):
    # libgomp, loaded into the runner by matplotlib, would bind the runner's
    # thread by OMP_PROC_BIND, and every program it starts would inherit it.
    out = tmp_path / "report"
    done = bench(checkout, f"tools/bench --rounds 1 --programs unit_sort --out '{out}'",
                 extra_env={"OMP_PROC_BIND": "true", "OMP_PLACES": "cores"})
    assert done.returncode == 0, done.stderr
    described = json.loads((out / "results.json").read_text())["machine"]
    assert described["affinity"] == sorted(os.sched_getaffinity(0))
    assert described["omp_env"] == {"OMP_PLACES": "cores", "OMP_PROC_BIND": "true"}
    assert "OpenMP settings in the environment reach the library twins, not the schedulers: OMP_PLACES=cores, " \
           "OMP_PROC_BIND=true" in done.stderr
    twin = [r for r in json.loads((out / "results.json").read_text())["runs"] if r["job"] == "omp_dynamic1"]
    assert twin and all(r["checked"] for r in twin)
