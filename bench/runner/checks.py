"""Parsers and checks for what the suite's programs print.

Each parse_* function takes the text of one run and returns its figures as a
dict, or raises OutputError saying what is wrong: a malformed line, a slice
claimed twice or never, a row out of order, counts that do not add up, output
that stops early, or progress lines that the program's way of handing out
work cannot produce. The runner times only runs that pass.

Workers write each progress line whole, but the lines of different workers
interleave in any order, so the small programs' lines are checked worker by
worker, each in its own program order. window_sort prints under its one
lock, so its lines are also in claim order.
"""

import heapq
import math
import re

from bench.catalogue import LARGE_CHUNK_SLICES as WINDOW_CHUNK
from bench.catalogue import LARGE_N as WINDOW_N
from bench.catalogue import LARGE_SLICES as WINDOW_SLICES
from bench.catalogue import SMALL_N as FIXED_N
from bench.catalogue import SMALL_SLICES as FIXED_SLICES
from bench.catalogue import SMALL_WORKERS as FIXED_WORKERS
from bench.catalogue import FIXED_SCHEDULER, strategy

PROBE_LINE = "Thread probe stopped by unknown exception"


def fixed_texts(program):
    """(the heading of its printed tensor, the label of its total line), as
    a fixed-size scheduler's catalogue row gives them."""
    row = strategy(program)
    return row.heading, row.total_label

START_FINISH = re.compile(r"Thread ([0-9]+) (START|FINISH) slice ([0-9]+)")
PER_SLICE = re.compile(r"Thread ([0-9]+) slice ([0-9]+)")
ADAPTIVE = re.compile(r"Thread ([0-9]+) ADAPTIVE slice ([0-9]+) chunk=([0-9]+)")
WINDOW_CHUNK_LINE = re.compile(
    r"Thread ([0-9]+) gets slice chunk \[([0-9]+), ([0-9]+)\] \| cwnd=([0-9]+) \| in_flight=([0-9]+) \| ewma_raw=(\S+)"
)
THREAD_STATS = re.compile(
    r"Thread ([0-9]+): slices = ([0-9]+), total_time = (\S+) ms(?:, avg_per_slice = (\S+) ms)?"
)
DOUBLE = re.compile(r"-?(?:nan|inf|[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]+)?)")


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

    def labelled(self, label, what, value=r"[0-9]+"):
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
    """START/FINISH lines: every slice once, by one worker, START first.
    Returns each worker's slices in its order and the lines of their STARTs."""
    owner = {}
    open_slice = {}
    per_worker = [[] for _ in range(workers)]
    start_lines = [[] for _ in range(workers)]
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
            start_lines[worker].append(lines.pos)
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
    return per_worker, start_lines


def _span(first, size, slices):
    last = min(first + size, slices) - 1
    return f"slice {first}" if last == first else f"[{first}, {last}]"


def _worker_chunks(per_worker, start_lines, size, slices):
    """Each worker's slices cut into the chunks of `size` it claimed whole
    (aligned from slice 0, the last one clipped) and ran in ascending order:
    per worker, the first slice and START line of each chunk in its order."""
    chunks = []
    for worker, (mine, at) in enumerate(zip(per_worker, start_lines)):
        firsts = []
        i = 0
        while i < len(mine):
            first = mine[i] - mine[i] % size
            end = min(first + size, slices)
            if mine[i] != first:
                raise OutputError(f"line {at[i]}: worker {worker} starts slice {mine[i]} inside the chunk "
                                  f"{_span(first, size, slices)}")
            firsts.append((first, at[i]))
            for due in range(first + 1, end):
                i += 1
                if i == len(mine):
                    raise OutputError(f"worker {worker} stops inside its chunk {_span(first, size, slices)} "
                                      f"before slice {due}")
                if mine[i] != due:
                    raise OutputError(f"line {at[i]}: worker {worker} leaves its chunk {_span(first, size, slices)} "
                                      f"for slice {mine[i]} where {due} was due")
            i += 1
        chunks.append(firsts)
    return chunks


def _check_rising_claims(chunks, size, slices):
    """A shared cursor that only rises: each worker's chunks ascend."""
    for worker, firsts in enumerate(chunks):
        for (before, _), (first, at) in zip(firsts, firsts[1:]):
            if first < before:
                raise OutputError(f"line {at}: worker {worker} claims {_span(first, size, slices)} after "
                                  f"{_span(before, size, slices)} from a cursor that only rises")


def _check_deque_order(chunks, size, slices):
    """deque_sort deals chunk c to queue c % workers; a worker takes from the
    front of its own queue until it is empty, then steals one chunk at a time
    from the back of the lowest-numbered other queue that is not empty. Queues
    only shrink, so a worker's own chunks are the front of its queue in order,
    none follows its first steal, its victims never go down (a queue it passed
    was empty), and what it steals from one queue descends."""
    workers = len(chunks)
    for worker, firsts in enumerate(chunks):
        taken = 0
        stolen = None  # (queue, first slice) of its latest steal
        for first, at in firsts:
            queue = first // size % workers
            here = _span(first, size, slices)
            if queue == worker:
                if stolen:
                    raise OutputError(f"line {at}: worker {worker} takes {here} from its own queue after stealing "
                                      f"{_span(stolen[1], size, slices)} from queue {stolen[0]}")
                front = (worker + taken * workers) * size
                if first != front:
                    raise OutputError(f"line {at}: worker {worker} takes {here} from its queue where "
                                      f"{_span(front, size, slices)}, the front, was due")
                taken += 1
                continue
            if stolen and queue < stolen[0]:
                raise OutputError(f"line {at}: worker {worker} steals {here} from queue {queue} after stealing "
                                  f"from queue {stolen[0]}: queue {queue} was empty when it passed it")
            if stolen and queue == stolen[0] and first > stolen[1]:
                raise OutputError(f"line {at}: worker {worker} steals {here} from the back of queue {queue} after "
                                  f"{_span(stolen[1], size, slices)}, which lay nearer the front")
            stolen = (queue, first)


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
    """ADAPTIVE lines: every slice once; a claim is `chunk` consecutive
    slices of one worker, each line naming the chunk, from 1 to what remains;
    a worker's claims ascend (one cursor), and its first is sized without
    speed figures: a worker's share of what remains."""
    owner = {}
    per_worker = [[] for _ in range(workers)]
    claims = []  # (worker, start, chunk) in the order their first lines appear
    pending = {}  # worker -> (next slice of its claim, chunk, lines still due)
    last_start = {}  # worker -> start of its latest claim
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
            remaining = slices - s
            if chunk > remaining:
                raise OutputError(f"line {lines.pos}: chunk {chunk} at slice {s} exceeds the {remaining} slices left")
            if worker in last_start:
                if s < last_start[worker]:
                    raise OutputError(f"line {lines.pos}: worker {worker} claims slice {s} after slice "
                                      f"{last_start[worker]} from a cursor that only rises")
            else:
                share = min(max(1, remaining // workers), remaining)
                if chunk != share:
                    raise OutputError(f"line {lines.pos}: worker {worker}'s first claim at slice {s} has chunk "
                                      f"{chunk} where its share {share} of the {remaining} slices left was due")
            last_start[worker] = s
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
    if len(fields) != n + 1 or fields[-1] != "" or not all(re.fullmatch(r"[0-9]+", f) for f in fields[:-1]):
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
    row = re.compile(r"(?:[0-9]{1,3}\t){%d}" % n)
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


def _printed_range(text):
    """The values that print as `text` to six significant digits (the
    stream's default %g), widened a little beyond float rounding."""
    value = float(text)
    if value == 0 or not math.isfinite(value):
        return value, value
    half = 10.0 ** (int(f"{value:e}".split("e")[1]) - 5) / 2 * 1.001
    return value - half, value + half


def _average_agrees(total, done, average):
    """Whether `average` prints some total that prints as `total`, divided by
    `done`: rounding to six digits keeps order, so the printed average lies
    between the printed averages of the range's ends."""
    low, high = _printed_range(total)
    if not math.isfinite(low):
        return True
    return float(f"{low / done:.6g}") <= float(average) <= float(f"{high / done:.6g}")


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
        if done and not _average_agrees(total, done, m[4]):
            raise OutputError(f"line {lines.pos}: avg_per_slice = {m[4]} ms is not total_time / slices = "
                              f"{total} / {done}")
        stats.append({"slices": done, "total_time_ms": float(total)})
    return stats


def _total_line(lines, label):
    lines.expect("")
    value = lines.labelled(label, "total line", r"[0-9]+ ms")
    lines.finish()
    return int(value.split()[0])


def parse_fixed_program(program, text, workers=None, per_slice=False):
    """unit_sort, batch_sort, deque_sort and pace_sort, each on its own
    workers, its lines checked against how it hands out work. The reference
    loops' small job prints what unit_sort prints, on `workers` threads, or
    with one line per slice (per_slice); as the library's loops differ in how
    they hand out slices, their lines are checked for their form alone."""
    row = strategy(program)
    heading, total_label = fixed_texts(program)
    library_loop = workers is not None or per_slice
    workers = FIXED_WORKERS if workers is None else workers
    lines = _Lines(text)
    claims = None
    if row.handout == "adaptive":
        per_worker, claims = _read_adaptive(lines, workers, FIXED_SLICES)
    elif per_slice:
        per_worker = _read_per_slice(lines, workers, FIXED_SLICES)
    else:
        per_worker, start_lines = _read_start_finish(lines, workers, FIXED_SLICES)
        if not library_loop:
            size = row.chunk_slices
            chunks = _worker_chunks(per_worker, start_lines, size, FIXED_SLICES)
            if row.handout == "deques":
                _check_deque_order(chunks, size, FIXED_SLICES)
            else:
                _check_rising_claims(chunks, size, FIXED_SLICES)
    lines.expect("")
    lines.expect(heading)
    _read_tensor(lines, FIXED_N, FIXED_SLICES)
    counts = [len(p) for p in per_worker]
    result = {"program": program, "workers": workers, "slices_per_worker": counts, "worker_slices": per_worker}
    if row.handout == "adaptive":
        result["thread_stats"] = _read_thread_stats(lines, workers, counts)
        result["claims"] = [{"worker": w, "start": s, "chunk": c} for w, s, c in claims]
    result["total_ms"] = _total_line(lines, total_label)
    return result


def _window_step(runs, processors, workers):
    """The windows one finished chunk can leave from the windows in runs
    (ascending runs low-high): the finish applies the window rule once,
    which by the reading of that moment grows the window by one up to the
    processor count (reading 0), halves it, not below 1 (overload), or grows
    it by one up to the worker count (otherwise; a larger window falls to
    it). Each of the three takes a run to a run, so the runs stay few."""
    moved = []
    for low, high in runs:
        moved.append((low + 1 if low < processors else low, high + 1 if high < processors else high))
        moved.append((max(1, low // 2), max(1, high // 2)))
        moved.append((min(low + 1, workers), min(high + 1, workers)))
    moved.sort()
    merged = [moved[0]]
    for low, high in moved[1:]:
        if low <= merged[-1][1] + 1:
            merged[-1] = (merged[-1][0], max(merged[-1][1], high))
        else:
            merged.append((low, high))
    return tuple(merged)


# (processors, workers, window) -> the windows left after 0, 1, 2, ... finishes,
# grown as needed: a run's lines ask the same few windows again and again.
_REACH = {}


def _window_reach(cwnd, finished, processors, workers):
    after = _REACH.get((processors, workers, cwnd))
    if after is None:
        after = _REACH[processors, workers, cwnd] = [((cwnd, cwnd),)]
    while len(after) <= finished:
        after.append(_window_step(after[-1], processors, workers))
    return after[finished]


def _window_check(pos, what, cwnd, before, finished, processors, workers):
    runs = _window_reach(before, finished, processors, workers)
    for low, high in runs:
        if low <= cwnd <= high:
            return
    reach = ", ".join(str(low) if low == high else f"{low}-{high}" for low, high in runs)
    raise OutputError(f"line {pos}: {what} {cwnd} cannot follow from window {before} with {finished} finished "
                      f"chunk(s), which leave {reach}")


def _check_one_chunk_per_worker(chunks, chunk_lines):
    """A worker claims its next chunk only after its last one finished. The
    finishes between two lines are counted by in_flight, not named; they
    are given to the chunks in flight whose workers claim again soonest
    (earliest deadline first), which meets every deadline if any order
    does, so a miss is a worker that claimed with its chunk in flight."""
    count = len(chunks)
    in_flight = [c["in_flight"] for c in chunks] + [1]  # as if one more claim followed once all had finished
    # Chunk i may finish in the gaps after lines i .. its worker's next claim - 1;
    # a heap key deadline * count + i orders by deadline, then by line.
    keys = [0] * count
    next_claim = {}
    for i in range(count - 1, -1, -1):
        worker = chunks[i]["worker"]
        keys[i] = (next_claim.get(worker, count) - 1) * count + i
        next_claim[worker] = i
    waiting = []
    for i in range(count):
        finished = in_flight[i] + 1 - in_flight[i + 1]
        if finished:
            heapq.heappushpop(waiting, keys[i])
            for _ in range(finished - 1):
                heapq.heappop(waiting)
        else:
            heapq.heappush(waiting, keys[i])
        if waiting and waiting[0] // count == i:
            late = chunks[waiting[0] % count]
            raise OutputError(f"line {chunk_lines[i + 1]}: worker {late['worker']} claims again while its chunk "
                              f"[{late['start']}, {min(late['start'] + WINDOW_CHUNK, WINDOW_SLICES) - 1}] from line "
                              f"{chunk_lines[waiting[0] % count]} is still in flight")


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
    chunk_lines = []
    per_worker = [0] * workers
    expected_start = 0
    ceiling = max(processors, workers)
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
        if cwnd > ceiling:
            raise OutputError(f"line {lines.pos}: window {cwnd} above both {processors} processors and "
                              f"{workers} workers")
        if chunks:
            before = chunks[-1]
            finished = before["in_flight"] + 1 - in_flight
            if finished < 0:
                raise OutputError(f"line {lines.pos}: {in_flight} chunks in flight after {before['in_flight']} "
                                  f"and one claim")
            _window_check(lines.pos, "window", cwnd, before["cwnd"], finished, processors, workers)
        elif (cwnd, in_flight) != (1, 1):
            raise OutputError(f"line {lines.pos}: the first chunk line must show a window of 1 with 1 chunk in flight")
        chunk_lines.append(lines.pos)
        expected_start = last + 1
        per_worker[worker] += last - first + 1
        chunks.append({"worker": worker, "start": first, "cwnd": cwnd, "in_flight": in_flight,
                       "ewma_raw": float(reading)})
    if expected_start != WINDOW_SLICES:
        raise OutputError(f"chunks stop at slice {expected_start} of {WINDOW_SLICES}")
    _check_one_chunk_per_worker(chunks, chunk_lines)

    stats = _read_thread_stats(lines, workers, per_worker)
    lines.expect("")
    lines.expect("Final scheduler state:")
    final_window = int(lines.labelled("contention_window = ", "final window"))
    # Every chunk still in flight on the last line finishes before the report.
    _window_check(lines.pos, "final window", final_window, chunks[-1]["cwnd"], chunks[-1]["in_flight"], processors,
                  workers)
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


REFERENCE_CHUNK_LINE = re.compile(r"Thread ([0-9]+) gets slice chunk \[([0-9]+), ([0-9]+)\]")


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
    initial_a = [int(v) for v in lines.labelled("Initial a: ", "line 1", r"[0-9]+( [0-9]+){9}").split()]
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


def _fixed_scheduler(stdout, stderr, threads, program):
    _no_stderr(stderr)
    return parse_fixed_program(program, stdout)


def _reference_small(per_slice):
    def parse(stdout, stderr, threads, program):
        _no_stderr(stderr)
        return parse_fixed_program("unit_sort", stdout, workers=threads, per_slice=per_slice)
    return parse


def _reference_large(stdout, stderr, threads, program):
    _no_stderr(stderr)
    return parse_reference_large(stdout, threads)


def _window(stdout, stderr, threads, program):
    return parse_window_sort(stdout, stderr)


def _row_demo(stdout, stderr, threads, program):
    _no_stderr(stderr)
    return parse_row_demo(stdout)


# The forms of output, each with its parser: (stdout, stderr, threads, the
# job's catalogue row) -> figures. A catalogue job names its form (Job.parser);
# a fixed-size scheduler's is read by its row, so a new one needs none here.
PARSERS = {
    FIXED_SCHEDULER: _fixed_scheduler,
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
    milliseconds the run printed are the floor of the fine figure within one
    millisecond (the two clocks are read a few instructions apart), or above
    it by no more than the main thread waited for a processor besides, when
    the record says how long ("main_wait_ns": a loaded machine can keep the
    main thread off a processor between its clock read and the timed call)."""
    if interval is None:
        raise OutputError("the interval timer wrote no record")
    if "error" in interval:
        raise OutputError(f"the interval timer: {interval['error']}")
    if interval.get("threads") != workers:
        raise OutputError(f"the interval timer saw {interval.get('threads')} threads where the run had {workers}")
    timed_us = (interval["end_ns"] - interval["start_ns"]) / 1000
    main_wait_ms = max(0, interval.get("main_wait_ns", 0)) / 1e6
    excess = reported_ms - math.floor(timed_us / 1000)
    if timed_us < 0 or excess < -1 or excess > 1 + main_wait_ms:
        waited = f" (its main thread waited {main_wait_ms:.3f} ms for a processor)" if main_wait_ms else ""
        raise OutputError(f"the run reports {reported_ms} ms but its interval measures {timed_us:.0f} us{waited}")
    return timed_us
