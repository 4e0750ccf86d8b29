"""The only list of strategies: the five schedulers and the library loops
beside them, one row each, with every column a command reads.

A row's key names the strategy everywhere (records, files, samples, sweep
points); its label is for people only. The main job runs a row's `jobs` (a
scheduler's program, a loop at a worker count and waiting policy); the sweep
runs the row in its harness; the microbenchmarks pair a scheduler's worker
with each loop beside it; the plots take a row's colour from its scheduler's
family. A new strategy is one row here, plus an output parser in
runner/checks.py if its output is new."""

import dataclasses
from typing import Optional

# The two jobs' sizes, as core/job_sizes.hpp gives them to the programs (a
# test holds the two together).
SMALL_N = 6
SMALL_SLICES = 500
SMALL_WORKERS = 4
LARGE_N = 10
LARGE_SLICES = 500_000
LARGE_CHUNK_SLICES = 100

# Worker counts that are not a number: the processor count of the machine,
# window_sort's own worker count as its latest checked run reported it, or
# the count the program's thread probe finds.
PROCESSORS = "processors"
WINDOW_WORKERS = "window_workers"
PROBE = "probe"
# The address-space limit that bounds window_sort's thread probe unless told otherwise.
PROBE_ADDRESS_SPACE = 8 << 30

# OpenMP's default waiting policy lets idle threads spin on a processor; the
# fair twin sleeps, as the schedulers' waiting workers do.
PASSIVE = {"OMP_WAIT_POLICY": "passive"}

# The parser of a fixed-size scheduler's output, which its row describes.
FIXED_SCHEDULER = "fixed_scheduler"

# The sequential baseline of the sweep: one thread, no claims, no lines; and
# the same loop writing a strategy's lines, as one of its workers would.
BASELINE = "seq"


def baseline_with_lines(form):
    return f"{BASELINE}:{form}"


def is_baseline(key):
    return key == BASELINE or key.startswith(BASELINE + ":")


# The sweep's parallel form of a line baseline: OpenMP's static schedule (one
# even block a thread, no claims to speak of) writing a form's lines. Where
# even it cannot reach half the workers' speedup, the lines bound every
# strategy that writes them, not its scheduling.
PARALLEL_LINES = "par"


def parallel_with_lines(form):
    return f"{PARALLEL_LINES}:{form}"


def is_parallel_lines(key):
    return key.startswith(PARALLEL_LINES + ":")


# The library loop that is the parallel form of the START and FINISH lines.
STATIC = "omp_static"
STATIC_LINE_FORM = "slice_pairs"
# Where even that parallel form of a point's lines cannot keep its workers
# busy: the output lock, not the scheduler, sets the pace.
BOUND_BY_LINES = "bound by the progress lines"


def is_reference_loop(key):
    """A baseline of the sweep's, sequential or the parallel form: no catalogue row."""
    return is_baseline(key) or is_parallel_lines(key)


@dataclasses.dataclass(frozen=True)
class Job:
    """One program run of the main job, checked and timed."""
    key: str
    binary: str
    arguments: tuple = ()
    parser: str = ""          # a name in runner/checks.py's PARSERS: the form of its output
    size: str = "small"       # "small" or "large"
    workers: object = SMALL_WORKERS  # an int, PROCESSORS, WINDOW_WORKERS or PROBE
    timeout_s: int = 60
    twin_of: Optional[str] = None  # for a twin (a library's loop), the key of the scheduler it stands beside
    label: str = ""
    how: str = ""
    env: tuple = ()           # (name, value) pairs added to the environment
    timer: Optional[str] = "preload"  # "preload", "self" (--interval-file) or None (not timed)
    strategy: Optional[str] = None    # the catalogue row it runs

    @property
    def is_twin(self):
        return self.twin_of is not None

    @property
    def spinning(self):
        """An OpenMP loop left on OpenMP's default, spinning wait."""
        return self.binary == "omp_sort" and "OMP_WAIT_POLICY" not in dict(self.env)

    @property
    def program(self):
        """The scheduler this job belongs to: itself, or the one it pairs with."""
        return self.twin_of or self.key


@dataclasses.dataclass(frozen=True)
class Strategy:
    key: str
    label: str
    twin_of: Optional[str] = None   # a twin's scheduler
    settings: Optional[str] = None  # a twin's library settings, as the sweep's harness names them
    lines: str = "slice_pairs"     # a scheduler's progress lines, which the loops beside it write too
    colours: tuple = ()            # a scheduler's colour family, darkest first
    jobs: tuple = ()               # what the main job runs of it
    micro: bool = False            # a loop paired with its scheduler's worker in the microbenchmarks
    micro_goal: Optional[float] = None  # at most this ratio, scheduler over loop, with the lines written
    chunk_slices: Optional[int] = None  # the slices of every claim, where they are fixed
    # A fixed-size scheduler's output, which its check reads: how it hands
    # out its chunks ("cursor": claims rising from a shared cursor; "deques":
    # per-worker queues, stolen from), the heading of its printed tensor, and
    # the label of its total line.
    handout: str = "cursor"
    heading: str = "Sorted tensor:"
    total_label: str = "Total thread execution time: "

    @property
    def is_twin(self):
        """A library's loop (beside a scheduler, or beside none, as the even
        split that the sweep sets every strategy against)."""
        return self.settings is not None

    @property
    def harness(self):
        """(the sweep harness's binary, its name for the strategy)."""
        if not self.is_twin:
            return f"sweep_{self.key}", self.key
        return "sweep_library", f"{self.settings}:{twin_line_form(self.twin_of)}"


def _omp_jobs(key, scheduler, label, how, schedule_args, size="small", workers=SMALL_WORKERS, extra=(),
              spinning_twin=True, key_suffix=""):
    """The main job's runs of an OpenMP loop: with the fair passive wait, and
    also on OpenMP's default spinning wait."""
    large = size == "large"
    jobs = []
    for spinning in (False, True) if spinning_twin else (False,):
        jobs.append(Job(
            key=key + key_suffix + ("_spin" if spinning else ""), binary="omp_sort",
            arguments=(("--job", "large") if large else ()) + tuple(schedule_args) + tuple(extra),
            parser="reference_large" if large else ("reference_per_slice" if "--lines" in extra
                                                    else "reference_start_finish"),
            size=size, workers=workers, timeout_s=600 if large else 60,
            twin_of=scheduler, label=label + (" spinning (default wait)" if spinning else ""), how=how,
            env=() if spinning else tuple(PASSIVE.items()), timer="self", strategy=key))
    return tuple(jobs)


def _tbb_job(key, label, how, partitioner_args):
    return (Job(key, "tbb_sort", partitioner_args, parser="reference_start_finish", twin_of="deque_sort",
                label=label, how=how, timer="self", strategy=key),)


def _scheduler_job(key, how, **fields):
    """A scheduler's program as the main job runs it: its output read by its
    form (the window's chunk lines for the large job, else a fixed-size
    scheduler's, checked by its catalogue row), unless told otherwise."""
    fields.setdefault("parser", "window_sort" if fields.get("size") == "large" else FIXED_SCHEDULER)
    return (Job(key, key, label=key, how=how, strategy=key, **fields),)


STRATEGIES = (
    Strategy("unit_sort", "unit_sort", chunk_slices=1, colours=("#08519c", "#6baed6", "#c6dbef"),
             jobs=_scheduler_job("unit_sort", "one slice at a time, shared cursor")),
    Strategy("omp_dynamic1", "omp dynamic,1", chunk_slices=1, twin_of="unit_sort", settings="omp:dynamic:1",
             jobs=_omp_jobs("omp_dynamic1", "unit_sort", "omp dynamic,1", "schedule(dynamic,1)",
                            ("--schedule", "dynamic", "--chunk", "1")),
             micro=True, micro_goal=1.10),
    Strategy("batch_sort", "batch_sort", chunk_slices=3, colours=("#a63603", "#fd8d3c", "#fdd0a2"),
             jobs=_scheduler_job("batch_sort", "fixed chunks of 3, shared cursor")),
    Strategy("omp_dynamic3", "omp dynamic,3", chunk_slices=3, twin_of="batch_sort", settings="omp:dynamic:3",
             jobs=_omp_jobs("omp_dynamic3", "batch_sort", "omp dynamic,3", "schedule(dynamic,3)",
                            ("--schedule", "dynamic", "--chunk", "3")),
             micro=True, micro_goal=1.10),
    Strategy("deque_sort", "deque_sort", chunk_slices=2, handout="deques", heading="Sorted tensor",
             colours=("#006d2c", "#41ab5d", "#a1d99b"),
             jobs=_scheduler_job("deque_sort", "chunks of 2 in per-worker deques, stealing")),
    Strategy("tbb_simple2", "tbb simple,2", chunk_slices=2, twin_of="deque_sort", settings="tbb:simple:2",
             jobs=_tbb_job("tbb_simple2", "tbb simple,2", "parallel_for, simple_partitioner, grain 2",
                           ("--partitioner", "simple", "--grain", "2")),
             micro=True, micro_goal=1.10),
    Strategy("tbb_auto", "tbb auto", twin_of="deque_sort", settings="tbb:auto:1",
             jobs=_tbb_job("tbb_auto", "tbb auto", "parallel_for, auto_partitioner", ("--partitioner", "auto")),
             micro=True, micro_goal=1.10),
    Strategy("pace_sort", "pace_sort", lines="one_per_slice", handout="adaptive", total_label="Total execution time: ",
             colours=("#54278f", "#9e9ac8", "#dadaeb"),
             jobs=_scheduler_job("pace_sort", "adaptive chunks sized by speed")),
    Strategy("omp_guided", "omp guided", twin_of="pace_sort", settings="omp:guided:1",
             jobs=_omp_jobs("omp_guided", "pace_sort", "omp guided", "schedule(guided), one line per slice",
                            ("--schedule", "guided"), extra=("--lines", "per-slice")),
             micro=True),
    Strategy("window_sort", "window_sort", chunk_slices=100, lines="chunk_lines", handout="window",
             total_label="Total execution time: ", colours=("#a50f15", "#fb6a4a", "#fcbba1"),
             jobs=_scheduler_job("window_sort", "chunks of 100 through an AIMD window", size="large",
                                 workers=PROBE, timeout_s=600)),
    Strategy("omp_dynamic100", "omp dynamic,100", chunk_slices=100, twin_of="window_sort", settings="omp:dynamic:100",
             jobs=_omp_jobs("omp_dynamic100", "window_sort", "omp dynamic,100 @ processors", "schedule(dynamic,100)",
                            ("--schedule", "dynamic", "--chunk", "100"), size="large", workers=PROCESSORS,
                            key_suffix="_processors")
             + _omp_jobs("omp_dynamic100", "window_sort", "omp dynamic,100 @ window workers",
                         "schedule(dynamic,100)", ("--schedule", "dynamic", "--chunk", "100"), size="large",
                         workers=WINDOW_WORKERS, spinning_twin=False, key_suffix="_window_workers"),
             micro=True),
    # Beside no scheduler: the even split that every dynamic strategy is measured against in the sweep.
    Strategy("omp_static", "omp static", settings="omp:static:0", colours=("#636363",)),
)

# window_sort with each other measure its monitor can take (CPUMON_MEASURE;
# window_sort itself runs the default), for choosing the measure by
# measurement: no command runs them unless named (interfere --programs).
MONITOR_MEASURES = ("beyond_own_waiters", "machine", "machine_spaced", "own_run_time")


def _monitor_candidate(measure):
    return Job(f"window_sort_monitor_{measure}", "window_sort", parser="window_sort", size="large", workers=PROBE,
               timeout_s=600, label=f"window_sort, monitor {measure}",
               how=f"window_sort with CPUMON_MEASURE={measure}", env=(("CPUMON_MEASURE", measure),),
               strategy="window_sort")


MONITOR_CANDIDATES = tuple(_monitor_candidate(m) for m in MONITOR_MEASURES)

# A program of the main job that is no strategy: checked once, not timed.
ROW_DEMO = Job("row_demo", "row_demo", parser="row_demo", workers=0, timeout_s=30, label="row_demo",
               how="demonstration, not timed", timer=None)


def refuse_duplicates(strategies, candidates=()):
    """Raises SystemExit with one line when two rows, or two of their jobs,
    share a key: every table keyed by them would keep one of the two."""
    for what, keys in (("strategies", [s.key for s in strategies]),
                       ("jobs", [j.key for s in strategies for j in s.jobs] + [j.key for j in candidates])):
        twice = sorted({k for k in keys if keys.count(k) > 1})
        if twice:
            raise SystemExit(f"bench/catalogue.py: two {what} with the key {twice[0]!r}")


refuse_duplicates(STRATEGIES, MONITOR_CANDIDATES + (ROW_DEMO,))


def strategy(key):
    return next(s for s in STRATEGIES if s.key == key)


def schedulers():
    """The scheduler rows, in catalogue order."""
    return [s for s in STRATEGIES if not s.is_twin]


def twins_of(scheduler):
    return [s for s in STRATEGIES if s.is_twin and s.twin_of == scheduler]


def partners(key):
    """The loops beside a scheduler, or the scheduler beside a loop."""
    row = strategy(key)
    if row.is_twin:
        return [row.twin_of] if row.twin_of else []
    return [s.key for s in twins_of(key)]


def line_form_of(key):
    """The progress lines a strategy writes, as the sweep's harness names them."""
    row = strategy(key)
    return twin_line_form(row.twin_of) if row.is_twin else row.lines


def twin_line_form(scheduler):
    """The lines a loop writes: its scheduler's, so that both do the same work
    per slice; START and FINISH for a loop beside none."""
    return strategy(scheduler).lines if scheduler else "slice_pairs"


def jobs():
    """Every job of the main job, each scheduler followed by its twins."""
    found = [ROW_DEMO]
    for row in STRATEGIES:
        found.extend(row.jobs)
    return found


def job(key):
    return next(j for j in jobs() + list(MONITOR_CANDIDATES) if j.key == key)


def fixed_size_schedulers():
    """The schedulers whose program runs the small job on its fixed worker count."""
    return [j.key for j in jobs() if not j.is_twin and j.timer and j.size == "small"]


def programs():
    """The main job's programs: row_demo and the schedulers."""
    return [j.key for j in jobs() if not j.is_twin]


def jobs_for(programs, twins=True):
    """The catalogue's jobs for these programs, each followed by its twins."""
    return [j for j in jobs() if j.program in programs and (twins or not j.is_twin)]
