"""check_abi.sh on scratch copies of librow, each built as the build's twin
of librow is (scratch/CMakeLists.txt) and compared with the stored baseline:
the sources as they are keep the ABI, row<T>'s two members in the other order
or a removed explicit instantiation break it, and a new SOVERSION lets the
break through."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
LIBROW = HERE.parent.parent / "librow"
SETTINGS = Path(os.environ["SUITE_ABI_SETTINGS"]).resolve()
SHIPPED = Path(os.environ["SUITE_ABI_SHIPPED"]).absolute()
BASELINE = HERE / f"{SHIPPED.name}.abi"


def replace(path, old, new):
    text = path.read_text()
    assert text.count(old) == 1, f"{path} no longer holds {old!r} once"
    path.write_text(text.replace(old, new))


def swap_members(source):
    replace(source / "include" / "row.hpp", "    T* elements_;\n    unsigned int count_;\n",
            "    unsigned int count_;\n    T* elements_;\n")


def remove_unsigned_char_row(source):
    replace(source / "row.cpp", "template class row<unsigned char>;\n", "")


# (edit, SOVERSION (None: the twin's), compared with the shipped library's
# symbols, expected status, expected lines of the check's output)
CASES = {
    "unchanged": (None, None, True, 0, [f"check_abi: {SHIPPED.name} keeps the ABI of {SHIPPED.name}"]),
    "members_swapped": (swap_members, None, False, 1, [
        "keeps its SONAME: raise its SOVERSION",
        "'int* elements_' offset changed from 0 to 64 (in bits)",
        "'unsigned char* elements_' offset changed from 0 to 64 (in bits)",
    ]),
    "symbol_removed": (remove_unsigned_char_row, None, False, 1, [
        "keeps its SONAME: raise its SOVERSION",
        "[D] 'method unsigned char& row<unsigned char>::at(unsigned int)'",
    ]),
    "members_swapped_new_soversion": (swap_members, "99", False, 0, [
        f"check_abi: librow.so.99 breaks the ABI of {SHIPPED.name}, as its new SOVERSION says",
    ]),
}


def run(command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"{command} failed:\n{result.stdout}{result.stderr}"


@pytest.mark.parametrize("case", CASES)
def test_check_abi_on_scratch_copy(case, tmp_path):
    edit, soversion, against_shipped, status, expected = CASES[case]
    source = tmp_path / "librow"
    (source / "include").mkdir(parents=True)
    shutil.copy(LIBROW / "row.cpp", source)
    shutil.copy(LIBROW / "include" / "row.hpp", source / "include")
    if edit:
        edit(source)
    build = tmp_path / "build"
    configure = ["cmake", "-S", HERE / "scratch", "-B", build, f"-DSETTINGS={SETTINGS}", f"-DSOURCE={source}"]
    if soversion:
        configure.append(f"-DSOVERSION={soversion}")
    run(configure)
    run(["cmake", "--build", build])
    soname = f"librow.so.{soversion}" if soversion else SHIPPED.name
    check = [HERE / "check_abi.sh", BASELINE, build / soname, source / "include"]
    if against_shipped:
        check.append(SHIPPED)
    result = subprocess.run(check, capture_output=True, text=True, timeout=120)
    output = result.stdout + result.stderr
    assert result.returncode == status, output
    for line in expected:
        assert line in output, output
