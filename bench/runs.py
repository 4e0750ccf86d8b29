"""Planning and running: which job runs in which round, the command of each,
and one checked run with its load beside it."""

import dataclasses
import json
import math
import os
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Optional

import catalogue
import machine
import suite_output

# A run saw foreign load when this share of the cores, or at least two
# threads, were runnable just before or just after it, with none of ours.
FOREIGN_SHARE = 0.25
LOAD_SAMPLE_S = 0.01


@dataclasses.dataclass(frozen=True)
class PlannedRun:
    job: str
    round: int  # 0: the untimed warm-up
    order: int


def rounds_of(job, small_rounds, large_rounds):
    return {"small": small_rounds, "large": large_rounds, "once": 0}[job.rounds]


def plan_rounds(jobs, small_rounds, large_rounds):
    """A warm-up round of every job, then timed rounds. Each round runs the
    jobs program by program, a scheduler beside its twins, so a pair is timed
    close together; the order within a pair turns by one each round, so that
    neither side always runs first. A job leaves the plan after its own count
    of rounds; a job counted "once" runs in the warm-up only."""
    groups = []
    for job in jobs:
        if groups and job.program == groups[-1][0].program:
            groups[-1].append(job)
        else:
            groups.append([job])
    plan = [PlannedRun(job.key, 0, 0) for job in jobs]
    for r in range(1, max((rounds_of(j, small_rounds, large_rounds) for j in jobs), default=0) + 1):
        for group in groups:
            turn = r % len(group)
            for job in group[turn:] + group[:turn]:
                if r <= rounds_of(job, small_rounds, large_rounds):
                    plan.append(PlannedRun(job.key, r, 0))
    return [dataclasses.replace(p, order=i) for i, p in enumerate(plan, 1)]


@dataclasses.dataclass
class RunRecord:
    job: str
    label: str
    round: int
    order: int
    warmup: bool
    command: Optional[str] = None
    exit_status: Optional[int] = None
    wall_ns: Optional[int] = None
    timed_us: Optional[float] = None
    timed_ms_reported: Optional[int] = None
    checked: bool = False
    reason: Optional[str] = None
    stdout: Optional[str] = None
    stderr: Optional[str] = None
    load_before: Optional[dict] = None
    load_after: Optional[dict] = None
    load_during: Optional[dict] = None
    foreign_load: Optional[bool] = None
    workers: Optional[int] = None
    most_slices: Optional[int] = None
    fewest_slices: Optional[int] = None
    probe_count: Optional[int] = None
    final_window: Optional[int] = None
    window_halvings: Optional[int] = None
    mean_in_flight: Optional[float] = None
    max_in_flight: Optional[int] = None
    final_ewma_raw: Optional[float] = None
    # The whole parse of a checked run, for the plots; not written out.
    figures: Optional[dict] = dataclasses.field(default=None, repr=False, compare=False)

    def to_json(self):
        record = dataclasses.asdict(self)
        del record["figures"]
        return record


@dataclasses.dataclass
class Context:
    bin_dir: Path
    runs_dir: Path        # runs/ of the report being built
    scratch_dir: Path     # interval records, outside the report
    probe_as: int
    full_probe: bool
    processors: int
    # The preloaded timer. Without one (a build that lacks it, the tests'
    # fake programs) the program must write the timer's file itself.
    interval_timer: Optional[Path] = None
    window_workers: Optional[int] = None  # from the latest checked window_sort run


def command_for(job, context, interval_file):
    """(command, environment additions, workers the run must have), or a
    reason string when the command cannot be made yet."""
    binary = str(context.bin_dir / job.binary)
    env = dict(job.env)
    if job.timer == "preload":
        if context.interval_timer and context.interval_timer.exists():
            env["LD_PRELOAD"] = str(context.interval_timer)
        env["SUITE_INTERVAL_FILE"] = str(interval_file)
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
        threads = context.window_workers
    elif job.workers == catalogue.PROCESSORS:
        threads = context.processors
    else:
        threads = job.workers
    command = [binary, *job.arguments, "--threads", str(threads)]
    if job.timer == "self":
        command += ["--interval-file", str(interval_file)]
    return command, env, threads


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


# The signals that end a run (the runner turns SIGTERM and SIGHUP into
# KeyboardInterrupt, as SIGINT is).
ENDING_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}


def hold_ending_signals():
    """Blocks the ending signals until release_ending_signals(): a child
    started and recorded in between is always known to whoever must end it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDING_SIGNALS)


def release_ending_signals():
    """Unblocks them; a signal that came meanwhile is raised here."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING_SIGNALS)


def start_child(*args, **kwargs):
    """Popen while the ending signals are held: the child unblocks them
    before exec, since a blocked mask is inherited and it would ignore them."""
    return subprocess.Popen(*args, preexec_fn=release_ending_signals, **kwargs)


def missing_binaries(bin_dir, names):
    """The names, each once, that bin_dir holds no file of."""
    return [name for name in dict.fromkeys(names) if not (bin_dir / name).is_file()]


def run_command(command, env, cwd, timeout, sample_during):
    """(exit status or None after the timeout, stdout, stderr, wall ns, load
    during or None). The run has a process group of its own, so that a
    timeout or Ctrl-C ends it with every child it started."""
    full_env = dict(os.environ)
    full_env.update(env)
    started = time.monotonic_ns()
    sampler = LoadSampler() if sample_during else None
    hold_ending_signals()
    try:
        process = start_child(command, cwd=cwd, env=full_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, errors="replace", start_new_session=True)
    except BaseException:
        release_ending_signals()
        raise
    try:
        # The sampler starts before a held signal can be raised, so the
        # cleanup below always finds it running.
        if sampler:
            sampler.__enter__()
        release_ending_signals()
        try:
            stdout, stderr = process.communicate(timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            status = None
    except BaseException:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        raise
    finally:
        if sampler:
            sampler.__exit__()
    wall_ns = time.monotonic_ns() - started
    return status, stdout, stderr, wall_ns, sampler.summary() if sampler else None


def read_interval(path):
    """The interval file a timer or twin wrote, or None when there is none."""
    try:
        return json.loads(Path(path).read_text())
    except (OSError, ValueError):
        return None


def _foreign(load, cores):
    runnable = (load or {}).get("runnable")
    return runnable is not None and runnable >= max(2, FOREIGN_SHARE * cores)


def check_record(record, job, status, stdout, stderr, interval, threads):
    """Fills the record's figures from a finished run, or its reason when the
    run fails its check."""
    try:
        if status is None:
            raise suite_output.OutputError(f"no end within {job.timeout_s} s")
        suite_output.check_exit(status, stderr)
        figures = suite_output.PARSERS[job.parser](stdout, stderr, threads)
        if job.timer is not None:
            workers = figures["workers"] if threads == catalogue.PROBE else threads
            record.timed_us = suite_output.fine_interval_us(interval, figures["total_ms"], workers)
            record.timed_ms_reported = figures["total_ms"]
    except suite_output.OutputError as e:
        record.reason = str(e)
        record.timed_us = None
        return
    record.checked = True
    record.figures = figures
    per_worker = figures.get("slices_per_worker")
    if per_worker:
        record.workers, record.most_slices, record.fewest_slices = len(per_worker), max(per_worker), min(per_worker)
    if job.parser == "window_sort":
        in_flight = [c["in_flight"] for c in figures["chunks"]]
        record.probe_count = figures["probe_count"]
        record.final_window = figures["final_window"]
        record.window_halvings = figures["window_decreases"]
        record.mean_in_flight = round(sum(in_flight) / len(in_flight), 3)
        record.max_in_flight = max(in_flight)
        record.final_ewma_raw = figures["final_ewma_raw"]


def run_job(planned, job, context):
    """One planned run, checked; its output lands in runs/."""
    record = RunRecord(job=job.key, label=job.label, round=planned.round, order=planned.order,
                       warmup=planned.round == 0)
    stem = f"{job.key}-{'warmup' if record.warmup else f'{planned.round:03d}'}"
    interval_file = context.scratch_dir / f"{stem}.interval.json"
    made = command_for(job, context, interval_file)
    if isinstance(made, str):
        record.reason = made
        return record
    command, env, threads = made
    interval_file.unlink(missing_ok=True)
    record.command = " ".join([*(f"{k}={v}" for k, v in env.items() if k != "SUITE_INTERVAL_FILE"), *command])
    record.load_before = machine.sample_load()
    status, stdout, stderr, wall_ns, during = run_command(command, env, context.scratch_dir, job.timeout_s,
                                                          sample_during=job.size == "large")
    record.load_after = machine.sample_load()
    record.exit_status, record.wall_ns, record.load_during = status, wall_ns, during
    (context.runs_dir / f"{stem}.stdout").write_text(stdout)
    (context.runs_dir / f"{stem}.stderr").write_text(stderr)
    record.stdout, record.stderr = f"runs/{stem}.stdout", f"runs/{stem}.stderr"
    check_record(record, job, status, stdout, stderr, read_interval(interval_file), threads)
    if job.parser == "window_sort":
        record.foreign_load = _foreign(record.load_before, context.processors) or _foreign(record.load_after,
                                                                                            context.processors)
        if record.checked:
            context.window_workers = record.figures["workers"]
    return record


def execute(plan, context, progress=None, jobs=None):
    """Runs the plan in order; `jobs` maps keys to rows (the catalogue's by
    default)."""
    jobs = jobs or catalogue.BY_KEY
    records = []
    for planned in plan:
        job = jobs[planned.job]
        if progress:
            progress.show(planned, job, "running")
        record = run_job(planned, job, context)
        records.append(record)
        if progress:
            progress.show(planned, job, outcome(record), failed=not record.checked)
    if progress:
        progress.done()
    return records


def outcome(record):
    if not record.checked:
        return f"FAILED: {record.reason}"
    if record.timed_us is None:
        return "checked"
    return f"{record.timed_us:,.0f} us" + (" (warm-up)" if record.warmup else "")


def is_timed_value(record):
    """A value that counts: a checked run of a timed round."""
    return record.checked and not record.warmup and record.timed_us is not None and not math.isnan(record.timed_us)


def counted(records, key):
    """The job's runs whose values count."""
    return [r for r in records if r.job == key and is_timed_value(r)]
