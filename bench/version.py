"""The suite's one version: CMake's project(VERSION), read from the
top-level CMakeLists.txt, so that the build, tools/bench --version and every
report say the same."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def suite_version():
    try:
        text = (ROOT / "CMakeLists.txt").read_text()
    except OSError:
        return "unknown"
    found = re.search(r"^project\(\s*\w+\s+VERSION\s+([0-9][0-9.]*)", text, re.MULTILINE)
    return found[1] if found else "unknown"
