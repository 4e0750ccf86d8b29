"""Per job and per pair: what the checked runs of the timed rounds say, with
the spread that says how far to trust it."""

import dataclasses
from typing import Optional

from bench import catalogue, stats
from bench.suite import causes
from bench.runner.record import counted, is_timed_value

# Below this many rounds the distribution-free 95% interval of a median
# cannot exclude 1 (all n ratios on one side has chance 2 / 2^n above 5%):
# no verdict.
MIN_ROUNDS_FOR_VERDICT = 6

@dataclasses.dataclass
class JobSummary:
    job: str
    label: str
    program: str
    twin: bool
    rounds: int                   # timed rounds planned
    checked: int
    failed: int
    median_us: Optional[float] = None
    ci_low_us: Optional[float] = None
    ci_high_us: Optional[float] = None
    min_us: Optional[float] = None
    max_us: Optional[float] = None
    reported_median_ms: Optional[float] = None
    workers: Optional[float] = None
    most_slices: Optional[float] = None
    fewest_slices: Optional[float] = None
    foreign_load_runs: Optional[int] = None
    no_run_reason: Optional[str] = None   # "no checked run: ..." when nothing counts


@dataclasses.dataclass
class PairSummary:
    scheduler: str
    twin: str
    label: str
    spinning: bool
    rounds: int                   # rounds in which both ran and passed
    ratio: Optional[float] = None  # median of the per-round ratios scheduler / twin
    ci_low: Optional[float] = None
    ci_high: Optional[float] = None
    verdict: Optional[str] = None  # "faster", "slower", "not resolved"; of the scheduler
    no_ratio_reason: Optional[str] = None
    confidence: float = 0.95       # of the interval and the verdict
    # Each counter's paired ratio and difference per slice (bench/suite/causes.py),
    # the component named as the cause, and the verdict's cause in one line.
    components: Optional[dict] = None
    cause: Optional[str] = None
    cause_line: Optional[str] = None


def _reason_none_counted(records):
    """Why a job has no value: the first failure's reason, else that it never ran."""
    failed = [r for r in records if not r.checked and not r.warmup]
    if failed:
        return "no checked run: " + failed[0].reason
    warm = [r for r in records if r.warmup and not r.checked]
    if warm:
        return "no checked run: " + warm[0].reason
    return "no checked run: no timed round ran"


def summarize_job(job, records, rounds_ran):
    mine = [r for r in records if r.job == job.key]
    timed = [r for r in mine if not r.warmup]
    values_counted = counted(timed, job.key)
    summary = JobSummary(job=job.key, label=job.label, program=job.program, twin=job.is_twin, rounds=rounds_ran,
                         checked=sum(r.checked for r in timed), failed=sum(not r.checked for r in timed))
    if job.parser == "window_sort":
        summary.foreign_load_runs = sum(bool(r.foreign_load) for r in timed if r.checked)
    if job.timer is None:
        if not summary.checked and not any(r.checked for r in mine):
            summary.no_run_reason = _reason_none_counted(mine)
        return summary
    if not values_counted:
        summary.no_run_reason = _reason_none_counted(mine)
        return summary
    values = [r.timed_us for r in values_counted]
    summary.median_us = stats.median(values)
    summary.ci_low_us, summary.ci_high_us = stats.median_interval(values)
    summary.min_us, summary.max_us = min(values), max(values)
    summary.reported_median_ms = stats.median([r.timed_ms_reported for r in values_counted])
    with_counts = [r for r in values_counted if r.workers]
    if with_counts:
        summary.workers = stats.median([r.workers for r in with_counts])
        summary.most_slices = stats.median([r.most_slices for r in with_counts])
        summary.fewest_slices = stats.median([r.fewest_slices for r in with_counts])
    return summary


def summarize_pair(scheduler, twin, records, confidence=0.95):
    """The scheduler against one twin, by the ratio of their times in each
    round where both passed their checks, with an interval at `confidence`."""
    by_round = {}
    for r in records:
        if is_timed_value(r) and r.job in (scheduler.key, twin.key):
            by_round.setdefault(r.round, {})[r.job] = r.timed_us
    paired = sorted(k for k, v in by_round.items() if len(v) == 2)
    pair = PairSummary(scheduler=scheduler.key, twin=twin.key, label=twin.label,
                       spinning=twin.spinning, rounds=len(paired), confidence=confidence)
    if not paired:
        pair.no_ratio_reason = "no round in which both passed their checks"
        return pair
    ratios = stats.paired_ratios([by_round[k][scheduler.key] for k in paired], [by_round[k][twin.key] for k in paired])
    pair.ratio = stats.median(ratios)
    pair.ci_low, pair.ci_high = stats.median_interval(ratios, confidence)
    if len(paired) < MIN_ROUNDS_FOR_VERDICT:
        pair.verdict = f"not resolved (fewer than {MIN_ROUNDS_FOR_VERDICT} rounds)"
    else:
        pair.verdict = stats.verdict(pair.ci_low, pair.ci_high)
    return pair


def paired_counters(scheduler, twin, records):
    """[(scheduler's counters, twin's)] of the rounds in which both passed."""
    by_round = {}
    for r in records:
        if is_timed_value(r) and r.job in (scheduler.key, twin.key):
            by_round.setdefault(r.round, {})[r.job] = r.counters
    return [(v[scheduler.key], v[twin.key]) for _, v in sorted(by_round.items()) if len(v) == 2]


def add_cause(pair, scheduler, twin, records):
    """The pair's components and its verdict's cause, from the same rounds."""
    if pair.ratio is None:
        return pair
    slices = catalogue.LARGE_SLICES if scheduler.size == "large" else catalogue.SMALL_SLICES
    pair.components, pair.cause, pair.cause_line = causes.pair_causes(
        paired_counters(scheduler, twin, records), slices, pair.verdict, pair.confidence)
    return pair


def summarize(jobs, records, rounds_ran, confidence_of=lambda job: 0.95):
    """(job summaries, pair summaries) in catalogue order; rounds_ran(job)
    is the timed rounds the job ran, confidence_of(job) the level of its
    pairs."""
    job_summaries = [summarize_job(j, records, rounds_ran(j)) for j in jobs]
    keys = {j.key for j in jobs}
    pairs = [add_cause(summarize_pair(catalogue.job(j.twin_of), j, records, confidence_of(j)),
                       catalogue.job(j.twin_of), j, records)
             for j in jobs if j.is_twin and j.twin_of in keys]
    return job_summaries, pairs
