"""tools/bench sweep: how each strategy scales with the workers and with the
work per slice, what each claim costs it, and the smallest slice it can feed
efficiently (METG). The in-process harnesses of bench/sweep/ time the passes;
this module plans them, derives the figures and writes the report folder."""

import csv
import json
import math
import os
import random
import re
import select
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

import bench
import catalogue
import machine
import outdir
import runs
import stats

ROOT = Path(__file__).resolve().parent.parent
TOOL = "tools/bench sweep"

SCHEDULERS = ("unit_sort", "batch_sort", "deque_sort", "pace_sort", "window_sort")

# The library loops under the runner catalogue's keys: the harness's name for
# their settings, and the scheduler each stands beside (None: none).
LIBRARY_LOOPS = {
    "omp_static": ("omp:static:0", None),
    "omp_dynamic1": ("omp:dynamic:1", "unit_sort"),
    "omp_dynamic3": ("omp:dynamic:3", "batch_sort"),
    "omp_dynamic100": ("omp:dynamic:100", "window_sort"),
    "omp_guided": ("omp:guided:1", "pace_sort"),
    "tbb_simple2": ("tbb:simple:2", "deque_sort"),
    "tbb_auto": ("tbb:auto:1", "deque_sort"),
}
# A loop writes the progress lines of the scheduler it stands beside, so both
# do the same work per slice; a loop beside none writes START and FINISH.
LINES_OF = {"unit_sort": "slice_pairs", "batch_sort": "slice_pairs", "deque_sort": "slice_pairs",
            "pace_sort": "one_per_slice", "window_sort": "chunk_lines", None: "slice_pairs"}
STRATEGIES = SCHEDULERS + tuple(LIBRARY_LOOPS)
BASELINE = "seq"
SINKS = ("null", "pipe")

DEFAULT_N = (6, 10, 16, 32, 64)
DEFAULT_BYTES = 3 << 20
DEFAULT_REPS = 5
MAX_BYTES = 1 << 30  # the fixed-size schedulers index the tensor with int
MAX_WORKERS = 1024
PASS_TIMEOUT_S = 600
# The library loops wait as the schedulers' workers do: asleep, not spinning.
HARNESS_ENV = catalogue.PASSIVE
EFFICIENCY_TARGET = 0.5


def default_workers(processors):
    """1, 2, 4, ... up to the processor count, which is included."""
    counts = [1]
    while counts[-1] * 2 < processors:
        counts.append(counts[-1] * 2)
    if processors > 1:
        counts.append(processors)
    return counts


def harness_of(strategy):
    """(binary, the harness's name for the strategy)."""
    if strategy in SCHEDULERS:
        return f"sweep_{strategy}", strategy
    if strategy == BASELINE:
        return "sweep_library", BASELINE
    settings, twin = LIBRARY_LOOPS[strategy]
    return "sweep_library", f"{settings}:{LINES_OF[twin]}"


def twin_of(strategy):
    return LIBRARY_LOOPS[strategy][1] if strategy in LIBRARY_LOOPS else None


def partners(strategy):
    """The library loops beside a scheduler, or the scheduler beside a loop."""
    if strategy in LIBRARY_LOOPS:
        return [twin_of(strategy)] if twin_of(strategy) else []
    return [loop for loop, (_, twin) in LIBRARY_LOOPS.items() if twin == strategy]


# ---- options -------------------------------------------------------------

def _whole_numbers(option, text, low, high):
    values = []
    for piece in text.split(","):
        piece = piece.strip()
        if not re.fullmatch(r"\d+", piece) or not low <= int(piece) <= high:
            raise outdir.UsageError(f"{option} takes whole numbers from {low} to {high}, not {piece!r}")
        values.append(int(piece))
    return sorted(set(values))


def _whole_number(option, text, low, high):
    if "," in text:
        raise outdir.UsageError(f"{option} takes one whole number, not {text!r}")
    return _whole_numbers(option, text, low, high)[0]


def _names(option, text, known):
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in known]
    if unknown or not names:
        raise outdir.UsageError(f"{option}: unknown {', '.join(unknown) or '(none given)'}; "
                                f"choose from {', '.join(known)}")
    return [k for k in known if k in names]


def parse_bytes(text):
    m = re.fullmatch(r"(\d+)([KMG]?)(?:i?B)?", text.strip(), re.IGNORECASE)
    size = int(m[1]) << {"": 0, "K": 10, "M": 20, "G": 30}[m[2].upper()] if m else 0
    if not 1 <= size <= MAX_BYTES:
        raise outdir.UsageError(f"--bytes takes a size from 1 to 1G (for example 16M), not {text!r}")
    return size


@dataclass
class Grid:
    workers: list
    n: list
    strategies: list
    sinks: list
    reps: int
    tensor_bytes: int
    seed: int

    def slices(self, n):
        """Slices of n x n at this n, so that every n sorts the same bytes."""
        return self.tensor_bytes // (n * n)


def parse_args(argv, processors=None):
    """(Grid, options) or UsageError; checks everything before anything runs."""
    processors = processors or machine.processor_count()
    parser = bench.Parser(prog=TOOL, description="Time every strategy over a grid of worker counts and row widths "
                          "on a tensor of fixed size, and write the scaling curves, overhead per claim and METG.")
    parser.add_argument("--workers", help=f"worker counts (default 1, 2, 4, ... up to {processors})")
    parser.add_argument("--n", help="row widths n of the n x n slices (default 6,10,16,32,64)")
    parser.add_argument("--strategies", help=f"strategies (default all: {', '.join(STRATEGIES)})")
    parser.add_argument("--sink", default="null", help="where the progress lines go: null, pipe or null,pipe")
    parser.add_argument("--reps", default=str(DEFAULT_REPS), help=f"timed passes per point (default {DEFAULT_REPS})")
    parser.add_argument("--bytes", default=None, help="tensor size at every point (default 3M)")
    parser.add_argument("--seed", default="1", help="seed of the tensor's bytes and the order of passes")
    parser.add_argument("--out", default=str(ROOT / "report" / "sweep"), help="report folder (default report/sweep/)")
    parser.add_argument("--build-dir", default=os.environ.get("SUITE_BUILD_DIR", str(ROOT / "build")),
                        help="the build whose harnesses run (default build/)")
    parser.add_argument("--no-build", action="store_true", help="use the harnesses as built, without tools/setup")
    args = parser.parse_args(argv)

    workers = (_whole_numbers("--workers", args.workers, 1, MAX_WORKERS) if args.workers is not None
               else default_workers(processors))
    widths = _whole_numbers("--n", args.n, 2, 4096) if args.n is not None else list(DEFAULT_N)
    strategies = _names("--strategies", args.strategies, STRATEGIES) if args.strategies else list(STRATEGIES)
    sinks = _names("--sink", args.sink, SINKS)
    reps = _whole_number("--reps", args.reps, 1, 1000)
    tensor_bytes = parse_bytes(args.bytes) if args.bytes is not None else DEFAULT_BYTES
    seed = _whole_number("--seed", args.seed, 0, 2**31 - 1)
    grid = Grid(workers, widths, strategies, sinks, reps, tensor_bytes, seed)
    for n in widths:
        if grid.slices(n) < max(workers):
            raise outdir.UsageError(
                f"a tensor of {tensor_bytes} bytes holds {grid.slices(n)} slice{'s' * (grid.slices(n) != 1)} "
                f"of {n} x {n}, fewer than "
                f"{max(workers)} workers: raise --bytes or lower --n or --workers")
    args.out = outdir.validate_out(args.out, "sweep.json")
    args.build_dir = Path(args.build_dir).resolve()
    return grid, args


# ---- derived figures ------------------------------------------------------

def speedup(t_seq, t_p):
    return t_seq / t_p


def efficiency(speedup_value, workers):
    return speedup_value / workers


def overhead_per_claim(t_p, t_seq, workers, claims):
    """(T_p - T_seq / p) / claims: what each claim cost beyond an even share
    of the sequential work; None without claims."""
    if not claims or claims <= 0:
        return None
    return (t_p - t_seq / workers) / claims


def metg(curve, target=EFFICIENCY_TARGET):
    """The smallest work per slice at which efficiency reaches `target`, from
    (work per slice, efficiency) points, linear in log(work) between points.

    Returns {"work_ns": float or None, "status": ..., "falls_below_at": ...}:
    status "interpolated" between two points; "at or below the grid" when the
    smallest work already reaches it (work_ns is that work, an upper bound);
    "not reached" when no point does. falls_below_at is the first larger work
    at which a curve that reached the target drops below it again, else None."""
    points = sorted((w, e) for w, e in curve if w > 0 and e is not None and math.isfinite(e))
    result = {"work_ns": None, "status": "not reached", "falls_below_at": None}
    for i, (w, e) in enumerate(points):
        if e < target:
            continue
        if i == 0:
            result.update(work_ns=w, status="at or below the grid")
        else:
            w0, e0 = points[i - 1]
            share = (target - e0) / (e - e0)
            result.update(work_ns=math.exp(math.log(w0) + share * (math.log(w) - math.log(w0))),
                          status="interpolated")
        result["falls_below_at"] = next((w2 for w2, e2 in points[i + 1:] if e2 < target), None)
        break
    return result


def describe_metg(entry):
    """The METG as a table cell."""
    if entry["status"] == "not reached":
        text = "not reached"
    elif entry["status"] == "at or below the grid":
        text = f"≤ {format_ns(entry['work_ns'])}"
    else:
        text = format_ns(entry["work_ns"])
    if entry.get("falls_below_at"):
        text += f" (below 50% again at {format_ns(entry['falls_below_at'])})"
    return text


def format_ns(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if abs(ns) >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


# ---- running the harnesses -----------------------------------------------

class HarnessError(Exception):
    """A harness that ended or stopped answering."""


class PassFailed(Exception):
    """A pass that failed its check, with the harness's reason."""


class Harness:
    """One harness process; one pass per command, one reply line each."""

    def __init__(self, binary, seed):
        env = dict(os.environ, **HARNESS_ENV)
        self.binary = binary
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = runs.start_child([str(binary), "--seed", str(seed)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors, text=True, bufsize=1, env=env)

    def ask(self, line, timeout=PASS_TIMEOUT_S):
        try:
            self.process.stdin.write(line + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            raise HarnessError(self._ended()) from None
        ready, _, _ = select.select([self.process.stdout], [], [], timeout)
        if not ready:
            # Stuck in a pass, it would never read the end of its input.
            self.kill()
            raise HarnessError(f"{self.binary.name}: no reply within {timeout} s")
        reply = self.process.stdout.readline()
        if not reply:
            raise HarnessError(self._ended())
        return reply.rstrip("\n")

    def _ended(self):
        status = self.process.wait()
        self.errors.seek(0)
        last = (self.errors.read().strip().splitlines() or ["no message"])[-1]
        return f"{self.binary.name} ended with status {status}: {last}"

    def close(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()
        self.errors.close()

    def kill(self):
        """Ends it at once, in the middle of a pass too."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.errors.close()


def parse_reply(reply):
    """(nanoseconds, claims or None) of an "ok" reply; PassFailed with the
    harness's reason for a "fail" reply; HarnessError for anything else."""
    if reply.startswith("fail "):
        raise PassFailed(reply[5:])
    m = re.fullmatch(r"ok (\d+) (-?\d+)", reply)
    if not m:
        raise HarnessError(f"unexpected reply {reply!r}")
    claims = int(m[2])
    return int(m[1]), (claims if claims >= 0 else None)


@dataclass
class Point:
    strategy: str
    workers: int
    n: int
    sink: str
    slices: int
    values: list = field(default_factory=list)   # ns of the checked timed passes
    claims: list = field(default_factory=list)   # per pass where the harness counted them
    failure: str = None

    @property
    def id(self):
        return f"sweep/{self.strategy}/w{self.workers}/n{self.n}/{self.sink}"


class Progress:
    """One line on standard error, rewritten in place on a terminal."""

    def __init__(self, total):
        self.total = total
        self.done = 0
        self.tty = sys.stderr.isatty()
        self.started = time.monotonic()

    def show(self, text):
        self.done += 1
        line = f"sweep: pass {self.done} of {self.total} ({time.monotonic() - self.started:.0f} s): {text}"
        sys.stderr.write("\r\033[K" + line if self.tty else line + "\n")
        sys.stderr.flush()

    def finish(self):
        if self.tty:
            sys.stderr.write("\n")


def plan_points(grid):
    """Every point of the grid with the sequential baseline at each n, by
    (sink, n) block: a block's passes are interleaved, and each harness makes
    its tensor once per block."""
    blocks = []
    for sink in grid.sinks:
        for n in grid.n:
            points = [Point(BASELINE, 1, n, sink, grid.slices(n))]
            points += [Point(s, w, n, sink, grid.slices(n)) for s in grid.strategies for w in grid.workers]
            blocks.append(points)
    return blocks


def pass_count(grid):
    return sum(len(block) for block in plan_points(grid)) * (1 + grid.reps)


def run_block(points, reps, order, harnesses, progress):
    """A verify pass (the warm-up) of every point, then `reps` rounds of one
    timed pass of every point still sound, each round in a new random order."""
    def one(point, mode):
        binary, name = harness_of(point.strategy)
        progress.show(f"n={point.n} {point.sink}: {mode} {point.strategy} w{point.workers}")
        command = f"pass {name} {point.workers} {point.n} {point.slices} {point.sink} {mode}"
        try:
            ns, claims = parse_reply(harnesses.get(binary).ask(command))
        except PassFailed as e:
            point.failure = f"{mode} pass: {e}"
            return
        except HarnessError as e:
            harnesses.drop(binary)
            point.failure = f"{mode} pass: {e}"
            return
        if claims is not None:
            point.claims.append(claims)
        if mode == "time":
            point.values.append(ns)

    verify_order = list(points)
    order.shuffle(verify_order)
    for point in verify_order:
        one(point, "verify")
    for _ in range(reps):
        round_order = [p for p in points if p.failure is None]
        order.shuffle(round_order)
        for point in round_order:
            one(point, "time")
    for point in points:
        if point.failure:
            point.values = []


class Harnesses:
    """The harness processes, started on first use and kept for the sweep."""

    def __init__(self, bin_dir, seed):
        self.bin_dir = bin_dir
        self.seed = seed
        self.running = {}

    def get(self, binary):
        if binary not in self.running:
            # Held signals: a harness started is a harness recorded, so an
            # interrupted sweep finds every one to kill.
            runs.hold_ending_signals()
            try:
                self.running[binary] = Harness(self.bin_dir / binary, self.seed)
            finally:
                runs.release_ending_signals()
        return self.running[binary]

    def drop(self, binary):
        harness = self.running.pop(binary, None)
        if harness:
            harness.close()

    def close(self):
        for binary in list(self.running):
            self.drop(binary)

    def kill(self):
        for harness in self.running.values():
            harness.kill()
        self.running.clear()


# ---- figures of the measured points --------------------------------------

def figure_rows(points):
    """One row per measured point, with its median, interval and the figures
    derived against the sequential baseline of its (n, sink)."""
    seq = {(p.n, p.sink): p for p in points if p.strategy == BASELINE and p.values}
    rows = []
    for p in points:
        if not p.values:
            continue
        low, high = stats.bootstrap_ci(p.values)
        t_p = stats.median(p.values)
        row = {"strategy": p.strategy, "workers": p.workers, "n": p.n, "sink": p.sink, "slices": p.slices,
               "reps": len(p.values), "median_ns": t_p, "ci_low_ns": low, "ci_high_ns": high,
               "claims": stats.median(p.claims) if p.claims else None,
               "speedup": None, "speedup_ci_low": None, "speedup_ci_high": None, "efficiency": None,
               "overhead_per_claim_ns": None, "work_per_slice_ns": None}
        base = seq.get((p.n, p.sink))
        if base:
            t_seq = stats.median(base.values)
            ratio, s_low, s_high = stats.ratio_of_medians_ci(base.values, p.values)
            row.update(speedup=ratio, speedup_ci_low=s_low, speedup_ci_high=s_high,
                       efficiency=efficiency(ratio, p.workers), work_per_slice_ns=t_seq / p.slices)
            if p.strategy != BASELINE:
                row["overhead_per_claim_ns"] = overhead_per_claim(t_p, t_seq, p.workers, row["claims"])
        rows.append(row)
    return rows


def metg_table(rows, grid):
    """{sink: {strategy: metg entry}} at the largest worker count of the grid."""
    top = max(grid.workers)
    table = {}
    for sink in grid.sinks:
        table[sink] = {}
        for strategy in grid.strategies:
            curve = [(r["work_per_slice_ns"], r["efficiency"]) for r in rows
                     if r["strategy"] == strategy and r["sink"] == sink and r["workers"] == top
                     and r["efficiency"] is not None]
            table[sink][strategy] = metg(curve) | {"workers": top}
    return table


CSV_COLUMNS = ("strategy", "workers", "n", "sink", "slices", "reps", "median_ns", "ci_low_ns", "ci_high_ns", "claims",
               "speedup", "speedup_ci_low", "speedup_ci_high", "efficiency", "overhead_per_claim_ns",
               "work_per_slice_ns")


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=CSV_COLUMNS)
        writer.writeheader()
        for row in rows:
            writer.writerow({k: ("" if row[k] is None else row[k]) for k in CSV_COLUMNS})


def document(grid, machine_description, points, rows, metg_by_sink, loads):
    return {
        "schema_version": 1,
        "kind": "sweep",
        "machine": machine_description,
        "samples": [{"id": p.id, "unit": "ns", "values": p.values,
                     "label": f"{p.strategy}, {p.workers} workers, n = {p.n}, {p.sink}"}
                    for p in points if p.values],
        "grid": {"workers": grid.workers, "n": grid.n, "strategies": grid.strategies, "sinks": grid.sinks,
                 "reps": grid.reps, "tensor_bytes": grid.tensor_bytes, "seed": grid.seed,
                 "harness_environment": HARNESS_ENV,
                 "slices": {str(n): grid.slices(n) for n in grid.n}, "baseline": BASELINE,
                 "library_loops": {k: {"harness": harness_of(k)[1], "beside": twin_of(k)}
                                   for k in grid.strategies if k in LIBRARY_LOOPS}},
        "points": rows,
        "metg": metg_by_sink,
        "failures": [{"id": p.id, "reason": p.failure} for p in points if p.failure],
        "load": loads,
    }


# ---- the command ---------------------------------------------------------

def build(build_dir):
    env = dict(os.environ, SUITE_BUILD_DIR=str(build_dir))
    return subprocess.run([str(ROOT / "tools" / "setup")], env=env).returncode == 0


def measure(grid, bin_dir):
    """Every point's checked times, and the load before and after each block."""
    order = random.Random(grid.seed)
    harnesses = Harnesses(bin_dir, grid.seed)
    progress = Progress(pass_count(grid))
    points, loads = [], []
    try:
        for block in plan_points(grid):
            load = {"n": block[0].n, "sink": block[0].sink, "before": machine.sample_load()}
            started = time.monotonic()
            run_block(block, grid.reps, order, harnesses, progress)
            load["after"] = machine.sample_load()
            load["seconds"] = round(time.monotonic() - started, 1)
            loads.append(load)
            points.extend(block)
    except BaseException:
        harnesses.kill()
        raise
    else:
        harnesses.close()
    finally:
        progress.finish()
    return points, loads


def main(argv):
    try:
        grid, args = parse_args(argv)
    except outdir.UsageError as e:
        print(f"{TOOL}: {e}", file=sys.stderr)
        return 2
    try:
        return run_sweep(grid, args)
    except KeyboardInterrupt:
        # measure() has killed the harnesses; publish leaves the folder as it was.
        print(f"{TOOL}: interrupted", file=sys.stderr)
        return 130


def run_sweep(grid, args):
    if not args.no_build and not build(args.build_dir):
        print(f"{TOOL}: the build failed; nothing was run", file=sys.stderr)
        return 1
    import sweep_report

    bin_dir = args.build_dir / "bin"
    missing = sorted({harness_of(s)[0] for s in grid.strategies + [BASELINE]
                      if not (bin_dir / harness_of(s)[0]).exists()})
    if missing:
        print(f"{TOOL}: {bin_dir} has no {', '.join(missing)}: the harnesses are built with the "
              "microbenchmarks (SUITE_MICROBENCHMARKS=ON)", file=sys.stderr)
        return 1
    description = machine.describe_machine(args.build_dir)
    for warning in machine.machine_warnings(description):
        print(f"{TOOL}: warning: {warning}", file=sys.stderr)
    started = time.monotonic()
    points, loads = measure(grid, bin_dir)
    rows = figure_rows(points)
    metg_by_sink = metg_table(rows, grid)
    doc = document(grid, description, points, rows, metg_by_sink, loads)
    doc["wall_s"] = round(time.monotonic() - started, 1)
    with outdir.publish(args.out) as folder:
        (folder / "sweep.json").write_text(json.dumps(doc, indent=1) + "\n")
        write_csv(folder / "sweep.csv", rows)
        plots = sweep_report.draw_plots(folder, rows, grid, metg_by_sink)
        sweep_report.write_markdown(folder / "sweep.md", doc, rows, grid, plots)
    print(sweep_report.metg_text(metg_by_sink, grid))
    print(f"\nsweep: {args.out / 'sweep.md'} ({doc['wall_s']:.0f} s)")
    failures = doc["failures"]
    if failures:
        print(f"{TOOL}: {len(failures)} points failed their check and were not timed:", file=sys.stderr)
        for f in failures:
            print(f"  {f['id']}: {f['reason']}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
