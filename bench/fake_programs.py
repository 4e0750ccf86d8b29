"""Fake programs for the runner's tests: scripts named like the suite's
programs that print a well-formed run (or fail, hang, disagree with the
timer, or interrupt the runner, as told) and write the interval timer's
record themselves; and the checks that a process the tests started has
ended."""

import json
import stat
import textwrap
import time
from pathlib import Path

from test_suite_output import fixed_output, window_output

SCRIPT = textwrap.dedent('''\
    #!/usr/bin/python3
    import json, os, signal, sys, time
    from pathlib import Path
    here = Path(__file__).resolve().parent
    name = Path(sys.argv[0]).name
    count = here / f"{name}.count"
    calls = int(count.read_text()) + 1 if count.exists() else 1
    count.write_text(str(calls))
    behaviour = os.environ.get("FAKE_" + name.upper(), "ok")
    if behaviour == f"interrupt:{calls}":
        (here / f"{name}.pid").write_text(str(os.getpid()))
        os.kill(os.getppid(), signal.SIGINT)
        time.sleep(60)
    if behaviour == "hang":
        time.sleep(60)
    if behaviour == "fail":
        sys.stderr.write("Failed to start worker thread 2 of 4: Resource temporarily unavailable\\n")
        sys.exit(1)
    sys.stdout.write((here / f"{name}.stdout").read_text())
    sys.stderr.write((here / f"{name}.stderr").read_text())
    figures = json.loads((here / f"{name}.json").read_text())
    late_ms = 3.5 if behaviour == "disagree" else 0.5
    record = {"start_ns": 10**9, "end_ns": 10**9 + int((figures["total_ms"] + late_ms) * 1e6),
              "threads": figures["workers"]}
    Path(os.environ["SUITE_INTERVAL_FILE"]).write_text(json.dumps(record))
''')


def install(bin_dir, programs=("unit_sort", "window_sort")):
    """Fakes of these programs in bin_dir; returns bin_dir."""
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    for program in programs:
        if program == "window_sort":
            stdout, stderr = window_output()
            figures = {"total_ms": 180, "workers": 4}
        else:
            stdout, stderr = fixed_output(program), ""
            figures = {"total_ms": 7, "workers": 4}
        (bin_dir / f"{program}.stdout").write_text(stdout)
        (bin_dir / f"{program}.stderr").write_text(stderr)
        (bin_dir / f"{program}.json").write_text(json.dumps(figures))
        script = bin_dir / program
        script.write_text(SCRIPT)
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bin_dir


def gone(pid):
    """True when the process has ended (a zombie waiting for its reaper counts)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def eventually(condition, what, deadline_s=30):
    """Waits for condition() to hold. A killed process that nobody waits for
    (a group member other than the leader) ends a moment after the kill."""
    deadline = time.monotonic() + deadline_s
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)
