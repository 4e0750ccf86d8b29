"""The interference blocks: a scenario's rounds with its co-runners beside
them, each program's timed part found in its output as it comes, and what a
block's runs say."""

import contextlib
import dataclasses
import re
import time

from bench import catalogue, stats
from bench.interfere import time_shares
from bench.interfere.corunners import CORUNNER, CoRunners
from bench.runner import execute, machine
from bench.runner.record import RunRecord

# Co-runner readings closer together than this say nothing of a run: both ends
# of its timed part reached the runner in one read.
MIN_CORUNNER_INTERVAL_US = 500
# Co-runners settle (threads spread over the processors) before the first run.
WARM_UP_S = 0.2
INTERVAL_TIMER = "libinterval_timer.so"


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
        return RunMarks(CHUNK_LINE, catalogue.LARGE_SLICES // catalogue.LARGE_CHUNK_SLICES)
    return RunMarks()


@dataclasses.dataclass
class InterferenceRun(RunRecord):
    """A checked run beside co-runners: the runner's record, and the
    co-runners' throughput while its timed part ran and alone after it."""
    scenario: str = ""
    observed_us: float = None  # the timed part as the runner saw it, from first line to end line
    rate_during: float = None
    rate_alone: float = None
    window: dict = None

    @property
    def kept(self):
        if self.rate_during is None or not self.rate_alone:
            return None
        return self.rate_during / self.rate_alone

    @property
    def outcome(self):
        if not self.checked:
            return f"FAILED: {self.reason}"
        kept = f", co-runners kept {100 * self.kept:.0f}%" if self.kept is not None else ""
        return f"{self.timed_us:g} us{kept}"

    @property
    def lost_ms(self):
        """The co-runners' work that the run cost them, as ms of all of them
        at their full rate: what a short greedy run and a long polite one
        both take, in one unit."""
        kept = self.kept
        return None if kept is None else (1 - kept) * self.observed_us / 1000


def window_figures(figures):
    """What a window_sort run shows of its gate: halvings, final window, mean
    chunks in flight, the monitor's readings, and its trace for the plot."""
    chunks = figures["chunks"]
    return {
        "workers": figures["workers"],
        "processors": figures["processors"],
        "window_halvings": figures["window_halvings"],
        "final_window": figures["final_window"],
        "mean_in_flight": stats.mean([c["in_flight"] for c in chunks]),
        "mean_reading": stats.mean([c["ewma_raw"] for c in chunks]),
        "max_reading": max(c["ewma_raw"] for c in chunks),
        "final_reading": figures["final_ewma_raw"],
        "trace": {"cwnd": [c["cwnd"] for c in chunks], "ewma_raw": [c["ewma_raw"] for c in chunks]},
    }


def run_block(scenario, plan, jobs, bin_dir, work_dir, runs_dir, progress, quota_join=None, nice=None):
    """Runs one scenario's rounds. Co-runners (if any) start before the first
    run and stop after the last, or at the first failed run, which ends the
    block: the co-runners never outlive it. A failed run's output is kept in
    runs_dir. Returns (records, loads)."""
    records = []
    loads = {"start": machine.sample_load()}
    with contextlib.ExitStack() as stack:
        corunners = None
        if scenario.corunners:
            corunners = stack.enter_context(
                CoRunners(bin_dir / CORUNNER, scenario.corunners, work_dir / f"counters-{scenario.id}", nice))
            time.sleep(WARM_UP_S)
        sample = corunners.sample if corunners else (lambda: (time.monotonic_ns(), 0))
        # The twins' worker count as tools/bench gives it: the processors this
        # run may use.
        context = execute.Context(bin_dir=bin_dir, scratch_dir=work_dir, probe_as=catalogue.PROBE_ADDRESS_SPACE,
                                  full_probe=False, processors=machine.processor_count(),
                                  online=machine.online_processors(), runs_dir=runs_dir,
                                  keep_failed_only=True, interval_timer=bin_dir / INTERVAL_TIMER,
                                  sample_load_during=False, nice=nice, preexec=quota_join)
        for planned in plan:
            job = jobs[planned.job]
            marks = marks_for(job)
            seen = {}

            def on_output(out):
                start_now, end_now = marks.feed(out)
                if start_now:
                    seen["start"] = sample()
                if end_now:
                    seen["end"] = sample()

            record = InterferenceRun(job=job.key, label=job.label, round=planned.round, order=planned.order,
                                     warmup=False, scenario=scenario.id)
            execute.run_job(planned, job, context, stem=f"{scenario.id}-{job.key}-{planned.round:02d}",
                            on_output=on_output, record=record,
                            also_check=lambda r: None if len(seen) == 2 else
                            "the run's first progress line or its end was not seen")
            records.append(record)
            if record.checked:
                record.observed_us = (seen["end"][0] - seen["start"][0]) / 1000
                if job.parser == "window_sort":
                    record.window = window_figures(record.figures)
                if corunners:
                    record.rate_during, record.rate_alone = corunner_rates(corunners, record, seen)
            progress.advance(f"{job.key} {record.when}: {record.outcome}", failed=not record.checked)
            if not record.checked:
                break
    loads["end"] = machine.sample_load()
    return records, loads


def corunner_rates(corunners, record, seen):
    """The co-runners' throughput while the run's timed part ran and over an
    equal time alone right after it; (None, None) when the runner saw both
    ends of the timed part too close together to measure between them."""
    if record.observed_us < MIN_CORUNNER_INTERVAL_US:
        return None, None
    return rate(seen["start"], seen["end"]), alone_rate(corunners, seen["end"][0] - seen["start"][0])


def alone_rate(corunners, duration_ns):
    """The co-runners' throughput over `duration_ns` with nothing else of ours running."""
    before = corunners.sample()
    time.sleep(max(duration_ns, 1_000_000) / 1e9)
    return rate(before, corunners.sample())


def summarize_block(records, quiet_records):
    """Per program: the timed run (median and interval), its slowdown against
    the quiet scenario (ratio of medians with its interval), the
    co-runners' throughput kept (median of the per-round paired ratios), and
    where its workers' time went."""
    summary = {}
    for program in dict.fromkeys(r.job for r in records):
        ok = [r for r in records if r.job == program and r.checked]
        values = [r.timed_us for r in ok]
        entry = {"runs": len(ok), "unit": "us", "timed": stats.median_ci(values)}
        quiet = [r.timed_us for r in quiet_records if r.job == program and r.checked]
        if values and quiet:
            ratio, low, high = stats.ratio_of_medians_ci(values, quiet)
            entry["slowdown"] = {"ratio": ratio, "low": low, "high": high, "n": min(len(values), len(quiet))}
        kept = [r.kept for r in ok if r.kept is not None]
        if kept:
            entry["kept"] = stats.median_ci(kept)
            entry["lost_ms"] = stats.median_ci([r.lost_ms for r in ok if r.lost_ms is not None])
        windows = [r.window for r in ok if r.window]
        if windows:
            entry["window"] = {key: stats.median([w[key] for w in windows])
                               for key in ("window_halvings", "final_window", "mean_in_flight", "mean_reading",
                                           "max_reading")}
            entry["window"]["workers"] = windows[0]["workers"]
            entry["window"]["processors"] = windows[0]["processors"]
        workers_time = time_shares.decomposition(ok)
        if workers_time:
            entry["workers_time"] = workers_time
        summary[program] = entry
    return summary
