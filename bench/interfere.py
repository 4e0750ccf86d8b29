"""tools/bench interfere: every strategy under co-running load, and what its
run costs the co-runners.

A scenario is a block of timed runs with K busy co-runner threads beside them
(bench/interfere/spin_counter.c), started before the block and stopped after
it, or, with --quota, the programs under a cgroup v2 CPU quota instead. In
every round of a block each program runs once, checked, and the co-runners'
throughput is read while it ran and then over an equal time alone, so what a
strategy takes from its neighbours is a measured ratio from the same block.
"""

import argparse
import contextlib
import csv
import dataclasses
import json
import mmap
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench
import catalogue
import machine
import outdir
import runs
import stats
import suite_output

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "report" / "interfere"
DEFAULT_RUNS = 10
# window_sort and the large-job twins take seconds a run under load.
LONG_RUNS = 3
READY_TIMEOUT_S = 10
# Co-runner readings closer together than this say nothing of a run: both ends
# of its timed part reached the runner in one read.
MIN_CORUNNER_INTERVAL_US = 500
# The runner reads the programs' output at this much higher priority, when it
# may, so that it sees each line as it comes even beside 2P busy threads; the
# programs and co-runners run at the priority it was started with.
RUNNER_NICE_BOOST = 10
# Co-runners settle (threads spread over the processors) before the first run.
WARM_UP_S = 0.2
CORUNNER = "spin_counter"
# Every timed run is the interval timer's, in microseconds.
UNIT = "us"
INTERVAL_TIMER = "libinterval_timer.so"
CGROUP_ROOT = Path("/sys/fs/cgroup")
SELF_CGROUP = Path("/proc/self/cgroup")
# spin_counter starts at most this many threads.
MAX_CORUNNERS = 4096
TOOL = "bench interfere"


# The catalogue's timed jobs, each OpenMP loop with its passive wait only: a
# spinning loop would take the co-runners' processors while it waits.
PROGRAMS = [job for job in catalogue.JOBS if job.timer is not None and not job.spinning]
PROGRAM_BY_ID = {job.key: job for job in PROGRAMS}
SCHEDULERS = {job.key for job in PROGRAMS if not job.is_twin}


def is_long(job):
    """The large job: 0.1 to 3 s a run, where the fixed-size one takes ms."""
    return job.size == "large"


class Terminated(BaseException):
    """SIGTERM, raised in the main thread so that every cleanup runs."""


class CoRunnerError(Exception):
    """The co-runner could not be started."""


# ---------------------------------------------------------------- the plan

@dataclasses.dataclass(frozen=True)
class Scenario:
    id: str
    corunners: int = 0
    quota_pct: int = None

    @property
    def quiet(self):
        return self.corunners == 0 and self.quota_pct is None

    @property
    def label(self):
        if self.quota_pct is not None:
            return f"CPU quota {self.quota_pct}% of the processors"
        return "quiet" if self.quiet else f"{self.corunners} co-runner threads"


def default_loads(processors):
    return sorted({0, max(1, processors // 2), processors, 2 * processors})


def plan_scenarios(loads, quota_pct=None):
    """The blocks in the order they run: quiet first (every slowdown is
    against it, so it is always there), then the loads ascending, then the
    quota scenario."""
    scenarios = [Scenario(f"k{k}", k) for k in sorted(set(loads) | {0})]
    if quota_pct is not None:
        scenarios.append(Scenario(f"quota{quota_pct}", 0, quota_pct))
    return scenarios


def plan_rounds(programs, rounds):
    """(round, program) in interleaved order: every round runs each program
    once, so drift of the machine spreads over all of them; the long ones run
    in the first min(rounds, LONG_RUNS) rounds only."""
    plan = []
    for r in range(1, rounds + 1):
        plan.extend((r, p) for p in programs if r <= (min(rounds, LONG_RUNS) if is_long(p) else rounds))
    return plan


# ---------------------------------------------------------------- processes

_live_groups = {}
_GUARDED = runs.ENDING_SIGNALS
_child_nice = None


def _child_setup(extra):
    def setup():
        signal.pthread_sigmask(signal.SIG_UNBLOCK, _GUARDED)
        if _child_nice is not None:
            os.setpriority(os.PRIO_PROCESS, 0, _child_nice)
        if extra:
            extra()
    return setup


@contextlib.contextmanager
def runner_priority():
    """Raises this process's priority by RUNNER_NICE_BOOST where allowed and
    starts every child at the priority it had; yields both nice values."""
    global _child_nice
    base = os.getpriority(os.PRIO_PROCESS, 0)
    try:
        os.setpriority(os.PRIO_PROCESS, 0, base - RUNNER_NICE_BOOST)
        _child_nice = base
    except PermissionError:
        pass
    try:
        yield {"runner_nice": os.getpriority(os.PRIO_PROCESS, 0), "programs_nice": base}
    finally:
        if _child_nice is not None:
            os.setpriority(os.PRIO_PROCESS, 0, base)
            _child_nice = None


def spawn_group(command, preexec=None, **popen_args):
    """Starts a command as the leader of its own process group and records the
    group before a signal can come between: Ctrl-C, SIGTERM or SIGHUP then
    finds every group to stop and nothing else."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _GUARDED)
    try:
        proc = subprocess.Popen(command, start_new_session=True, preexec_fn=_child_setup(preexec), **popen_args)
        _live_groups[proc.pid] = proc
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    return proc


def stop_group(proc):
    """Kills the group that `proc` leads and reaps its leader. Nothing may
    reap the leader before this: until it is reaped its id, the group's, is
    not free for another process. The group stays on record until it is
    reaped, so a signal that interrupts this leaves it for stop_all_groups."""
    if proc.pid not in _live_groups:
        return
    if proc.pid != os.getpgid(0):
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    del _live_groups[proc.pid]


def wait_exited(proc, timeout):
    """Waits up to `timeout` s for `proc` to end, leaving it unreaped for
    stop_group; True when it ended."""
    fd = os.pidfd_open(proc.pid)
    try:
        with selectors.DefaultSelector() as sel:
            sel.register(fd, selectors.EVENT_READ)
            return bool(sel.select(max(0.0, timeout)))
    finally:
        os.close(fd)


def stop_all_groups():
    """Every group still on record, with the ending signals held off meanwhile."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _GUARDED)
    try:
        for proc in list(_live_groups.values()):
            stop_group(proc)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


class CoRunners:
    """K busy threads in one process group, counting work units in a shared
    file. sample() reads the total and the time at the same instant."""

    def __init__(self, binary, threads, counter_file):
        self.binary = binary
        self.threads = threads
        self.counter_file = Path(counter_file)
        self.proc = None
        self._map = None
        self._view = None

    def __enter__(self):
        try:
            self.proc = spawn_group([str(self.binary), str(self.threads), str(self.counter_file)],
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
            if not _wait_for_line(self.proc.stdout, b"ready", READY_TIMEOUT_S):
                raise CoRunnerError(f"{self.binary} did not report ready within {READY_TIMEOUT_S} s")
            with open(self.counter_file, "rb") as f:
                self._map = mmap.mmap(f.fileno(), self.threads * 64, access=mmap.ACCESS_READ)
            self._view = memoryview(self._map).cast("Q")
        except BaseException:
            self.stop()
            raise
        return self

    def sample(self):
        """(monotonic ns, units done by all threads)."""
        return time.monotonic_ns(), sum(self._view[::8])

    def stop(self):
        if self._view is not None:
            self._view.release()
            self._view = None
        if self._map is not None:
            self._map.close()
            self._map = None
        if self.proc is not None:
            stop_group(self.proc)
            self.proc.stdout.close()
        with contextlib.suppress(FileNotFoundError):
            self.counter_file.unlink()

    def __exit__(self, *exc):
        self.stop()


def _wait_for_line(stream, expected, timeout):
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as sel:
        sel.register(stream, selectors.EVENT_READ)
        while time.monotonic() < deadline:
            if sel.select(deadline - time.monotonic()):
                return stream.readline().strip() == expected
    return False


def rate(before, after):
    """Units per second between two samples (ns, units)."""
    elapsed = after[0] - before[0]
    if elapsed <= 0:
        raise ValueError("the second sample is not later than the first")
    return (after[1] - before[1]) * 1e9 / elapsed


# The timed part of a program's output starts at its first progress line and
# ends at the first line printed after the last join, or, for the large job of
# the library loops, which prints nothing between the join and its exit, at
# its last chunk line.
RUN_START = re.compile(rb"^Thread \d+ (START|FINISH|ADAPTIVE|gets|slice)", re.M)
RUN_END = re.compile(rb"^(Sorted tensor|Per-thread timing stats:|Total execution time:)", re.M)
CHUNK_LINE = re.compile(rb"^Thread \d+ gets slice chunk \[", re.M)


class RunMarks:
    """Finds the timed part's two ends in output read piece by piece: the
    first START match, and the `end_count`-th END match after it."""

    def __init__(self, end=RUN_END, end_count=1):
        self.end, self.end_count = end, end_count
        self.scanned = 0
        self.started = False
        self.ends_seen = 0

    def feed(self, out):
        """Scans the complete lines not scanned yet; returns (start seen now, end seen now)."""
        last = out.rfind(b"\n") + 1
        if last <= self.scanned:
            return False, False
        lines = bytes(out[self.scanned:last])
        self.scanned = last
        start_now = end_now = False
        if not self.started:
            m = RUN_START.search(lines)
            if not m:
                return False, False
            self.started = start_now = True
            lines = lines[m.start():]
        if self.ends_seen < self.end_count:
            self.ends_seen += len(self.end.findall(lines))
            end_now = self.ends_seen >= self.end_count
        return start_now, end_now


def marks_for(job):
    if job.parser == "reference_large":
        return RunMarks(CHUNK_LINE, suite_output.WINDOW_SLICES // suite_output.WINDOW_CHUNK)
    return RunMarks()


@dataclasses.dataclass
class ProgramRun:
    status: int  # None after the timeout
    stdout: str
    stderr: str
    wall_us: float
    run_started: tuple = None  # the co-runners' sample (ns, units) at the run's first progress line
    run_ended: tuple = None  # ... and at its first line after the run

    @property
    def observed_us(self):
        return (self.run_ended[0] - self.run_started[0]) / 1000


def run_program(command, env, timeout, sample=None, preexec=None, marks=None):
    """Runs one program in its own process group, reading its output as it
    comes, and takes `sample()` when `marks` sees the timed part start and
    end. Kills the group on timeout and on any exception, Ctrl-C included."""
    marks = marks or RunMarks()
    sample = sample or (lambda: (time.monotonic_ns(), 0))
    with open(os.devnull, "rb") as devnull, tempfile.TemporaryFile() as err:
        started = time.perf_counter_ns()
        proc = spawn_group(command, stdin=devnull, stdout=subprocess.PIPE, stderr=err, env=env, preexec=preexec)
        out = bytearray()
        run_started = run_ended = None
        ended = False
        try:
            deadline = time.monotonic() + timeout
            fd = proc.stdout.fileno()
            with selectors.DefaultSelector() as sel:
                sel.register(fd, selectors.EVENT_READ)
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0 or not sel.select(left):
                        break
                    chunk = os.read(fd, 1 << 16)
                    if not chunk:
                        ended = wait_exited(proc, deadline - time.monotonic())
                        break
                    out += chunk
                    start_now, end_now = marks.feed(out)
                    if start_now:
                        run_started = sample()
                    if end_now:
                        run_ended = sample()
        finally:
            stop_group(proc)
            proc.stdout.close()
        status = proc.returncode if ended else None
        wall_us = (time.perf_counter_ns() - started) / 1000
        err.seek(0)
        return ProgramRun(status, out.decode(errors="replace"), err.read().decode(errors="replace"), wall_us,
                          run_started, run_ended)


def check_run(job, run, interval_file, threads):
    """The runner's record of a finished run, checked and timed as tools/bench
    checks and times it; its reason says why when it failed."""
    record = runs.RunRecord(job=job.key, label=job.label, round=0, order=0, warmup=False)
    runs.check_record(record, job, run.status, run.stdout, run.stderr, runs.read_interval(interval_file), threads)
    if record.checked and (run.run_started is None or run.run_ended is None):
        record.checked, record.reason = False, "the run's first progress line or its end was not seen"
    return record


def window_figures(figures):
    """What a window_sort run shows of its gate: halvings, final window, mean
    chunks in flight, the monitor's readings, and its trace for the plot."""
    chunks = figures["chunks"]
    return {
        "workers": figures["workers"],
        "processors": figures["processors"],
        "halvings": figures["window_decreases"],
        "final_window": figures["final_window"],
        "mean_in_flight": stats.mean([c["in_flight"] for c in chunks]),
        "mean_reading": stats.mean([c["ewma_raw"] for c in chunks]),
        "max_reading": max(c["ewma_raw"] for c in chunks),
        "final_reading": figures["final_ewma_raw"],
        "trace": {"cwnd": [c["cwnd"] for c in chunks], "ewma_raw": [c["ewma_raw"] for c in chunks]},
    }


# ---------------------------------------------------------------- cgroup quota

def find_quota_parent(root=None, self_cgroup=None):
    """(this process's cgroup v2 group, under which a quota group can be
    made, None), or (None, the reason there is none). The cpu controller must
    already be enabled for its children: enabling it here would fail beside
    the processes in the group (EBUSY), or, in the root group, change the
    whole machine and outlive the run."""
    root = CGROUP_ROOT if root is None else root
    self_cgroup = SELF_CGROUP if self_cgroup is None else self_cgroup
    if not (root / "cgroup.controllers").is_file():
        return None, f"{root} is not a cgroup v2 hierarchy"
    try:
        entries = [line.split(":", 2) for line in self_cgroup.read_text().splitlines()]
    except OSError as e:
        return None, f"cannot read {self_cgroup}: {e.strerror}"
    own = next((e[2] for e in entries if len(e) == 3 and e[0] == "0"), None)
    if own is None:
        return None, f"{self_cgroup} names no cgroup v2 group"
    parent = root / own.lstrip("/")
    try:
        enabled = (parent / "cgroup.subtree_control").read_text().split()
    except OSError as e:
        return None, f"cannot read {parent / 'cgroup.subtree_control'}: {e.strerror}"
    if "cpu" not in enabled:
        return None, f"the cpu controller is not enabled for the groups under {parent}"
    return parent, None


@contextlib.contextmanager
def cpu_quota(parent, pct, processors, period_us=100_000):
    """A child group of `parent` whose cpu.max allows `pct` percent of all
    processors, made and tried before any block runs and removed at the end.
    Yields (the preexec function that moves a starting program into it,
    None), or (None, the reason there is none)."""
    group = parent / f"suite-interfere-{os.getpid()}"
    try:
        group.mkdir()
    except OSError as e:
        yield None, f"cannot make {group}: {e.strerror}"
        return
    try:
        yield _limit_group(group, pct, processors, period_us)
    finally:
        with contextlib.suppress(OSError):
            group.rmdir()


def _limit_group(group, pct, processors, period_us):
    if not (group / "cpu.max").exists():
        return None, f"{group} has no cpu.max: the cpu controller is not enabled for it"
    quota = max(1000, period_us * processors * pct // 100)
    try:
        (group / "cpu.max").write_text(f"{quota} {period_us}")
    except OSError as e:
        return None, f"cannot write {group / 'cpu.max'}: {e.strerror}"
    procs = str(group / "cgroup.procs")

    def join():
        with open(procs, "w") as f:
            f.write(str(os.getpid()))
    # A program that cannot join the group would fail at its start, in the
    # middle of the run: one process tries it first.
    try:
        subprocess.run(["true"], preexec_fn=join, check=True)
    except (OSError, subprocess.SubprocessError):
        return None, f"a process cannot be moved into {group} (writing {procs} failed)"
    return join, None


# ---------------------------------------------------------------- blocks

@dataclasses.dataclass
class RunRecord:
    scenario: str
    program: str
    round: int
    ok: bool
    reason: str = ""
    value: float = None
    unit: str = UNIT
    observed_us: float = None
    wall_us: float = None
    rate_during: float = None
    rate_alone: float = None
    window: dict = None
    own_ms: int = None

    @property
    def kept(self):
        if self.rate_during is None or not self.rate_alone:
            return None
        return self.rate_during / self.rate_alone

    @property
    def lost_ms(self):
        """The co-runners' work that the run cost them, as ms of all of them
        at their full rate: what a short greedy run and a long polite one
        both take, in one unit."""
        kept = self.kept
        return None if kept is None else (1 - kept) * self.observed_us / 1000


class Progress:
    """One line updated in place on a terminal; plain lines otherwise."""

    def __init__(self, total, stream=sys.stdout):
        self.total = total
        self.done_runs = 0
        self.stream = stream
        self.tty = stream.isatty()

    def show(self, text):
        if self.tty:
            self.stream.write("\r\033[K" + text)
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def run_done(self, scenario, record):
        self.done_runs += 1
        if record.ok:
            outcome = f"{record.value:g} {record.unit}"
            if record.kept is not None:
                outcome += f", co-runners kept {100 * record.kept:.0f}%"
        else:
            outcome = f"FAILED: {record.reason}"
        self.show(f"run {self.done_runs} of {self.total}: {scenario.id} ({scenario.label}), round {record.round}: "
                  f"{record.program}: {outcome}")
        if not record.ok and self.tty:
            self.stream.write("\n")

    def finish(self):
        if self.tty:
            self.stream.write("\n")
            self.stream.flush()


def run_block(scenario, plan, bin_dir, work_dir, progress, quota_join=None, keep_failed=None):
    """Runs one scenario's rounds. Co-runners (if any) start before the first
    run and stop after the last, or at the first failed run, which ends the
    block: the co-runners never outlive it. Returns (records, loads)."""
    records = []
    loads = {"start": machine.sample_load()}
    with contextlib.ExitStack() as stack:
        corunners = None
        if scenario.corunners:
            corunners = stack.enter_context(
                CoRunners(bin_dir / CORUNNER, scenario.corunners, work_dir / f"counters-{scenario.id}"))
            time.sleep(WARM_UP_S)
        # The twins' thread count as tools/bench gives it, the processors
        # online, which is what window_sort counts too.
        context = runs.Context(bin_dir=bin_dir, runs_dir=work_dir, scratch_dir=work_dir, probe_as=bench.DEFAULT_PROBE_AS,
                               full_probe=False, processors=os.cpu_count() or 1,
                               interval_timer=bin_dir / INTERVAL_TIMER)
        for number, job in plan:
            record = RunRecord(scenario.id, job.key, number, ok=False)
            interval_file = work_dir / f"{scenario.id}-{job.key}-{number}.interval.json"
            made = runs.command_for(job, context, interval_file)
            if isinstance(made, str):
                record.reason = made
                records.append(record)
                progress.run_done(scenario, record)
                continue
            command, env, threads = made
            run = run_program(command, dict(os.environ, **env), job.timeout_s,
                              corunners.sample if corunners else None, quota_join, marks_for(job))
            checked = check_run(job, run, interval_file, threads)
            if not checked.checked:
                record.reason = checked.reason
                records.append(record)
                progress.run_done(scenario, record)
                if keep_failed:
                    keep_failed(scenario, job, number, run)
                break
            record.ok = True
            record.value = checked.timed_us
            record.own_ms = checked.timed_ms_reported
            record.observed_us = run.observed_us
            record.wall_us = run.wall_us
            if job.parser == "window_sort":
                record.window = window_figures(checked.figures)
                context.window_workers = checked.figures["workers"]
            if corunners:
                record.rate_during, record.rate_alone = corunner_rates(corunners, run)
            records.append(record)
            progress.run_done(scenario, record)
    loads["end"] = machine.sample_load()
    return records, loads


def corunner_rates(corunners, run):
    """The co-runners' throughput while the run's timed part ran and over an
    equal time alone right after it; (None, None) when the runner saw both
    ends of the timed part too close together to measure between them."""
    if run.observed_us < MIN_CORUNNER_INTERVAL_US:
        return None, None
    return rate(run.run_started, run.run_ended), alone_rate(corunners, run.run_ended[0] - run.run_started[0])


def alone_rate(corunners, duration_ns):
    """The co-runners' throughput over `duration_ns` with nothing else of ours running."""
    before = corunners.sample()
    time.sleep(max(duration_ns, 1_000_000) / 1e9)
    return rate(before, corunners.sample())


# ---------------------------------------------------------------- figures

def median_ci(values):
    if not values:
        return None
    low, high = stats.bootstrap_ci(values)
    return {"median": stats.median(values), "low": low, "high": high, "n": len(values)}


def summarize_block(records, quiet_records):
    """Per program: the timed run (median and interval), its slowdown against
    the quiet scenario (ratio of medians with a bootstrap interval), and the
    co-runners' throughput kept (median of the per-round paired ratios)."""
    summary = {}
    for program in dict.fromkeys(r.program for r in records):
        ok = [r for r in records if r.program == program and r.ok]
        values = [r.value for r in ok]
        entry = {"runs": len(ok), "unit": UNIT,
                 "timed": median_ci(values)}
        quiet = [r.value for r in quiet_records if r.program == program and r.ok]
        if values and quiet:
            ratio, low, high = stats.ratio_of_medians_ci(values, quiet)
            entry["slowdown"] = {"ratio": ratio, "low": low, "high": high}
        kept = [r.kept for r in ok if r.kept is not None]
        if kept:
            entry["kept"] = median_ci(kept)
            entry["lost_ms"] = median_ci([r.lost_ms for r in ok if r.lost_ms is not None])
        windows = [r.window for r in ok if r.window]
        if windows:
            entry["window"] = {key: stats.median([w[key] for w in windows])
                               for key in ("halvings", "final_window", "mean_in_flight", "mean_reading",
                                           "max_reading")}
            entry["window"]["workers"] = windows[0]["workers"]
            entry["window"]["processors"] = windows[0]["processors"]
        summary[program] = entry
    return summary


# ---------------------------------------------------------------- outputs

def csv_row(scenario, r):
    w = r.window or {}
    return {
        "scenario": r.scenario, "corunners": scenario.corunners, "quota_pct": scenario.quota_pct,
        "program": r.program, "round": r.round, "ok": "true" if r.ok else "false", "reason": r.reason,
        "value": r.value, "unit": r.unit, "own_ms": r.own_ms, "observed_us": r.observed_us, "wall_us": r.wall_us,
        "corunner_rate_during": r.rate_during, "corunner_rate_alone": r.rate_alone, "corunner_kept": r.kept, "corunner_lost_ms": r.lost_ms,
        "window_halvings": w.get("halvings"), "final_window": w.get("final_window"),
        "mean_in_flight": w.get("mean_in_flight"), "mean_reading": w.get("mean_reading"),
    }


def write_csv(path, scenarios, records):
    """One row per run."""
    by_id = {s.id: s for s in scenarios}
    rows = [csv_row(by_id[r.scenario], r) for r in records]
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(csv_row(Scenario("k0"), RunRecord("", "", 0, False))))
        writer.writeheader()
        writer.writerows({key: _num(value) for key, value in row.items()} for row in rows)


def _num(value):
    if value is None:
        return ""
    return f"{value:.6g}" if isinstance(value, float) else str(value)


def samples(scenarios, records):
    """The report's samples: one per program and scenario, keyed by id."""
    result = []
    for s in scenarios:
        for program in dict.fromkeys(r.program for r in records if r.scenario == s.id):
            ok = [r for r in records if r.scenario == s.id and r.program == program and r.ok]
            if ok:
                result.append({"id": f"interfere/{s.id}/{program}", "unit": ok[0].unit,
                               "values": [r.value for r in ok],
                               "label": f"{PROGRAM_BY_ID[program].label}, {s.label}"})
    return result


def build_document(machine_info, scenarios, skipped, blocks, records, corunner_info):
    document = {
        "schema_version": 1,
        "kind": "interfere",
        "machine": machine_info,
        "samples": samples(scenarios, records),
        "corunner": corunner_info,
        "scenarios": [],
    }
    for s in scenarios:
        block = blocks.get(s.id)
        entry = {"id": s.id, "label": s.label, "corunners": s.corunners, "quota_pct": s.quota_pct}
        if s.id in skipped:
            entry["skipped"] = skipped[s.id]
        if block:
            entry["load"] = block["loads"]
            entry["programs"] = block["summary"]
            entry["runs"] = [_record_json(r, keep_trace=r is _first_window_run(records, s.id))
                             for r in records if r.scenario == s.id]
        document["scenarios"].append(entry)
    return document


def _first_window_run(records, scenario_id):
    return next((r for r in records if r.scenario == scenario_id and r.program == "window_sort" and r.ok), None)


def _record_json(r, keep_trace):
    """A run's figures; window_sort's chunk-by-chunk trace only for the run
    that window_under_load.png draws."""
    data = dataclasses.asdict(r)
    data["kept"] = r.kept
    data["lost_ms"] = r.lost_ms
    if data["window"] and not keep_trace:
        del data["window"]["trace"]
    return data


def _fmt_ms(us):
    ms = us / 1000
    return f"{ms:.0f}" if abs(ms) >= 100 else f"{ms:.3g}"


def _fmt_timed(entry, key="timed", scale=1000):
    """A median [low, high] of microseconds (`scale` 1000) or ms (1), in ms."""
    t = entry.get(key)
    if not t:
        return "-"
    ms = [_fmt_ms(t[k] * 1000 / scale) for k in ("median", "low", "high")]
    return f"{ms[0]} ms [{ms[1]}, {ms[2]}]"


def _fmt_ratio(r, key="ratio"):
    return f"{r[key]:.2f}x [{r['low']:.2f}, {r['high']:.2f}]" if r else "-"


def _fmt_kept(k):
    return f"{100 * k['median']:.0f}% [{100 * k['low']:.0f}, {100 * k['high']:.0f}]" if k else "-"


def scenario_table(scenario, summary):
    lines = ["| program | timed run (median [95% CI]) | slowdown vs quiet | co-runner throughput kept | "
             "co-runners' work lost |", "|---|---|---|---|---|"]
    for program, entry in summary.items():
        lines.append(f"| {PROGRAM_BY_ID[program].label} | {_fmt_timed(entry)} | "
                     f"{_fmt_ratio(entry.get('slowdown'))} | "
                     f"{'-' if not scenario.corunners else _fmt_kept(entry.get('kept'))} | "
                     f"{'-' if not scenario.corunners else _fmt_timed(entry, 'lost_ms', scale=1)} |")
    return "\n".join(lines)


def window_table(blocks, scenarios):
    rows = []
    for s in scenarios:
        w = blocks.get(s.id, {}).get("summary", {}).get("window_sort", {}).get("window")
        if w:
            rows.append(f"| {s.label} | {w['workers']} | {w['halvings']:.0f} | {w['final_window']:.0f} | "
                        f"{w['mean_in_flight']:.2f} | {w['mean_reading']:.2f} | {w['max_reading']:.2f} |")
    if not rows:
        return ""
    return "\n".join(["| scenario | workers | halvings | final window | mean chunks in flight | mean reading | "
                      "largest reading |", "|---|---|---|---|---|---|---|", *rows])


def load_text(sample):
    """A sample_load() reading; "-" for a figure /proc/loadavg did not give."""
    runnable, loadavg = sample["runnable"], sample["loadavg_1m"]
    return (f"{'-' if runnable is None else runnable} runnable, "
            f"loadavg {'-' if loadavg is None else f'{loadavg:.2f}'}")


def write_markdown(path, document, scenarios, blocks, plots, failures):
    m = document["machine"]
    out = ["# Strategies under co-running load", ""]
    out.append(f"Machine `{m.get('machine_id')}` ({m.get('cpu_model')}, {m.get('online_cores')} cores), "
               f"revision {m.get('git_revision')}{' (dirty)' if m.get('git_dirty') else ''}, {m.get('date')}.")
    for warning in machine.machine_warnings(m):
        out.append(f"\n**Warning:** {warning}")
    c = document["corunner"]
    out += ["", f"Co-runners: `{c['program']}`, {c['description']}; the runner reads the programs' output at "
            f"nice {c['runner_nice']}, the programs and co-runners run at {c['programs_nice']}. *Kept* is the "
            "co-runners' throughput while the program's timed part ran over their throughput alone for an "
            "equal time right after it, median of the per-round ratios; 100% means the program took nothing "
            "from them. *Work lost* is (1 - kept) times the interval it was measured over: the co-runners' loss "
            "as ms of all of them at full rate, which puts a short greedy run and a long polite one on one "
            "scale. The timed run is the interval timer's (first worker created to last worker joined), as "
            "`tools/bench` times it. *Slowdown* is its median over the quiet scenario's (bootstrap 95% "
            "intervals in brackets)."]
    for f in failures:
        out.append(f"\n**Failed:** {f}")
    for s in scenarios:
        entry = next(e for e in document["scenarios"] if e["id"] == s.id)
        out += ["", f"## {s.label} (`{s.id}`)", ""]
        if "skipped" in entry:
            out.append(f"Skipped: {entry['skipped']}.")
            continue
        load = entry["load"]
        out.append(f"Load at block start: {load_text(load['start'])}; at block end: {load_text(load['end'])}.")
        out += ["", scenario_table(s, entry["programs"])]
        unmeasured = sum(1 for r in entry["runs"] if r["ok"] and s.corunners and r["kept"] is None)
        if unmeasured:
            out += ["", f"{unmeasured} runs without a co-runner reading: both ends of their timed part reached "
                    f"the runner less than {MIN_CORUNNER_INTERVAL_US} us apart."]
    table = window_table(blocks, scenarios)
    if table:
        out += ["", "## window_sort's gate", "",
                "Median over the runs: how often the window was halved, the window at the end, the mean "
                "number of chunks in flight, and the monitor's reading of runnable threads (the gate halves "
                "the window while it is above the processor count).", "", table]
    for name, caption in plots:
        out += ["", f"![{caption}]({name})"]
    path.write_text("\n".join(out) + "\n")


# Each scheduler and its library twins share a colour: the scheduler a filled
# circle, each twin a hollow marker, so a pair's trade reads at a glance.
PAIR_STYLE = {
    "unit_sort": ("tab:blue", "o"), "omp_dynamic1": ("tab:blue", "s"),
    "batch_sort": ("tab:orange", "o"), "omp_dynamic3": ("tab:orange", "s"),
    "pace_sort": ("tab:green", "o"), "omp_guided": ("tab:green", "s"),
    "deque_sort": ("tab:purple", "o"), "tbb_simple2": ("tab:purple", "s"), "tbb_auto": ("tab:purple", "D"),
    "window_sort": ("tab:red", "o"), "omp_dynamic100_processors": ("tab:red", "s"),
    "omp_dynamic100_window_workers": ("tab:red", "^"),
}


def plot_interference(path, scenarios, blocks):
    """Per load, each strategy as a point: its slowdown against the
    co-runners' loss; the fixed-size job and the large job in rows of their own."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    loaded = [s for s in scenarios if s.corunners and blocks.get(s.id)]
    plotted = {p.key for s in loaded for p in PROGRAMS
               if {"slowdown", "kept"} <= blocks[s.id]["summary"].get(p.key, {}).keys()}
    rows = [(title, [p for p in PROGRAMS if p.key in plotted and is_long(p) == long])
            for title, long in (("fixed-size job (500 slices, 4 workers)", False),
                                ("large job (500,000 slices)", True))]
    rows = [row for row in rows if row[1]]
    if not rows:
        return False
    fig, axes = plt.subplots(len(rows), len(loaded), figsize=(4.8 * len(loaded), 4.4 * len(rows) + 0.6),
                             squeeze=False, sharex=True)
    ratio_format = matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:.2g}x")
    for (title, programs), row in zip(rows, axes):
        for ax, s in zip(row, loaded):
            for p in programs:
                e = blocks[s.id]["summary"].get(p.key, {})
                if p.key not in plotted or "kept" not in e:
                    continue
                colour, marker = PAIR_STYLE.get(p.key, ("black", "x"))
                k, d = e["kept"], e["slowdown"]
                x = 100 * (1 - k["median"])
                ax.errorbar(x, d["ratio"], xerr=[[x - 100 * (1 - k["high"])], [100 * (1 - k["low"]) - x]],
                            yerr=[[d["ratio"] - d["low"]], [d["high"] - d["ratio"]]], fmt="none", ecolor=colour,
                            alpha=0.35, lw=1)
                ax.plot(x, d["ratio"], marker, color=colour, mfc=colour if p.key in SCHEDULERS else "white", ms=8,
                        mew=1.5)
                ax.annotate(p.label, (x, d["ratio"]), xytext=(5, 4), textcoords="offset points", fontsize=7,
                            color=colour)
            ax.axhline(1, color="grey", lw=0.8, ls=":")
            ax.axvline(0, color="grey", lw=0.8, ls=":")
            ax.set_yscale("log")
            ax.yaxis.set_major_formatter(ratio_format)
            ax.yaxis.set_minor_formatter(ratio_format)
            ax.tick_params(axis="y", which="minor", labelsize=7)
            ax.set_title(f"{s.label}: {title}", fontsize=9)
            ax.grid(alpha=0.3, which="both")
        row[0].set_ylabel("slowdown against quiet (x, log)")
    for ax in axes[-1]:
        ax.set_xlabel("co-runners' throughput lost while it ran (%)")
    fig.suptitle("What each strategy gains and what it takes: lower left is fast and polite\n"
                 "filled: scheduler, hollow: its library twin (same colour); bars: 95% intervals", fontsize=10)
    fig.tight_layout(rect=(0, 0, 1, 0.95))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def window_run_title(scenario, r):
    w = r.window
    return (f"{scenario.label}: {_fmt_ms(r.value)} ms, {w['halvings']} halvings, "
            f"final window {w['final_window']}")


def plot_window_under_load(path, scenarios, blocks, records):
    """window_sort's window and reading through one run at each load."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [(s, _first_window_run(records, s.id)) for s in scenarios if _first_window_run(records, s.id)]
    if not shown:
        return False
    fig, axes = plt.subplots(len(shown), 1, figsize=(10, 2.3 * len(shown) + 0.6), squeeze=False, sharex=True)
    for ax, (s, r) in zip(axes[:, 0], shown):
        w = r.window
        cwnd, reading = w["trace"]["cwnd"], w["trace"]["ewma_raw"]
        ax.step(range(len(cwnd)), cwnd, where="post", color="tab:blue", lw=1.6, label="window (cwnd)")
        ax.set_ylabel("window", color="tab:blue")
        ax.set_ylim(0, max(max(cwnd), w["workers"]) * 1.08)
        twin = ax.twinx()
        twin.plot(range(len(reading)), reading, color="tab:red", lw=0.8, alpha=0.8, label="reading (ewma_raw)")
        twin.axhline(w["processors"], color="tab:red", ls="--", lw=0.8)
        twin.set_ylabel("reading", color="tab:red")
        # Spikes of the reading would flatten the rest: the axis leaves out its top 1%.
        top = sorted(reading)[int(0.99 * (len(reading) - 1))]
        twin.set_ylim(0, max(top, w["processors"]) * 1.15)
        # The window in front of the reading, so a window held at 1 stays visible.
        ax.set_zorder(twin.get_zorder() + 1)
        ax.patch.set_visible(False)
        ax.set_title(window_run_title(s, r), fontsize=9, loc="left")
    axes[-1, 0].set_xlabel("chunk (claim order)")
    fig.suptitle("window_sort's window (blue) and runnable-thread reading (red; dashed: processor count)")
    fig.tight_layout(rect=(0, 0, 1, 0.97))
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


# ---------------------------------------------------------------- command line

def parse_loads(text):
    try:
        loads = [int(k) for k in text.split(",") if k.strip()]
    except ValueError:
        loads = None
    if not loads or any(k < 0 for k in loads):
        raise argparse.ArgumentTypeError(f"not a list of co-runner counts: {text!r} (for example 0,8,16)")
    if max(loads) > MAX_CORUNNERS:
        raise argparse.ArgumentTypeError(f"{max(loads)} co-runner threads: at most {MAX_CORUNNERS}")
    return loads


def parse_programs(text):
    names = [p.strip() for p in text.split(",") if p.strip()]
    unknown = [p for p in names if p not in PROGRAM_BY_ID]
    if unknown or not names:
        raise argparse.ArgumentTypeError(
            f"unknown program {', '.join(unknown) or '(none given)'}; choose from {', '.join(PROGRAM_BY_ID)}")
    if "omp_dynamic100_window_workers" in names and "window_sort" not in names:
        raise argparse.ArgumentTypeError("omp_dynamic100_window_workers runs on window_sort's worker count: "
                                         "add window_sort to --programs")
    # The catalogue's order, which puts window_sort before the twin that needs its worker count.
    return [p for p in PROGRAMS if p.key in names]


def parse_count(text, low=1, high=None, what="a whole number"):
    if not re.fullmatch(r"\d+", text) or int(text) < low or (high is not None and int(text) > high):
        raise argparse.ArgumentTypeError(f"not {what}: {text!r}")
    return int(text)


def parse_args(argv, processors):
    parser = bench.Parser(
        prog="tools/bench interfere",
        description="Run every strategy under co-running load, checked, and measure both sides: the "
        "program's slowdown and the co-runners' throughput kept.")
    parser.add_argument("--load", type=parse_loads, default=default_loads(processors), metavar="K,K,...",
                        help=f"co-runner thread counts, at most {MAX_CORUNNERS} (default 0,P/2,P,2P with "
                        f"P={processors}, the processors this process may use; 0, the quiet scenario, is always "
                        "run)")
    parser.add_argument("--programs", type=parse_programs, default=PROGRAMS, metavar="a,b",
                        help=f"programs (default all: {', '.join(PROGRAM_BY_ID)})")
    parser.add_argument("--runs", type=lambda t: parse_count(t, what="a run count of at least 1"),
                        default=DEFAULT_RUNS,
                        help=f"rounds per scenario (default {DEFAULT_RUNS}; window_sort and the large-job "
                        f"twins at most {LONG_RUNS})")
    parser.add_argument("--quota", type=lambda t: parse_count(t, 1, 100, "a percentage from 1 to 100"),
                        metavar="PCT",
                        help="also run the programs under a cgroup v2 CPU quota of PCT%% of all processors")
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT, help="report folder (default report/interfere/)")
    parser.add_argument("--bin-dir", type=Path,
                        help="take the programs and the co-runner from this folder as they are (default: "
                        "build $SUITE_BUILD_DIR, build/ unless set, with tools/setup and use its bin/)")
    return parser.parse_args(argv)


def _raise_terminated(signum, frame):
    raise Terminated()


def main(argv):
    # The co-runners' P and the loads' unit; the twins' worker count is
    # os.cpu_count(), as tools/bench runs them.
    processors = machine.processor_count()
    try:
        args = parse_args(argv, processors)
        out = outdir.validate_out(args.out, "interfere.json")
    except outdir.UsageError as e:
        print(f"{TOOL}: {e}", file=sys.stderr)
        return 2
    # A closed terminal ends the run as Ctrl-C does.
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    previous_hup = signal.signal(signal.SIGHUP, bench.interrupt)
    try:
        with runner_priority() as priority:
            return _run(args, out, processors, priority)
    except (CoRunnerError, OSError) as e:
        print(f"{TOOL}: {e}; co-runners and programs stopped, {out} left as it was", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{TOOL}: interrupted; co-runners and programs stopped, {out} left as it was", file=sys.stderr)
        return 130
    except Terminated:
        print(f"{TOOL}: terminated; co-runners and programs stopped, {out} left as it was", file=sys.stderr)
        return 143
    finally:
        stop_all_groups()
        signal.signal(signal.SIGTERM, previous)
        signal.signal(signal.SIGHUP, previous_hup)


def missing_binaries(bin_dir, programs, loads):
    """The programs, and the co-runner when a load needs it, that bin_dir lacks."""
    return runs.missing_binaries(bin_dir, [job.binary for job in programs] + ([CORUNNER] if any(loads) else []))


def _run(args, out, processors, priority):
    if args.bin_dir is None:
        if not bench.run_setup():
            print(f"{TOOL}: the build failed; nothing was run", file=sys.stderr)
            return 1
        build_dir = bench.build_dir()
        bin_dir = build_dir / "bin"
    else:
        bin_dir = args.bin_dir.resolve()
        build_dir = bin_dir.parent
    missing = missing_binaries(bin_dir, args.programs, args.load)
    if missing:
        print(f"{TOOL}: {bin_dir} has no {', '.join(missing)}; nothing was run", file=sys.stderr)
        return 2 if args.bin_dir is not None else 1
    scenarios = plan_scenarios(args.load, args.quota)
    with contextlib.ExitStack() as stack:
        quota_join, skipped = prepare_quota(scenarios, processors, stack)
        return _run_blocks(args, out, bin_dir, build_dir, processors, priority, scenarios, quota_join, skipped)


def prepare_quota(scenarios, processors, stack):
    """The quota scenario's group, made on `stack` before any block runs:
    (its join function or None, {scenario id: why it is skipped})."""
    for s in scenarios:
        if s.quota_pct is None:
            continue
        parent, reason = find_quota_parent()
        if parent is not None:
            join, reason = stack.enter_context(cpu_quota(parent, s.quota_pct, processors))
        if reason:
            print(f"{TOOL}: quota scenario skipped: {reason}")
            return None, {s.id: reason}
        return join, {}
    return None, {}


def _run_blocks(args, out, bin_dir, build_dir, processors, priority, scenarios, quota_join, skipped):
    plan = plan_rounds(args.programs, args.runs)
    progress = Progress(len(plan) * sum(1 for s in scenarios if s.id not in skipped))
    machine_info = machine.describe_machine(build_dir)
    records, blocks, failures = [], {}, []

    with outdir.publish(out) as folder, tempfile.TemporaryDirectory(prefix="interfere-") as scratch:
        runs_dir = folder / "runs"
        runs_dir.mkdir()

        def keep_failed(scenario, job, number, run):
            stem = f"{scenario.id}-{job.key}-{number:02d}"
            (runs_dir / f"{stem}.stdout").write_text(run.stdout)
            (runs_dir / f"{stem}.stderr").write_text(run.stderr)

        for s in scenarios:
            if s.id in skipped:
                continue
            join = quota_join if s.quota_pct is not None else None
            block_records, loads = run_block(s, plan, bin_dir, Path(scratch), progress, join, keep_failed)
            records += block_records
            failures += [f"{r.scenario} {r.program} round {r.round}: {r.reason}" for r in block_records if not r.ok]
            blocks[s.id] = {"loads": loads}
        progress.finish()
        quiet = [r for r in records if r.scenario == "k0"]
        for s in scenarios:
            if s.id in blocks:
                blocks[s.id]["summary"] = summarize_block([r for r in records if r.scenario == s.id],
                                                          [] if s.quiet else quiet)
        corunner_info = {"program": CORUNNER, "description": "K threads each repeating a fixed unit of integer "
                         "work (2,000 xorshift steps) and counting units in a shared file read at the interval's "
                         "two ends", "processors": processors, **priority}
        document = build_document(machine_info, scenarios, skipped, blocks, records, corunner_info)
        (folder / "interfere.json").write_text(json.dumps(document, indent=1) + "\n")
        write_csv(folder / "interfere.csv", scenarios, records)
        plots = []
        if plot_interference(folder / "interference.png", scenarios, blocks):
            plots.append(("interference.png", "each strategy's slowdown against the co-runners' loss, per load"))
        if plot_window_under_load(folder / "window_under_load.png", scenarios, blocks, records):
            plots.append(("window_under_load.png", "window_sort's window and reading through one run per load"))
        write_markdown(folder / "interfere.md", document, scenarios, blocks, plots, failures)

    print_summary(scenarios, blocks)
    print(f"\nreport: {out / 'interfere.md'}")
    if failures:
        print(f"{TOOL}: {len(failures)} runs failed their check (each ended its block):", file=sys.stderr)
        for f in failures:
            print(f"  {f}", file=sys.stderr)
        return 1
    return 0


def print_summary(scenarios, blocks):
    for s in scenarios:
        if s.id in blocks:
            print(f"\n{s.label} ({s.id})")
            print(scenario_table(s, blocks[s.id]["summary"]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
