"""Parsers and checks for what the suite's programs print.

Each parse_* function takes the text of one run and returns its figures as a
dict, or raises OutputError saying what is wrong: a malformed line, a slice
claimed twice or never, a row out of order, counts that do not add up, or
output that stops early. The runner times only runs that pass.
"""

import math
import re

from bench.catalogue import LARGE_CHUNK_SLICES as WINDOW_CHUNK
from bench.catalogue import LARGE_N as WINDOW_N
from bench.catalogue import LARGE_SLICES as WINDOW_SLICES
from bench.catalogue import SMALL_N as FIXED_N
from bench.catalogue import SMALL_SLICES as FIXED_SLICES
from bench.catalogue import SMALL_WORKERS as FIXED_WORKERS

PROBE_LINE = "Thread probe stopped by unknown exception"

# How each fixed-size program labels its output.
FIXED_TEXTS = {
    "unit_sort": ("Sorted tensor:", "Total thread execution time: "),
    "batch_sort": ("Sorted tensor:", "Total thread execution time: "),
    "deque_sort": ("Sorted tensor", "Total thread execution time: "),
    "pace_sort": ("Sorted tensor:", "Total execution time: "),
}

START_FINISH = re.compile(r"Thread (\d+) (START|FINISH) slice (\d+)")
PER_SLICE = re.compile(r"Thread (\d+) slice (\d+)")
ADAPTIVE = re.compile(r"Thread (\d+) ADAPTIVE slice (\d+) chunk=(\d+)")
WINDOW_CHUNK_LINE = re.compile(
    r"Thread (\d+) gets slice chunk \[(\d+), (\d+)\] \| cwnd=(\d+) \| in_flight=(\d+) \| ewma_raw=(\S+)"
)
THREAD_STATS = re.compile(
    r"Thread (\d+): slices = (\d+), total_time = (\S+) ms(?:, avg_per_slice = (\S+) ms)?"
)
DOUBLE = re.compile(r"-?(?:nan|inf|\d+(?:\.\d+)?(?:e[+-]\d+)?)")


class OutputError(Exception):
    """A run's output is not what the program prints when it works."""


class _Lines:
    """Reads lines in order, failing with the line number on a mismatch."""

    def __init__(self, text):
        if text and not text.endswith("\n"):
            raise OutputError("output does not end with a complete line")
        self.lines = text.split("\n")[:-1] if text else []
        self.pos = 0

    def at_end(self):
        return self.pos >= len(self.lines)

    def peek(self):
        return None if self.at_end() else self.lines[self.pos]

    def take(self, what):
        if self.at_end():
            raise OutputError(f"output ends before {what}")
        self.pos += 1
        return self.lines[self.pos - 1]

    def expect(self, text):
        line = self.take(repr(text))
        if line != text:
            raise OutputError(f"line {self.pos}: expected {text!r}, got {line!r}")

    def match(self, pattern, what):
        line = self.take(what)
        m = pattern.fullmatch(line)
        if not m:
            raise OutputError(f"line {self.pos}: malformed {what}: {line!r}")
        return m

    def labelled(self, label, what, value=r"\d+"):
        line = self.take(what)
        if not line.startswith(label) or not re.fullmatch(value, line[len(label):]):
            raise OutputError(f"line {self.pos}: malformed {what}: {line!r}")
        return line[len(label):]

    def finish(self):
        if not self.at_end():
            raise OutputError(f"line {self.pos + 1}: unexpected text after the total line: {self.peek()!r}")


def _check_worker(worker, workers, pos):
    if worker >= workers:
        raise OutputError(f"line {pos}: worker {worker} out of range (workers: {workers})")


def _read_start_finish(lines, workers, slices):
    """START/FINISH lines: every slice once, by one worker, START first."""
    owner = {}
    open_slice = {}
    per_worker = [[] for _ in range(workers)]
    while lines.peek():
        m = lines.match(START_FINISH, "progress line")
        worker, kind, s = int(m[1]), m[2], int(m[3])
        _check_worker(worker, workers, lines.pos)
        if s >= slices:
            raise OutputError(f"line {lines.pos}: slice {s} is beyond the last slice {slices - 1}")
        if kind == "START":
            if s in owner:
                raise OutputError(f"line {lines.pos}: slice {s} claimed twice")
            if worker in open_slice:
                raise OutputError(f"line {lines.pos}: worker {worker} starts {s} before finishing {open_slice[worker]}")
            owner[s] = worker
            open_slice[worker] = s
            per_worker[worker].append(s)
        else:
            if open_slice.get(worker) != s:
                raise OutputError(f"line {lines.pos}: worker {worker} finishes slice {s} that it did not start")
            del open_slice[worker]
    if open_slice:
        worker, s = next(iter(open_slice.items()))
        raise OutputError(f"slice {s} started by worker {worker} never finished")
    missing = [s for s in range(slices) if s not in owner]
    if missing:
        raise OutputError(f"{len(missing)} slices never claimed, the first {missing[0]}")
    return per_worker


def _read_per_slice(lines, workers, slices):
    """One line per slice (the twin of pace_sort): every slice once."""
    owner = {}
    per_worker = [[] for _ in range(workers)]
    while lines.peek():
        m = lines.match(PER_SLICE, "progress line")
        worker, s = int(m[1]), int(m[2])
        _check_worker(worker, workers, lines.pos)
        if s >= slices:
            raise OutputError(f"line {lines.pos}: slice {s} is beyond the last slice {slices - 1}")
        if s in owner:
            raise OutputError(f"line {lines.pos}: slice {s} claimed twice")
        owner[s] = worker
        per_worker[worker].append(s)
    missing = [s for s in range(slices) if s not in owner]
    if missing:
        raise OutputError(f"{len(missing)} slices never claimed, the first {missing[0]}")
    return per_worker


def _read_adaptive(lines, workers, slices):
    """ADAPTIVE lines: every slice once; one claim's lines share its chunk."""
    owner = {}
    per_worker = [[] for _ in range(workers)]
    claims = []  # (worker, start, chunk) in the order their first lines appear
    pending = {}  # worker -> (next slice of its claim, chunk, lines still due)
    while lines.peek():
        m = lines.match(ADAPTIVE, "progress line")
        worker, s, chunk = int(m[1]), int(m[2]), int(m[3])
        _check_worker(worker, workers, lines.pos)
        if s >= slices:
            raise OutputError(f"line {lines.pos}: slice {s} is beyond the last slice {slices - 1}")
        if s in owner:
            raise OutputError(f"line {lines.pos}: slice {s} claimed twice")
        if chunk < 1:
            raise OutputError(f"line {lines.pos}: chunk {chunk} below 1")
        if worker in pending:
            expected, claim_chunk, due = pending[worker]
            if s != expected or chunk != claim_chunk:
                raise OutputError(
                    f"line {lines.pos}: worker {worker} leaves its claim of {claim_chunk} at slice {expected}"
                )
            due -= 1
        else:
            claims.append((worker, s, chunk))
            claim_chunk, due = chunk, chunk - 1
        if due:
            pending[worker] = (s + 1, claim_chunk, due)
        else:
            pending.pop(worker, None)
        owner[s] = worker
        per_worker[worker].append(s)
    if pending:
        worker, (s, _, due) = next(iter(pending.items()))
        raise OutputError(f"worker {worker}'s claim stops {due} slices short at slice {s}")
    missing = [s for s in range(slices) if s not in owner]
    if missing:
        raise OutputError(f"{len(missing)} slices never claimed, the first {missing[0]}")
    return per_worker, claims


def _read_row(lines, n, r, s):
    """One row of a slice, checked; the error says what is wrong with it."""
    line = lines.take(f"row {r} of slice {s}")
    fields = line.split("\t")
    if len(fields) != n + 1 or fields[-1] != "" or not all(re.fullmatch(r"\d+", f) for f in fields[:-1]):
        raise OutputError(f"line {lines.pos}: malformed row {r} of slice {s}: {line!r}")
    values = [int(f) for f in fields[:-1]]
    if any(v > 255 for v in values):
        raise OutputError(f"line {lines.pos}: a byte above 255 in slice {s}")
    if values != sorted(values):
        raise OutputError(f"line {lines.pos}: row {r} of slice {s} is not ascending: {line!r}")


def _read_tensor(lines, n, slices):
    # A row is n numbers each followed by a tab; one pattern checks its form,
    # and only a row it refuses, or whose bytes are out of range or order, is
    # read again field by field for the reason.
    row = re.compile(r"(?:\d{1,3}\t){%d}" % n)
    for s in range(slices):
        lines.expect("")
        lines.expect(f"Slice {s}:")
        start = lines.pos
        for r, line in enumerate(lines.lines[start:start + n]):
            values = [int(v) for v in line[:-1].split("\t")] if row.fullmatch(line) else None
            if values is None or max(values) > 255 or values != sorted(values):
                lines.pos = start + r
                _read_row(lines, n, r, s)
        if start + n > len(lines.lines):
            lines.pos = len(lines.lines)
            lines.take(f"row {len(lines.lines) - start} of slice {s}")
        lines.pos = start + n


def _read_thread_stats(lines, workers, per_worker_counts):
    lines.expect("")
    lines.expect("Per-thread timing stats:")
    stats = []
    for i in range(workers):
        m = lines.match(THREAD_STATS, f"timing line of thread {i}")
        if int(m[1]) != i:
            raise OutputError(f"line {lines.pos}: timing line of thread {m[1]} where thread {i} was due")
        done, total = int(m[2]), m[3]
        if not DOUBLE.fullmatch(total) or (m[4] is not None and not DOUBLE.fullmatch(m[4])):
            raise OutputError(f"line {lines.pos}: malformed time in {lines.lines[lines.pos - 1]!r}")
        if (m[4] is None) != (done == 0):
            raise OutputError(f"line {lines.pos}: the average must appear exactly when slices were done")
        if done != per_worker_counts[i]:
            raise OutputError(
                f"line {lines.pos}: thread {i} reports {done} slices but its lines name {per_worker_counts[i]}"
            )
        stats.append({"slices": done, "total_time_ms": float(total)})
    return stats


def _total_line(lines, label):
    lines.expect("")
    value = lines.labelled(label, "total line", r"\d+ ms")
    lines.finish()
    return int(value.split()[0])


def parse_fixed_program(program, text, workers=FIXED_WORKERS, per_slice=False):
    """unit_sort, batch_sort, deque_sort and pace_sort; the reference loops'
    small job prints what unit_sort prints, on `workers` threads, or with one
    line per slice (per_slice)."""
    heading, total_label = FIXED_TEXTS[program]
    lines = _Lines(text)
    claims = None
    if program == "pace_sort":
        per_worker, claims = _read_adaptive(lines, workers, FIXED_SLICES)
    elif per_slice:
        per_worker = _read_per_slice(lines, workers, FIXED_SLICES)
    else:
        per_worker = _read_start_finish(lines, workers, FIXED_SLICES)
    lines.expect("")
    lines.expect(heading)
    _read_tensor(lines, FIXED_N, FIXED_SLICES)
    counts = [len(p) for p in per_worker]
    result = {"program": program, "workers": workers, "slices_per_worker": counts, "worker_slices": per_worker}
    if program == "pace_sort":
        result["thread_stats"] = _read_thread_stats(lines, workers, counts)
        result["claims"] = [{"worker": w, "start": s, "chunk": c} for w, s, c in claims]
    result["total_ms"] = _total_line(lines, total_label)
    return result


def parse_window_sort(stdout, stderr):
    if PROBE_LINE not in stderr.split("\n"):
        raise OutputError("standard error lacks the probe's line")
    lines = _Lines(stdout)
    probe_count = int(lines.labelled("Max threads=", "probe count"))
    processors = int(lines.labelled("Processors: ", "processor count"))
    workers = int(lines.labelled("Worker threads: ", "worker count"))
    if processors < 1 or workers != max(1, probe_count // processors):
        raise OutputError(f"{workers} workers do not follow from {probe_count} threads on {processors} processors")
    lines.expect("Initial contention_window: 1")
    lines.expect(f"Chunk size (slices): {WINDOW_CHUNK}")
    lines.expect(f"Tensor bytes: {WINDOW_SLICES * WINDOW_N * WINDOW_N}")

    chunks = []
    per_worker = [0] * workers
    expected_start = 0
    while lines.peek():
        m = lines.match(WINDOW_CHUNK_LINE, "chunk line")
        worker, first, last, cwnd, in_flight = (int(m[i]) for i in range(1, 6))
        reading = m[6]
        _check_worker(worker, workers, lines.pos)
        expected_last = min(expected_start + WINDOW_CHUNK, WINDOW_SLICES) - 1
        if expected_start >= WINDOW_SLICES or (first, last) != (expected_start, expected_last):
            raise OutputError(f"line {lines.pos}: chunk [{first}, {last}] where [{expected_start}, {expected_last}] was due")
        if not 1 <= in_flight <= cwnd:
            raise OutputError(f"line {lines.pos}: {in_flight} chunks in flight with a window of {cwnd}")
        if not DOUBLE.fullmatch(reading):
            raise OutputError(f"line {lines.pos}: malformed reading {reading!r}")
        expected_start = last + 1
        per_worker[worker] += last - first + 1
        chunks.append({"worker": worker, "start": first, "cwnd": cwnd, "in_flight": in_flight,
                       "ewma_raw": float(reading)})
    if expected_start != WINDOW_SLICES:
        raise OutputError(f"chunks stop at slice {expected_start} of {WINDOW_SLICES}")
    if chunks[0]["cwnd"] != 1 or chunks[0]["in_flight"] != 1:
        raise OutputError("the first chunk line must show a window of 1 with 1 chunk in flight")

    stats = _read_thread_stats(lines, workers, per_worker)
    lines.expect("")
    lines.expect("Final scheduler state:")
    final_window = int(lines.labelled("contention_window = ", "final window"))
    final_reading = float(lines.labelled("final_ewma_utilization_raw = ", "final reading", DOUBLE.pattern))
    total_ms = _total_line(lines, "Total execution time: ")
    windows = [c["cwnd"] for c in chunks]
    return {
        "program": "window_sort",
        "probe_count": probe_count,
        "processors": processors,
        "workers": workers,
        "slices_per_worker": per_worker,
        "thread_stats": stats,
        "chunks": chunks,
        "final_window": final_window,
        "final_ewma_raw": final_reading,
        "window_halvings": sum(1 for a, b in zip(windows, windows[1:]) if b < a),
        "total_ms": total_ms,
    }


REFERENCE_CHUNK_LINE = re.compile(r"Thread (\d+) gets slice chunk \[(\d+), (\d+)\]")


def parse_reference_large(text, threads):
    """The reference loops' large job: one line per chunk of 100 slices, each
    chunk once in any order, then the total line."""
    lines = _Lines(text)
    seen = set()
    per_worker = [0] * threads
    while lines.peek():
        m = lines.match(REFERENCE_CHUNK_LINE, "chunk line")
        worker, first, last = int(m[1]), int(m[2]), int(m[3])
        _check_worker(worker, threads, lines.pos)
        if first % WINDOW_CHUNK or first >= WINDOW_SLICES or last != min(first + WINDOW_CHUNK, WINDOW_SLICES) - 1:
            raise OutputError(f"line {lines.pos}: chunk [{first}, {last}] is not a chunk of {WINDOW_CHUNK}")
        if first in seen:
            raise OutputError(f"line {lines.pos}: chunk [{first}, {last}] claimed twice")
        seen.add(first)
        per_worker[worker] += last - first + 1
    if len(seen) != WINDOW_SLICES // WINDOW_CHUNK:
        raise OutputError(f"{WINDOW_SLICES // WINDOW_CHUNK - len(seen)} chunks never claimed")
    return {"workers": threads, "slices_per_worker": per_worker, "total_ms": _total_line(lines, "Total execution time: ")}


def parse_row_demo(text):
    lines = _Lines(text)
    initial_a = [int(v) for v in lines.labelled("Initial a: ", "line 1", r"\d+( \d+){9}").split()]
    lines.expect("Initial c: 1 2 3 4 5")
    lines.expect("c[0] = 1")
    lines.expect(f"a[0] = {initial_a[0]}")
    lines.expect("Modified a[0] = 3")
    lines.expect("Quick sort: " + " ".join(str(v) for v in sorted([3] + initial_a[1:])))
    lines.expect("Enumeration sort: 1 2 3 5 8")
    lines.finish()
    return {"program": "row_demo", "initial_a": initial_a}


def _no_stderr(stderr):
    if stderr:
        raise OutputError(f"unexpected standard error: {stderr.splitlines()[0]!r}")


def _fixed(program):
    def parse(stdout, stderr, threads):
        _no_stderr(stderr)
        return parse_fixed_program(program, stdout)
    return parse


def _reference_small(per_slice):
    def parse(stdout, stderr, threads):
        _no_stderr(stderr)
        return parse_fixed_program("unit_sort", stdout, workers=threads, per_slice=per_slice)
    return parse


def _reference_large(stdout, stderr, threads):
    _no_stderr(stderr)
    return parse_reference_large(stdout, threads)


def _window(stdout, stderr, threads):
    return parse_window_sort(stdout, stderr)


def _row_demo(stdout, stderr, threads):
    _no_stderr(stderr)
    return parse_row_demo(stdout)


# A catalogue row names its parser here: (stdout, stderr, threads) -> figures.
PARSERS = {
    "unit_sort": _fixed("unit_sort"),
    "batch_sort": _fixed("batch_sort"),
    "deque_sort": _fixed("deque_sort"),
    "pace_sort": _fixed("pace_sort"),
    "reference_start_finish": _reference_small(per_slice=False),
    "reference_per_slice": _reference_small(per_slice=True),
    "reference_large": _reference_large,
    "window_sort": _window,
    "row_demo": _row_demo,
}


def check_exit(status, stderr):
    if status != 0:
        last = stderr.strip().splitlines()[-1] if stderr.strip() else "no message"
        raise OutputError(f"exit status {status}: {last}")


def fine_interval_us(interval, reported_ms, workers):
    """The timed interval in microseconds from the timer's record (the
    interval timer's or a library loop's own), checked against the run: the
    timer saw as many threads as the run had workers, and the whole
    milliseconds the run printed are the floor of the fine figure, within one
    millisecond (the two clocks are read a few instructions apart)."""
    if interval is None:
        raise OutputError("the interval timer wrote no record")
    if "error" in interval:
        raise OutputError(f"the interval timer: {interval['error']}")
    if interval.get("threads") != workers:
        raise OutputError(f"the interval timer saw {interval.get('threads')} threads where the run had {workers}")
    timed_us = (interval["end_ns"] - interval["start_ns"]) / 1000
    if timed_us < 0 or abs(reported_ms - math.floor(timed_us / 1000)) > 1:
        raise OutputError(f"the run reports {reported_ms} ms but its interval measures {timed_us:.0f} us")
    return timed_us
