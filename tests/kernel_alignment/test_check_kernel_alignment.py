"""check_kernel_alignment.py on scratch builds (scratch/CMakeLists.txt) of two
units that compile the row kernel in and one that does not: it passes when
both kernel units carry the flags, and fails when one lacks them, when a later
option undoes one, when no unit compiles the kernel in, and when the units are
not compiled yet. The kernel's headers sit in a folder whose name holds a
space, as a checkout's path may, which the dependency files escape."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
PROJECT = HERE.parent.parent
FLAGS = os.environ.get("SUITE_KERNEL_ALIGNMENT_FLAGS", "-falign-functions=64 -falign-loops=32 -falign-jumps=32").split()
# The flag that the scratch build's later -falign-functions=16 undoes.
FUNCTIONS_FLAG = next(flag for flag in FLAGS if flag.startswith("-falign-functions="))

# (scratch case, build it, expected status, expected line of the check's output)
CASES = {
    "aligned": ("aligned", True, 0, f"check_kernel_alignment: 2 units compile the kernel in, each with {' '.join(FLAGS)}"),
    "one_target_without": ("one_without", True, 1, f"compiles the kernel in without {' '.join(FLAGS)}"),
    "flag_undone_later": ("undone", True, 1, f"compiles the kernel in without {FUNCTIONS_FLAG}"),
    "no_kernel_unit": ("no_kernel", True, 1, "check_kernel_alignment: no unit of"),
    "not_compiled": ("aligned", False, 1, "not compiled yet"),
}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}{result.stderr}"


@pytest.mark.parametrize("case", CASES)
def test_check_on_scratch_build(case, tmp_path):
    scratch_case, build_it, status, expected = CASES[case]
    headers = tmp_path / "kernel headers"
    headers.mkdir()
    shutil.copy(PROJECT / "core" / "sort_kernels.hpp", headers)
    shutil.copy(PROJECT / "librow" / "include" / "row.hpp", headers)
    build = tmp_path / "build"
    run(["cmake", "-S", HERE / "scratch", "-B", build, f"-DCASE={scratch_case}", f"-DKERNEL_INCLUDES={headers}",
         f"-DFLAGS={';'.join(FLAGS)}"])
    if build_it:
        run(["cmake", "--build", build])
    result = subprocess.run([sys.executable, HERE / "check_kernel_alignment.py", build / "compile_commands.json",
                             headers / "sort_kernels.hpp", *FLAGS], capture_output=True, text=True, timeout=60)
    output = result.stdout + result.stderr
    assert result.returncode == status, output
    assert expected in output
    if case == "one_target_without":
        assert "second_sorts.dir" in output and "first_sorts.dir" not in output
