"""The fakes of the runner's tests: the output of well-formed runs, scripts
named like the suite's programs that print one (or fail, hang, disagree with
the timer, or interrupt the runner, as told) and write the interval timer's
record themselves, and the checks that a process the tests started has
ended."""

import json
import random
import stat
import sys
import textwrap
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from bench import catalogue  # noqa: E402
from bench.runner import checks  # noqa: E402

PYTHON = "/usr/bin/python3"


def bench_command(*argv):
    """tools/bench with these arguments, as a user runs it."""
    return [str(ROOT / "tools" / "bench"), *argv]


def fixed_output(program, workers=4, slices=500, n=6):
    """A well-formed run: the workers take turns at the claims, which are the
    program's fixed chunks (so deque_sort's workers each empty just their own
    queue) or, for pace_sort, each sized as a worker's first claim is."""
    rng = random.Random(program)
    heading, total = checks.fixed_texts(program)
    lines = []
    counts = [0] * workers
    if program == "pace_sort":
        start, worker = 0, 0
        while start < slices:
            chunk = min(max(1, (slices - start) // workers), slices - start)
            lines += [f"Thread {worker} ADAPTIVE slice {s} chunk={chunk}" for s in range(start, start + chunk)]
            counts[worker] += chunk
            start, worker = start + chunk, (worker + 1) % workers
    else:
        size = catalogue.strategy(program).chunk_slices
        for start in range(0, slices, size):
            worker = start // size % workers
            for s in range(start, min(start + size, slices)):
                lines += [f"Thread {worker} START slice {s}", f"Thread {worker} FINISH slice {s}"]
                counts[worker] += 1
    lines += ["", heading]
    for s in range(slices):
        lines += ["", f"Slice {s}:"]
        lines += ["".join(f"{v}\t" for v in sorted(rng.randrange(256) for _ in range(n))) for _ in range(n)]
    if program == "pace_sort":
        lines += ["", "Per-thread timing stats:"]
        lines += [f"Thread {i}: slices = {c}, total_time = {c * 0.01:g} ms" + (", avg_per_slice = 0.01 ms" if c else "")
                  for i, c in enumerate(counts)]
    lines += ["", f"{total}7 ms"]
    return "\n".join(lines) + "\n"


def window_output(probe=64, processors=16):
    """A well-formed run: the workers take turns at the claims, and before
    each claim the oldest chunks finish until 1, 2 or 3 (in turn) will be in
    flight within the window; each finish grows the window by one up to the
    worker count, as a reading between 0 and the processor count does."""
    workers = max(1, probe // processors)
    lines = [f"Max threads={probe}", f"Processors: {processors}", f"Worker threads: {workers}",
             "Initial contention_window: 1", "Chunk size (slices): 100", "Tensor bytes: 50000000"]
    counts = [0] * workers
    window, in_flight = 1, 0
    for c in range(5000):
        while in_flight >= min(1 + c % 3, window):
            in_flight -= 1
            window = min(window + 1, workers)
        in_flight += 1
        worker = c % workers
        lines.append(f"Thread {worker} gets slice chunk [{c * 100}, {c * 100 + 99}] | cwnd={window} | "
                     f"in_flight={in_flight} | ewma_raw={0 if c == 0 else 3.5}")
        counts[worker] += 100
    lines += ["", "Per-thread timing stats:"]
    lines += [f"Thread {i}: slices = {c}, total_time = 12.5 ms, avg_per_slice = {12.5 / c:g} ms"
              for i, c in enumerate(counts)]
    lines += ["", "Final scheduler state:", f"contention_window = {window}", "final_ewma_utilization_raw = 2.25",
              "", "Total execution time: 180 ms"]
    return "\n".join(lines) + "\n", checks.PROBE_LINE + "\n"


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


def install(bin_dir, programs=("unit_sort", "window_sort"), prints_as=None):
    """Fakes of these programs in bin_dir, each printing what the program
    prints_as names (itself unless named) prints; returns bin_dir."""
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    for program in programs:
        like = (prints_as or {}).get(program, program)
        if like == "window_sort":
            stdout, stderr = window_output()
            figures = {"total_ms": 180, "workers": 4}
        else:
            stdout, stderr = fixed_output(like), ""
            figures = {"total_ms": 7, "workers": 4}
        (bin_dir / f"{program}.stdout").write_text(stdout)
        (bin_dir / f"{program}.stderr").write_text(stderr)
        (bin_dir / f"{program}.json").write_text(json.dumps(figures))
        script = bin_dir / program
        script.write_text(SCRIPT)
        script.chmod(script.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bin_dir


# A sweep harness that answers every pass at once: 1,000 ns per worker's
# share, and on a verify pass one claim per slice.
FAKE_HARNESS = textwrap.dedent("""\
    #!/usr/bin/python3
    import sys
    for line in sys.stdin:
        words = line.split()
        if words[:1] == ["pass"]:
            workers, slices, mode = int(words[2]), int(words[4]), words[6]
            claims = slices if mode == "verify" and words[1] != "seq" else -1
            print(f"ok {1000 * slices // workers} {claims}", flush=True)
        else:
            print("fail bad command", flush=True)
    """)


def install_harnesses(bin_dir, names):
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    for name in names:
        (bin_dir / name).write_text(FAKE_HARNESS)
        (bin_dir / name).chmod(0o755)
    return bin_dir


def gone(pid):
    """True when the process has ended (a zombie waiting for its reaper counts)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


def eventually(condition, what, deadline_s=30, poll_s=0.01):
    """Waits for condition() to hold and returns what it gave. A killed
    process that nobody waits for (a group member other than the leader)
    ends a moment after the kill."""
    deadline = time.monotonic() + deadline_s
    while True:
        found = condition()
        if found:
            return found
        assert time.monotonic() < deadline, what
        time.sleep(poll_s)


def assert_pandas_loses_nothing(path):
    """Every cell of the CSV file that holds text is a value to pandas too:
    no word of ours ("null", "NA", "none") that CSV readers take for missing."""
    import csv

    import pandas

    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    frame = pandas.read_csv(path, dtype=str)
    assert list(frame.columns) == list(rows[0]) if rows else True
    for i, row in enumerate(rows):
        for column, text in row.items():
            if text != "":
                assert not pandas.isna(frame.at[i, column]), f"{path.name}: {column} {text!r} reads as missing"


def assert_matches_schema(path):
    """The report at path is valid against its kind's JSON Schema in docs/schemas/."""
    import jsonschema

    document = json.loads(Path(path).read_text())
    schema = json.loads((ROOT / "docs" / "schemas" / f"{document['kind']}.schema.json").read_text())
    jsonschema.Draft202012Validator.check_schema(schema)
    errors = sorted(jsonschema.Draft202012Validator(schema).iter_errors(document), key=lambda e: list(e.path))
    assert not errors, "; ".join(f"{'/'.join(map(str, e.path))}: {e.message}" for e in errors[:5])
