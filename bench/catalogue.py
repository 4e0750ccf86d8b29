"""Every job tools/bench runs: one row per program and per library loop.

Planning, running, checking, summarising and rendering all read this table.
A key names a job everywhere (records, files, samples); a label is for people
only. A new scheduler or loop is one row, plus a parser in suite_output if its
output is new."""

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
# or window_sort's own worker count as its latest checked run reported it.
PROCESSORS = "processors"
WINDOW_WORKERS = "window_workers"
PROBE = "probe"

# OpenMP's default waiting policy lets idle threads spin on a processor; the
# fair twin sleeps, as the schedulers' waiting workers do.
PASSIVE = {"OMP_WAIT_POLICY": "passive"}


@dataclasses.dataclass(frozen=True)
class Job:
    key: str
    binary: str
    arguments: tuple = ()
    parser: str = ""          # a name in suite_output.PARSERS
    size: str = "small"       # "small" or "large"
    workers: object = SMALL_WORKERS  # an int, PROCESSORS, WINDOW_WORKERS or PROBE
    rounds: str = "small"     # which round count applies: "small", "large" or "once"
    timeout_s: int = 60
    pairs_with: Optional[str] = None  # the scheduler's key, for a library loop
    label: str = ""
    how: str = ""
    env: tuple = ()           # (name, value) pairs added to the environment
    timer: Optional[str] = "preload"  # "preload", "self" (--interval-file) or None (not timed)

    @property
    def is_twin(self):
        return self.pairs_with is not None

    @property
    def spinning(self):
        """An OpenMP loop left on OpenMP's default, spinning wait."""
        return self.binary == "omp_sort" and "OMP_WAIT_POLICY" not in dict(self.env)

    @property
    def program(self):
        """The scheduler this job belongs to: itself, or the one it pairs with."""
        return self.pairs_with or self.key


def _omp(key, pairs_with, label, how, schedule_args, spinning=False, size="small", workers=SMALL_WORKERS,
         extra=()):
    large = size == "large"
    return Job(key=key, binary="omp_sort",
               arguments=(("--job", "large") if large else ()) + tuple(schedule_args) + tuple(extra),
               parser="reference_large" if large else ("reference_per_slice" if "--lines" in extra
                                                       else "reference_start_finish"),
               size=size, workers=workers, rounds="large" if large else "small",
               timeout_s=600 if large else 60, pairs_with=pairs_with,
               label=label + (" spinning (default wait)" if spinning else ""), how=how,
               env=() if spinning else tuple(PASSIVE.items()), timer="self")


JOBS = (
    Job("row_demo", "row_demo", parser="row_demo", workers=0, rounds="once", timeout_s=30, label="row_demo",
        how="demonstration, not timed", timer=None),
    Job("unit_sort", "unit_sort", parser="unit_sort", label="unit_sort", how="one slice at a time, shared cursor"),
    _omp("omp_dynamic1", "unit_sort", "omp dynamic,1", "schedule(dynamic,1)",
         ("--schedule", "dynamic", "--chunk", "1")),
    _omp("omp_dynamic1_spin", "unit_sort", "omp dynamic,1", "schedule(dynamic,1)",
         ("--schedule", "dynamic", "--chunk", "1"), spinning=True),
    Job("batch_sort", "batch_sort", parser="batch_sort", label="batch_sort", how="fixed chunks of 3, shared cursor"),
    _omp("omp_dynamic3", "batch_sort", "omp dynamic,3", "schedule(dynamic,3)",
         ("--schedule", "dynamic", "--chunk", "3")),
    _omp("omp_dynamic3_spin", "batch_sort", "omp dynamic,3", "schedule(dynamic,3)",
         ("--schedule", "dynamic", "--chunk", "3"), spinning=True),
    Job("deque_sort", "deque_sort", parser="deque_sort", label="deque_sort",
        how="chunks of 2 in per-worker deques, stealing"),
    Job("tbb_simple2", "tbb_sort", ("--partitioner", "simple", "--grain", "2"), parser="reference_start_finish",
        pairs_with="deque_sort", label="tbb simple,2", how="parallel_for, simple_partitioner, grain 2",
        timer="self"),
    Job("tbb_auto", "tbb_sort", ("--partitioner", "auto"), parser="reference_start_finish", pairs_with="deque_sort",
        label="tbb auto", how="parallel_for, auto_partitioner", timer="self"),
    Job("pace_sort", "pace_sort", parser="pace_sort", label="pace_sort", how="adaptive chunks sized by speed"),
    _omp("omp_guided", "pace_sort", "omp guided", "schedule(guided), one line per slice", ("--schedule", "guided"),
         extra=("--lines", "per-slice")),
    _omp("omp_guided_spin", "pace_sort", "omp guided", "schedule(guided), one line per slice",
         ("--schedule", "guided"), spinning=True, extra=("--lines", "per-slice")),
    Job("window_sort", "window_sort", parser="window_sort", size="large", workers=PROBE, rounds="large",
        timeout_s=600, label="window_sort", how="chunks of 100 through an AIMD window"),
    _omp("omp_dynamic100_processors", "window_sort", "omp dynamic,100 @ processors",
         "schedule(dynamic,100)", ("--schedule", "dynamic", "--chunk", "100"), size="large", workers=PROCESSORS),
    _omp("omp_dynamic100_processors_spin", "window_sort", "omp dynamic,100 @ processors",
         "schedule(dynamic,100)", ("--schedule", "dynamic", "--chunk", "100"), spinning=True, size="large",
         workers=PROCESSORS),
    _omp("omp_dynamic100_window_workers", "window_sort", "omp dynamic,100 @ window workers",
         "schedule(dynamic,100)", ("--schedule", "dynamic", "--chunk", "100"), size="large", workers=WINDOW_WORKERS),
)

BY_KEY = {job.key: job for job in JOBS}
PROGRAMS = tuple(job.key for job in JOBS if not job.is_twin)


def jobs_for(programs, twins=True):
    """The catalogue's rows for these programs, each followed by its twins."""
    chosen = []
    for job in JOBS:
        if job.program in programs and (twins or not job.is_twin):
            chosen.append(job)
    return chosen
