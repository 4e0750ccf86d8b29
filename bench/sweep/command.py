"""tools/bench sweep: how each strategy scales with the workers and with the
work per slice, what each claim costs it, and the smallest slice it can feed
efficiently (METG). The in-process harnesses of bench/sweep/ time the passes;
this module plans them and writes the report folder."""

import csv
import json
import random
import sys
import time
from dataclasses import dataclass, field

from bench import catalogue
from bench.runner import build, ends, exports, looks, machine, options, outdir

NAME = "sweep"
HELP = "scaling curves, overhead per claim and METG over a grid"
DESCRIPTION = ("Time every strategy over a grid of worker counts and row widths on a tensor of fixed size, and "
               "write the scaling curves, overhead per claim and METG.")
# What it imports as it runs, which the command line imports first.
IMPORTS = ("numpy", "scipy.stats", "matplotlib.pyplot")

# Where the progress lines of a timed pass go: written to /dev/null, to a
# pipe the harness drains, or nowhere (the pure cost of scheduling).
SINKS = ("devnull", "pipe", "none")
DEFAULT_N = (6, 10, 16, 32, 64)
DEFAULT_BYTES = 3 << 20
# Rounds: by default each unit of points (a scheduler beside its library
# loops at one worker count, or a point alone) is looked at after LOOKS rounds
# and the last, and stops once each of its intervals (of a scheduler over each
# loop, paired by round; of a lone point's median) is within
# looks.SETTLED_HALF_WIDTH of its estimate, or at DEFAULT_MAX_ROUNDS. An
# interim look is made at the level 1 - looks.INTERIM_ERROR, which an
# order-statistic interval of 11 or more values reaches. A unit whose points
# are bound by the progress lines at a look stops there too: resolving them
# further would measure the output lock. (With a cap of 30, a default sweep
# on 15 processors ran nearly every unit to the cap: 528 s at n = 6 alone.)
DEFAULT_MAX_ROUNDS = 20
LOOKS = (12,)
# An earlier look at which only units bound by the progress lines stop: it
# judges no interval, so it spends none of the looks' error. At n = 6 and 10
# nearly every unit past one worker is bound, and their passes, which the
# lines keep from speeding up with the workers, were a third of a default
# sweep's time.
LINES_LOOK = 6
STOPPED_SETTLED = "settled"
STOPPED_BOUND = catalogue.BOUND_BY_LINES
MAX_BYTES = 1 << 30  # the fixed-size schedulers index the tensor with int
# A strategy whose claims are fixed chunks needs this many of them a worker
# before its speedup says anything of its scheduling: with fewer, the chunks
# decide it (768 slices of 64 x 64 are 7 chunks of 100: one worker's work
# whatever the count). Where the grid's tensor holds fewer at its largest
# worker count, the strategy and the loops beside it run on a tensor of their
# own that holds them, up to the large job's size (500,000 slices of 10 x 10),
# and a point that even that cannot feed is left out with the reason.
CHUNKS_PER_WORKER = 16
CHUNK_TENSOR_MAX_BYTES = 500_000 * 10 * 10
MAX_WORKERS = 1024


def strategies():
    """The catalogue's rows that the sweep runs: the schedulers, then the loops."""
    rows = catalogue.schedulers() + [s for s in catalogue.STRATEGIES if s.is_twin]
    return [s.key for s in rows]


def harness_of(strategy):
    """(binary, the harness's name for the strategy)."""
    if catalogue.is_reference_loop(strategy):
        return "sweep_library", strategy
    return catalogue.strategy(strategy).harness


def doubling_workers(processors):
    """1, 2, 4, ... up to the processor count, which is included."""
    counts = [1]
    while counts[-1] * 2 < processors:
        counts.append(counts[-1] * 2)
    if processors > 1:
        counts.append(processors)
    return counts


# Below half the processors the dense grid has every count up to this one,
# then steps of a quarter.
DENSE_EVERY_COUNT_UP_TO = 8


def dense_workers(processors):
    """A grid whose law can be checked past half the machine: every count up
    to half the processors (from DENSE_EVERY_COUNT_UP_TO on, steps of about a
    quarter), then the first count past half, steps of about an eighth of the
    processors, and the processors. On 15: 1-7, 8, 10, 12, 15."""
    half = processors // 2
    counts = list(range(1, min(half, DENSE_EVERY_COUNT_UP_TO) + 1))
    while counts and counts[-1] < half:
        counts.append(min(half, max(counts[-1] + 1, round(counts[-1] * 1.25))))
    step = max(1, round(processors / 8))
    above = half + 1
    if above < processors:
        counts.append(above)
        while counts[-1] + step < processors - step / 2:
            counts.append(counts[-1] + step)
    return sorted(set(counts + [processors]))


# The smallest n whose curves the held-out error is summarised over
# (scalability.SUMMARY_MIN_N): the default grid is dense from there on.
DENSE_FROM_N = 16


def default_workers(processors, n):
    """The default grid at row width n: from DENSE_FROM_N on, the dense grid
    with the doubling one's counts, so that the law fitted below half the
    machine is checked past it; below, where the progress lines and the
    claims bound every strategy and no law is judged, the doubling grid."""
    if n < DENSE_FROM_N:
        return doubling_workers(processors)
    return sorted(set(dense_workers(processors)) | set(doubling_workers(processors)))


NAMED_GRIDS = {"dense": dense_workers, "doubling": doubling_workers}


def parse_workers(text, processors):
    """Worker counts, or a grid's name (NAMED_GRIDS) for that grid at every n."""
    if text.strip() in NAMED_GRIDS:
        return NAMED_GRIDS[text.strip()](processors)
    return options.counts(text, low=1, high=MAX_WORKERS,
                          what=f"worker counts from 1 to {MAX_WORKERS}, or {' or '.join(NAMED_GRIDS)}")


@dataclass
class Grid:
    workers: list
    n: list
    strategies: list
    sinks: list
    rounds: int             # timed rounds of every point; with stops_early, at most
    tensor_bytes: int
    seed: int
    processors: int = None  # those this run may use; None: as many as the grid's workers
    stops_early: bool = False
    # {n: worker counts} where an n has fewer than `workers` (the union).
    workers_by_n: dict = None

    def workers_at(self, n):
        """The worker counts the grid runs at row width n."""
        return (self.workers_by_n or {}).get(n, self.workers)

    def dense_from(self, min_n):
        """Whether every n from min_n on has every count of the dense grid."""
        wanted = set(dense_workers(self.processors or max(self.workers)))
        return all(wanted <= set(self.workers_at(n)) for n in self.n if n >= min_n)

    @property
    def looks(self):
        """The rounds after which a unit is looked at; none when the rounds are fixed."""
        return looks.looks_at(self.rounds, LOOKS) if self.stops_early else []

    @property
    def lines_looks(self):
        """The rounds after which only units bound by the progress lines stop."""
        return [LINES_LOOK] if self.stops_early and LINES_LOOK < self.looks[0] else []

    def level(self, done):
        """The confidence a unit's pairs are reported at after `done` rounds."""
        return looks.level_of(self.rounds, done, LOOKS) if self.stops_early else 0.95

    def slices(self, n):
        """Slices of n x n at this n, so that every n sorts the same bytes."""
        return self.tensor_bytes // (n * n)

    def oversubscribed(self, workers):
        """More workers than the processors this run may use: they take turns."""
        return self.processors is not None and workers > self.processors

    def chunk_slices(self, n, chunk):
        """The slices of n x n that a strategy of fixed chunks of `chunk`
        slices runs on: the grid's own where they hold CHUNKS_PER_WORKER a
        worker at its largest count, else as many more as that takes, at most
        CHUNK_TENSOR_MAX_BYTES."""
        need = CHUNKS_PER_WORKER * chunk * max(self.workers)
        if self.slices(n) >= need:
            return self.slices(n)
        return max(self.slices(n), min(need, max(self.tensor_bytes, CHUNK_TENSOR_MAX_BYTES) // (n * n)))

    @property
    def judged_workers(self):
        """The worker count that efficiency and METG are read at: the grid's
        largest within the processors, None when none is."""
        within = [w for w in self.workers if not self.oversubscribed(w)]
        return max(within) if within else None


def quiet_lines(document):
    """The --quiet lines: each strategy's METG and every point that failed."""
    lines = []
    for sink, by_strategy in (document.get("metg") or {}).items():
        for strategy, entry in by_strategy.items():
            work = entry.get("work_ns")
            shown = entry.get("status") if work is None else f"{work / 1000:.3g} us ({entry.get('status')})"
            lines.append(f"{strategy}, lines to {sink}: METG(50%) {shown}")
    return lines + [f"failed: {f['id']}: {f['reason']}" for f in document.get("failures", [])]


# The report it writes, its kind declared once.
REPORT = outdir.ReportKind(
    "sweep", "sweep.json", 2,
    page="sweep.md",
    title="Scaling sweep (speedup, efficiency, overhead per claim, METG)",
    quiet=quiet_lines,
    compared=True,
)


def add_arguments(parser):
    processors = machine.processor_count()
    known = strategies()
    dense = ",".join(map(str, default_workers(processors, DENSE_FROM_N)))
    parser.add_argument("--workers", type=options.typed(parse_workers, processors=processors), default=None,
                        help=f"worker counts at every n (default: at n >= {DENSE_FROM_N}, every count up to half the "
                        f"processors and a few past it, for a law whose predictions are checked: {dense} here; "
                        f"below, 1, 2, 4, ... up to {processors}); dense or doubling: that grid at every n")
    parser.add_argument("--n", type=options.typed(options.counts, low=2, high=4096, what="row widths from 2 to 4096"),
                        default=list(DEFAULT_N), help="row widths n of the n x n slices (default 6,10,16,32,64)")
    parser.add_argument("--strategies", type=options.typed(options.names, known=known, what="strategy"),
                        default=known, help=f"strategies (default all: {', '.join(known)})")
    parser.add_argument("--sink", type=options.typed(parse_sinks), default=["devnull"],
                        help="where the progress lines of a timed pass go: devnull (the default), pipe, none "
                        "(not written at all), or several, as devnull,none")
    options.add_rounds(parser, "timed rounds: passes per point (default: until each scheduler's ratio over each "
                       f"of its library loops is within ±5%, at most {DEFAULT_MAX_ROUNDS}); a count named runs to "
                       "its end")
    parser.add_argument("--bytes", type=options.typed(options.size, high=MAX_BYTES, example="16M; at most 1G"),
                        default=DEFAULT_BYTES, help="tensor size at every point (default 3M)")
    parser.add_argument("--seed", type=options.typed(options.count, low=0, high=2**31 - 1), default=1,
                        help="seed of the tensor's bytes and the order of passes")
    parser.add_argument("--out", default=str(build.ROOT / "report" / "sweep"),
                        help="report folder (default report/sweep/)")
    build.add_arguments(parser)


def parse_sinks(text):
    """The sinks named; `null`, their old name for /dev/null, stands for devnull."""
    return options.names(",".join("devnull" if p.strip() == "null" else p for p in text.split(",")), SINKS,
                         what="sink")


def grid_of(args):
    """The grid the options give, or UsageError; checked before anything runs."""
    processors = machine.processor_count()
    workers, by_n = args.workers, None
    if workers is None:
        by_n = {n: default_workers(processors, n) for n in args.n}
        workers = sorted(set().union(*by_n.values()))
        by_n = {n: w for n, w in by_n.items() if w != workers} or None
    grid = Grid(workers, args.n, args.strategies, args.sink, args.rounds or DEFAULT_MAX_ROUNDS, args.bytes,
                args.seed, processors, stops_early=args.rounds is None, workers_by_n=by_n)
    for n in grid.n:
        if grid.slices(n) < max(grid.workers_at(n)):
            raise options.UsageError(
                f"a tensor of {grid.tensor_bytes} bytes holds {grid.slices(n)} slice{'s' * (grid.slices(n) != 1)} "
                f"of {n} x {n}, fewer than {max(grid.workers_at(n))} workers: raise --bytes or lower --n or "
                "--workers")
    return grid


@dataclass
class Point:
    strategy: str
    workers: int
    n: int
    sink: str
    slices: int
    values: list = field(default_factory=list)   # ns of the checked timed passes
    claims: list = field(default_factory=list)   # per pass where the harness counted them
    # Per checked timed pass whose workers read their own times (harness.parse_times).
    times: list = field(default_factory=list)
    failure: str = None
    chunk_tensor: bool = False  # on the tensor of a strategy of fixed chunks (Grid.chunk_slices)

    @property
    def id(self):
        return f"sweep/{self.strategy}/w{self.workers}/n{self.n}/{self.sink}" + (
            f"/s{self.slices}" if self.chunk_tensor else "")


def family_chunk(strategy):
    """The fixed chunk of the scheduler a strategy is or stands beside (its
    loops share its tensor, so that their passes pair), None where there is none."""
    row = catalogue.strategy(strategy)
    return catalogue.strategy(row.twin_of).chunk_slices if row.twin_of else row.chunk_slices


def _block(strategies, n, sink, slices, chunk_tensor, workers_of):
    """A block's points on one tensor: the sequential baselines (with no
    lines, and with each form of lines the strategies write), the parallel
    form of each where lines are written, and every strategy at the worker
    counts workers_of(strategy) gives."""
    def point(strategy, workers):
        return Point(strategy, workers, n, sink, slices, chunk_tensor=chunk_tensor)
    forms = dict.fromkeys(catalogue.line_form_of(s) for s in strategies)
    counts = sorted({w for s in strategies for w in workers_of(s)})
    points = [point(b, 1) for b in [catalogue.BASELINE] + [catalogue.baseline_with_lines(f) for f in forms]]
    if sink != "none":
        # Lines that are written take the output lock: their parallel form
        # tells where it binds (omp_static is that form of START and FINISH).
        points += [point(catalogue.parallel_with_lines(form), w) for form in forms for w in counts if w > 1
                   if not (form == catalogue.STATIC_LINE_FORM and catalogue.STATIC in strategies)]
    return points + [point(s, w) for s in strategies for w in workers_of(s)]


def plan_points(grid):
    """Every point of the grid, by (sink, n) block, each block on one tensor
    with its own baselines: the grid's, and after it, where strategies of
    fixed chunks need more slices (Grid.chunk_slices), theirs. A block's
    passes are interleaved, and each harness makes its tensor once per
    block. A strategy of fixed chunks runs at the worker counts its tensor
    feeds with CHUNKS_PER_WORKER chunks a worker; the points left out:
    (strategy, workers, n, sink, reason)."""
    blocks, left_out = [], []
    for sink in grid.sinks:
        for n in grid.n:
            own = {s: grid.chunk_slices(n, family_chunk(s)) if family_chunk(s) else grid.slices(n)
                   for s in grid.strategies}
            for slices in sorted(set(own.values())):
                on_it = [s for s in grid.strategies if own[s] == slices]

                def fed(s, slices=slices):
                    chunk = family_chunk(s)
                    return [w for w in grid.workers_at(n) if not chunk or slices >= CHUNKS_PER_WORKER * chunk * w]
                for s in on_it:
                    for w in sorted(set(grid.workers_at(n)) - set(fed(s))):
                        chunks = slices // family_chunk(s)
                        left_out.append((s, w, n, sink, f"{slices:,} slices of {n} x {n} (the most it is given) hold "
                                         f"{chunks} chunks of {family_chunk(s)}, fewer than {CHUNKS_PER_WORKER} a "
                                         f"worker"))
                block = _block(on_it, n, sink, slices, slices != grid.slices(n), fed)
                if any(not catalogue.is_reference_loop(p.strategy) for p in block):
                    blocks.append(block)
    return blocks, left_out


# A pass that follows idle cores runs slow while the machine comes back to
# speed: on a 15-core machine, after 100 ms idle, the first five 6 ms passes
# took 7.4 to 9 ms, and a 15-worker pass right after a sequential one or a
# mostly idle window_sort pass took twice its time. So every timed pass comes
# right after untimed passes of its own point, this long in all (at most
# WARM_UP_PASSES of them), and measures the machine at speed whatever ran
# before it in the round. A point whose passes take this long already
# carries the ramp as a small share of its time and gets none.
WARM_UP_NS = 40_000_000
WARM_UP_PASSES = 64


@dataclass
class Unit:
    """Points timed back to back in every round, in a new random order each
    round, right after one warm-up: a scheduler and its library loops at one
    worker count, whose passes of one round make a pair, or a point alone."""
    points: list
    stopped_at: int = None  # the look after which it stopped; None when it ran every round
    stopped_because: str = None  # STOPPED_SETTLED or STOPPED_BOUND

    @property
    def sound(self):
        return [p for p in self.points if p.failure is None]


def plan_units(block):
    """A block's points as units: each scheduler with the loops beside it at
    its worker count, then every other point alone."""
    at = {(p.strategy, p.workers): p for p in block}
    units, grouped = [], set()
    for p in block:
        if catalogue.is_reference_loop(p.strategy) or catalogue.strategy(p.strategy).is_twin:
            continue
        twins = [at[t, p.workers] for t in catalogue.partners(p.strategy) if (t, p.workers) in at]
        units.append(Unit([p] + twins))
        grouped.update(id(q) for q in units[-1].points)
    return units + [Unit([p]) for p in block if id(p) not in grouped]


def unit_pairs(unit, confidence):
    """Each loop's pair with the unit's scheduler: {"twin", "pairs", "ratio",
    "ci_low", "ci_high", "level"}, the median of the per-round ratios of the
    scheduler's pass over the loop's with its order-statistic interval at
    `confidence` (what that many pairs reach: `level`); none for a lone point
    or a failed member."""
    from bench import stats

    scheduler, twins = unit.points[0], unit.points[1:]
    pairs = []
    for twin in twins:
        if scheduler.failure or twin.failure or not scheduler.values or len(scheduler.values) != len(twin.values):
            continue
        ratios = stats.paired_ratios(scheduler.values, twin.values)
        low, high = stats.median_interval(ratios, confidence)
        pairs.append({"twin": twin.strategy, "pairs": len(ratios), "ratio": stats.median(ratios), "ci_low": low,
                      "ci_high": high, "level": stats.interval_level(len(ratios), confidence)})
    return pairs


def unit_settled(unit, confidence):
    """Whether every interval the unit runs for is narrow at `confidence`: a
    scheduler's pair with each sound loop; where the scheduler failed, or
    every loop did, each sound point's median, as a lone point's. Fewer
    rounds than that level needs settle nothing."""
    from bench import stats

    sound = unit.sound
    if not sound or len(sound[0].values) < stats.smallest_sample(confidence):
        return False
    if unit.points[0].failure is None and len(sound) > 1:
        pairs = unit_pairs(unit, confidence)
        return bool(pairs) and all(looks.narrow(p["ratio"], p["ci_low"], p["ci_high"]) for p in pairs)
    return all(looks.narrow(stats.median(p.values), *stats.median_interval(p.values, confidence)) for p in sound)


def unit_bound_by_lines(unit, block):
    """Whether a scheduler's (or loop's) unit is bound by the progress lines
    by the medians so far: the static form of its lines (par:<lines>, or
    omp_static for START and FINISH) at its worker count reaches less than
    the efficiency target over the sequential loop with those lines."""
    from bench import stats
    from bench.sweep.figures import EFFICIENCY_TARGET

    lead = unit.points[0]
    if catalogue.is_reference_loop(lead.strategy) or lead.sink == "none" or lead.workers == 1:
        return False
    form = catalogue.line_form_of(lead.strategy)
    measured = {(p.strategy, p.workers): p for p in block if p.values and p.failure is None}
    base = measured.get((catalogue.baseline_with_lines(form), 1))
    static = measured.get((catalogue.parallel_with_lines(form), lead.workers))
    if static is None and form == catalogue.STATIC_LINE_FORM:
        static = measured.get((catalogue.STATIC, lead.workers))
    if base is None or static is None:
        return False
    return stats.median(base.values) / stats.median(static.values) / lead.workers < EFFICIENCY_TARGET


def run_block(points, grid, order, harnesses, progress, warm_up_ns=WARM_UP_NS):
    """A verify pass of every point, then up to `grid.rounds` rounds: each a
    new random order of the units still running, each unit's sound points
    back to back in a new random order, the first after `warm_up_ns` of
    untimed passes of its own where its last pass took less. With
    grid.stops_early a unit leaves at a look once it is settled, or bound by
    the progress lines. The block's units, each with the look it stopped at."""
    from bench.sweep.harness import HarnessError, PassFailed, parse_reply, parse_times

    def one(point, mode):
        binary, name = harness_of(point.strategy)
        sent = "time" if mode == "warm" else mode
        command = f"pass {name} {point.workers} {point.n} {point.slices} {point.sink} {sent}"
        try:
            reply = harnesses.get(binary).ask(command)
            ns, claims = parse_reply(reply)
            times = parse_times(reply)
        except PassFailed as e:
            point.failure = f"{mode} pass: {e}"
        except HarnessError as e:
            harnesses.drop(binary)
            point.failure = f"{mode} pass: {e}"
        if mode == "warm" and point.failure is None:
            return ns
        progress.advance(f"{mode} {point.strategy} w{point.workers}" + (f": {point.failure}" if point.failure else ""),
                         failed=point.failure is not None)
        if point.failure:
            # Its timed passes that will not run.
            progress.shrink(grid.rounds if mode == "verify" else grid.rounds - len(point.values) - 1)
            return 0
        if claims is not None:
            point.claims.append(claims)
        if mode == "time":
            point.values.append(ns)
            if times:
                point.times.append(times)
        return ns

    def warm_up(point):
        warmed = point.values[-1] if point.values else last_verify.get(point.id, 0)
        if warmed >= warm_up_ns:
            return
        warmed = 0
        for _ in range(WARM_UP_PASSES):
            if warmed >= warm_up_ns or point.failure:
                return
            warmed += one(point, "warm")

    verify_order = list(points)
    order.shuffle(verify_order)
    last_verify = {}
    for point in verify_order:
        last_verify[point.id] = one(point, "verify")
    units = plan_units(points)
    looks_at = grid.looks
    for done in range(1, grid.rounds + 1):
        running = [u for u in units if u.stopped_at is None and u.sound]
        order.shuffle(running)
        for unit in running:
            members = unit.sound
            order.shuffle(members)
            warm_up(members[0])
            for point in members:
                if point.failure is None:
                    one(point, "time")
        if done in looks_at[:-1] or done in grid.lines_looks:
            for unit in running:
                if not unit.sound:
                    continue
                settled = done in looks_at[:-1] and unit_settled(unit, grid.level(done))
                why = (STOPPED_SETTLED if settled
                       else STOPPED_BOUND if unit_bound_by_lines(unit, points) else None)
                if why:
                    unit.stopped_at, unit.stopped_because = done, why
                    progress.shrink(len(unit.sound) * (grid.rounds - done))
    for point in points:
        if point.failure:
            point.values = []
            point.times = []
    return units


CSV_COLUMNS = ("strategy", "workers", "n", "sink", "slices", "rounds", "median_ns", "ci_low_ns", "ci_high_ns", "claims",
               "baseline", "speedup", "speedup_ci_low", "speedup_ci_high", "efficiency", "overhead_per_claim_ns",
               "overhead_per_claim_ci_low_ns", "overhead_per_claim_ci_high_ns", "speedup_vs_seq",
               "work_per_slice_ns", "efficiency_cap", "oversubscribed", "stopped_at", "stopped_because", "bound_by_lines",
               "chunk_tensor")
PAIR_COLUMNS = ("scheduler", "twin", "workers", "n", "sink", "pairs", "ratio", "ci_low", "ci_high", "level",
                "stopped_at", "resolved")


def write_csv(path, rows):
    """One row per point, its workers' times last."""
    from bench.sweep import worker_times

    columns = CSV_COLUMNS + worker_times.CSV_COLUMNS
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=columns)
        writer.writeheader()
        for row in rows:
            row = {**row, **worker_times.csv_columns(row.get("worker_times"))}
            writer.writerow({k: ("" if row[k] is None else row[k]) for k in columns})


def pair_rows(rows):
    """One row per scheduler and library loop timed in the same rounds at a
    point: their paired ratio, its interval and whether it is within
    looks.SETTLED_HALF_WIDTH of the ratio (resolved)."""
    return [{"scheduler": r["strategy"], "workers": r["workers"], "n": r["n"], "sink": r["sink"],
             "stopped_at": r.get("stopped_at"), **pair,
             "resolved": looks.narrow(pair["ratio"], pair["ci_low"], pair["ci_high"])}
            for r in rows for pair in (r.get("paired") or [])]


def write_pairs_csv(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=PAIR_COLUMNS)
        writer.writeheader()
        for row in pair_rows(rows):
            writer.writerow({k: ("" if row[k] is None else row[k]) for k in PAIR_COLUMNS})


def document(grid, machine_description, points, rows, metg_by_sink, loads, left_out, scalability=None):
    from bench.sweep import figures

    return {
        **outdir.header(REPORT),
        "machine": machine_description,
        "samples": [{"id": p.id, "unit": "ns", "values": p.values, "workers": p.workers,
                     "label": f"{p.strategy}, {p.workers} workers, n = {p.n}, {p.sink}"}
                    for p in points if p.values],
        "grid": {"workers": grid.workers, "n": grid.n, "strategies": grid.strategies, "sinks": grid.sinks,
                 "workers_by_n": {str(n): grid.workers_at(n) for n in grid.n},
                 "rounds": grid.rounds, "stops_early": grid.stops_early, "looks": grid.looks,
                 "lines_looks": grid.lines_looks,
                 "settled_half_width": looks.SETTLED_HALF_WIDTH, "chunks_per_worker": CHUNKS_PER_WORKER,
                 "chunk_tensor_max_bytes": CHUNK_TENSOR_MAX_BYTES, "tensor_bytes": grid.tensor_bytes, "seed": grid.seed,
                 "processors": grid.processors, "judged_workers": grid.judged_workers,
                 "harness_environment": catalogue.PASSIVE,
                 "slices": {str(n): grid.slices(n) for n in grid.n}, "baseline": catalogue.BASELINE,
                 "baselines": {k: figures.baseline_of(k) for k in grid.strategies},
                 "library_loops": {k: {"harness": harness_of(k)[1], "beside": catalogue.strategy(k).twin_of}
                                   for k in grid.strategies if catalogue.strategy(k).is_twin}},
        "points": rows,
        "calibration": figures.calibration(rows, grid),
        "metg": metg_by_sink,
        "scalability": scalability,
        "failures": [{"id": p.id, "reason": p.failure} for p in points if p.failure],
        "left_out": [{"strategy": s, "workers": w, "n": n, "sink": sink, "reason": reason}
                     for s, w, n, sink, reason in left_out],
        "load": loads,
    }


def measure(grid, bin_dir, progress):
    """Every point's checked times, the units they ran in, the load before and
    after each block, and the points the plan left out."""
    from bench.sweep.harness import Harnesses

    order = random.Random(grid.seed)
    harnesses = Harnesses(bin_dir, grid.seed)
    points, units, loads = [], [], []
    blocks, left_out = plan_points(grid)
    try:
        for block in blocks:
            tensor = f", {block[0].slices:,} slices" if block[0].chunk_tensor else ""
            progress.stage(f"n = {block[0].n}{tensor}, lines to {block[0].sink}", len(block) * (1 + grid.rounds),
                           "passes")
            load = {"n": block[0].n, "sink": block[0].sink, "slices": block[0].slices,
                    "before": machine.sample_load()}
            started = time.monotonic()
            units += run_block(block, grid, order, harnesses, progress)
            load["after"] = machine.sample_load()
            load["seconds"] = round(time.monotonic() - started, 1)
            loads.append(load)
            points.extend(block)
            progress.end_stage()
    except BaseException:
        harnesses.kill()
        raise
    harnesses.close()
    return points, units, loads, left_out


def unit_entries(grid, units):
    """{point id: (the look its unit stopped at or None, why, its pairs if it leads one)}."""
    entries = {}
    for unit in units:
        pairs = unit_pairs(unit, grid.level(unit.stopped_at or grid.rounds)) if len(unit.points) > 1 else None
        for i, point in enumerate(unit.points):
            entries[point.id] = (unit.stopped_at, unit.stopped_because, pairs if i == 0 else None)
    return entries


def run(args, progress):
    grid = grid_of(args)
    args.out = outdir.validate_out(args.out, REPORT)
    build_dir = build.prepare(args, progress)
    from bench.sweep import figures, report, scalability, worker_times

    bin_dir = build_dir / "bin"
    missing = sorted({harness_of(s)[0] for s in grid.strategies + [catalogue.BASELINE]
                      if not (bin_dir / harness_of(s)[0]).exists()})
    if missing:
        print(f"{args.prog}: {bin_dir} has no {', '.join(missing)}: the harnesses are built with the "
              "microbenchmarks (SUITE_MICROBENCHMARKS=ON)", file=sys.stderr)
        # A build this run made and that lacks them failed; a folder named
        # to be used as it is was the wrong one.
        return 2 if args.no_build else 1
    description = machine.describe_machine(build_dir)
    for warning in machine.machine_warnings(description):
        print(f"{args.prog}: warning: {warning}", file=sys.stderr)
    started = time.monotonic()
    points, units, loads, left_out = measure(grid, bin_dir, progress)
    rows = figures.figure_rows(points)
    by_point = {(p.strategy, p.workers, p.n, p.sink, p.slices): p for p in points}
    entries = unit_entries(grid, units)
    for row in rows:
        row["oversubscribed"] = grid.oversubscribed(row["workers"])
        point = by_point[row["strategy"], row["workers"], row["n"], row["sink"], row["slices"]]
        row["chunk_tensor"] = point.chunk_tensor
        row["worker_times"] = worker_times.summarize_point(point.times, len(point.values))
        row["stopped_at"], row["stopped_because"], row["paired"] = entries[point.id]
    figures.mark_line_bound(rows)
    metg_by_sink = figures.metg_table(rows, grid, left_out)
    processors = description.get("usable_processors") or machine.processor_count()
    entries = scalability.models(points, processors)
    model = {"law": "usl", "processors": processors, "predict_at": list(scalability.PREDICT_AT),
             "tolerance": scalability.MODEL_TOLERANCE, "curves": entries,
             "held_out_summary": scalability.held_out_summary(entries)}
    doc = document(grid, description, points, rows, metg_by_sink, loads, left_out, model)
    doc["wall_s"] = round(time.monotonic() - started, 1)
    progress.stage("report")
    with outdir.publish(args.out) as folder:
        (folder / "sweep.json").write_text(json.dumps(doc, indent=1) + "\n")
        exports.write_exports(folder, doc["machine"], doc["samples"], "tools/bench sweep")
        write_csv(folder / "sweep.csv", rows)
        write_pairs_csv(folder / "pairs.csv", rows)
        plots = report.draw_plots(folder, rows, grid, metg_by_sink)
        plots += report.draw_scalability(folder, model, grid)
        report.write_markdown(folder / "sweep.md", doc, rows, grid, plots)
    progress.end_stage()
    print(report.metg_text(metg_by_sink, grid))
    print()
    print(report.scalability_text(model, grid))
    print(f"\nsweep: {args.out / 'sweep.md'} ({doc['wall_s']:.0f} s)")
    failures = [f"{f['id']}: {f['reason']}" for f in doc["failures"]]
    return ends.failed(args.prog, f"{len(failures)} point{'s' * (len(failures) != 1)} failed their check and were "
                       "not timed", failures)
