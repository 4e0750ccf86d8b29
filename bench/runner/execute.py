"""The run loop: the command of each planned run, the run itself with the
machine's load beside it, and its check."""

import contextlib
import dataclasses
import json
import threading
from pathlib import Path
from typing import Callable, Optional

from bench import catalogue
from bench.runner import checks, machine, processes, thread_counters
from bench.runner.preload import preload_path
from bench.runner.record import RunRecord

# A run saw foreign load when this share of the cores, or at least two
# threads, were runnable just before or just after it, with none of ours.
FOREIGN_SHARE = 0.25
LOAD_SAMPLE_S = 0.01


@dataclasses.dataclass
class Context:
    bin_dir: Path
    scratch_dir: Path     # interval records, outside the report
    probe_as: int
    full_probe: bool
    processors: int       # usable: the worker count of the twins "@ processors"
    # Where each run's output is kept (None: nowhere), and whether only a
    # failed run's is.
    runs_dir: Optional[Path] = None
    keep_failed_only: bool = False
    # The preloaded timer. Without one (a build that lacks it, the tests'
    # fake programs) the program must write the timer's file itself.
    interval_timer: Optional[Path] = None
    # The machine's load sampled while a large job runs (a thread of the runner's).
    sample_load_during: bool = True
    window_workers: Optional[int] = None  # from the latest checked window_sort run
    # The priority and the last step in the child before the program starts.
    nice: Optional[int] = None
    preexec: Optional[Callable] = None
    # The processors online, as window_sort counts them: its reading of the
    # machine's runnable threads is judged against these.
    online: Optional[int] = None
    # Each run's thread counters (bench/runner/thread_counters.py), through
    # the preloaded timer, which the library twins then get too; the
    # migrations among them only when asked (their counter has a cost inside
    # the timed interval).
    count_threads: bool = True
    count_migrations: bool = False


# The environment's entries that name the run's scratch files, left out of
# the command on record.
SCRATCH_VARIABLES = ("SUITE_INTERVAL_FILE", "SUITE_COUNTERS_FILE")


def counters_file_of(interval_file):
    return Path(interval_file).with_name(Path(interval_file).name.replace(".interval.json", "") + ".counters.json")


def command_for(job, context, interval_file):
    """(command, environment additions, workers the run must have), or a
    reason string when the command cannot be made yet."""
    binary = str(context.bin_dir / job.binary)
    env = dict(job.env)
    timer_built = bool(context.interval_timer and context.interval_timer.exists())
    if job.timer == "preload":
        if timer_built:
            env["LD_PRELOAD"] = preload_path(context.interval_timer)
        env["SUITE_INTERVAL_FILE"] = str(interval_file)
    if job.timer is not None and context.count_threads and timer_built:
        env["LD_PRELOAD"] = preload_path(context.interval_timer)
        env["SUITE_COUNTERS_FILE"] = str(counters_file_of(interval_file))
        if context.count_migrations:
            env["SUITE_COUNTERS_MIGRATIONS"] = "1"
    if not job.is_twin:
        command = [binary]
        if job.workers == catalogue.PROBE and not context.full_probe:
            # prlimit of util-linux 2.38 reads a size with a suffix (8G) as a
            # limit near 0, which kills the program at its start: bytes.
            command = ["prlimit", f"--as={context.probe_as}", binary]
        return command, env, job.workers
    if job.workers == catalogue.WINDOW_WORKERS:
        if context.window_workers is None:
            return "no checked window_sort run gave a worker count"
        workers = context.window_workers
    elif job.workers == catalogue.PROCESSORS:
        workers = context.processors
    else:
        workers = job.workers
    command = [binary, *job.arguments, "--threads", str(workers)]
    if job.timer == "self":
        command += ["--interval-file", str(interval_file)]
    return command, env, workers


class LoadSampler:
    """Samples the machine's load every LOAD_SAMPLE_S on a thread of its own
    while a run goes on."""

    def __init__(self):
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            runnable = machine.sample_load()["runnable"]
            if runnable is not None:
                self.samples.append(runnable)
            self._stop.wait(LOAD_SAMPLE_S)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def summary(self):
        if not self.samples:
            return {"samples": 0, "runnable_max": None, "runnable_mean": None}
        return {"samples": len(self.samples), "runnable_max": max(self.samples),
                "runnable_mean": round(sum(self.samples) / len(self.samples), 2)}


def missing_binaries(bin_dir, names):
    """The names, each once, that bin_dir holds no file of."""
    return [name for name in dict.fromkeys(names) if not (bin_dir / name).is_file()]


def read_interval(path):
    """The interval file a timer or twin wrote, or None when there is none."""
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def _foreign(load, cores):
    runnable = (load or {}).get("runnable")
    return runnable is not None and runnable >= max(2, FOREIGN_SHARE * cores)


def check_record(record, job, status, stdout, stderr, interval, workers):
    """Fills the record's figures from a finished run, or its reason when the
    run fails its check."""
    try:
        if status is None:
            raise checks.OutputError(f"no end within {job.timeout_s} s")
        checks.check_exit(status, stderr)
        figures = checks.PARSERS[job.parser](stdout, stderr, workers, job.strategy)
        if job.timer is not None:
            timed_workers = figures["workers"] if workers == catalogue.PROBE else workers
            record.timed_us = checks.fine_interval_us(interval, figures["total_ms"], timed_workers)
            record.timed_ms_reported = figures["total_ms"]
    except checks.OutputError as e:
        record.reason = str(e)
        record.timed_us = None
        return
    record.checked = True
    record.figures = figures
    per_worker = figures.get("slices_per_worker")
    if per_worker:
        record.workers, record.most_slices, record.fewest_slices = len(per_worker), max(per_worker), min(per_worker)
    if "chunks" in figures and "final_window" in figures:
        in_flight = [c["in_flight"] for c in figures["chunks"]]
        record.probe_count = figures["probe_count"]
        record.final_window = figures["final_window"]
        record.window_halvings = figures["window_halvings"]
        record.mean_in_flight = round(sum(in_flight) / len(in_flight), 3)
        record.max_in_flight = max(in_flight)
        record.final_ewma_raw = figures["final_ewma_raw"]


def run_job(planned, job, context, stem=None, on_output=None, record=None, also_check=None):
    """One planned run, checked, into `record` (a new RunRecord when None);
    on_output sees its output as it comes (see processes.run_command), and
    also_check(record), when given, names what else fails a run its output
    passed, or None. Its output is kept in context.runs_dir as `stem`.stdout
    and .stderr."""
    if record is None:
        record = RunRecord(job=job.key, label=job.label, round=planned.round, order=planned.order,
                           warmup=planned.round == 0)
    stem = stem or f"{job.key}-{'warmup' if record.warmup else f'{planned.round:03d}'}"
    interval_file = context.scratch_dir / f"{stem}.interval.json"
    made = command_for(job, context, interval_file)
    if isinstance(made, str):
        record.reason = made
        return record
    command, env, workers = made
    counters_file = counters_file_of(interval_file)
    interval_file.unlink(missing_ok=True)
    counters_file.unlink(missing_ok=True)
    record.command = " ".join([*(f"{k}={v}" for k, v in env.items() if k not in SCRATCH_VARIABLES), *command])
    record.load_before = machine.sample_load()
    sampler = LoadSampler() if job.size == "large" and context.sample_load_during else None
    usage_before = thread_counters.children_usage()
    try:
        with sampler or contextlib.nullcontext():
            run = processes.run_command(command, machine.program_env(env), job.timeout_s, cwd=context.scratch_dir,
                                        on_output=on_output, nice=context.nice, preexec=context.preexec)
    except processes.CannotStart as e:
        record.checked, record.reason = False, str(e)
        return record
    usage_after = thread_counters.children_usage()
    record.load_after = machine.sample_load()
    record.exit_status, record.wall_ns = run.status, run.wall_ns
    record.load_during = sampler.summary() if sampler else None
    check_record(record, job, run.status, run.stdout, run.stderr, read_interval(interval_file), workers)
    if job.timer is not None:
        counted = thread_counters.read_counters(counters_file) if "SUITE_COUNTERS_FILE" in env else None
        record.counters = thread_counters.run_counters(
            counted,
            thread_counters.process_figures(usage_before, usage_after),
            record.figures["workers"] if record.checked and workers == catalogue.PROBE else workers)
    if record.checked and also_check:
        reason = also_check(record)
        if reason:
            record.checked, record.reason = False, reason
    if context.runs_dir is not None and not (context.keep_failed_only and record.checked):
        (context.runs_dir / f"{stem}.stdout").write_text(run.stdout)
        (context.runs_dir / f"{stem}.stderr").write_text(run.stderr)
        record.stdout, record.stderr = f"runs/{stem}.stdout", f"runs/{stem}.stderr"
    if job.parser == "window_sort":
        online = context.online or context.processors
        record.foreign_load = _foreign(record.load_before, online) or _foreign(record.load_after, online)
        if record.checked:
            context.window_workers = record.figures["workers"]
    return record


def execute(plan, context, progress=None, jobs=None, records=None):
    """Runs the plan in order, adding each run's record to `records` (a new
    list when None) as it ends, so that a plan read as it runs can look at
    them; `jobs` maps keys to rows (the catalogue's by default)."""
    jobs = jobs or {j.key: j for j in catalogue.jobs()}
    records = [] if records is None else records
    for planned in plan:
        job = jobs[planned.job]
        record = run_job(planned, job, context)
        records.append(record)
        if progress:
            progress.advance(f"{record.when}: {job.key}: {record.outcome}", failed=not record.checked)
    return records
