"""What interfere runs: its jobs, its scenarios in the order they run, and
the rounds of a block. Light to import: the command line reads it."""

import dataclasses

from bench import catalogue
from bench.runner.plan import plan_rounds

# window_sort and the large-job twins take seconds a run under load.
LONG_ROUNDS = 3

def jobs():
    """The catalogue's timed jobs, each OpenMP loop with its passive wait
    only (a spinning loop would take the co-runners' processors while it
    waits), then window_sort with its monitor's other measures."""
    return default_jobs() + list(catalogue.MONITOR_CANDIDATES)


def default_jobs():
    """What runs unless --programs says otherwise: jobs() less the monitor's
    candidates."""
    return [job for job in catalogue.jobs() if job.timer is not None and not job.spinning]


def is_long(job):
    """The large job: 0.1 to 3 s a run, where the fixed-size one takes ms."""
    return job.size == "large"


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


def plan_scenarios(loads, quota_pct=None):
    """The blocks in the order they run: quiet first (every slowdown is
    against it, so it is always there), then the loads ascending, then the
    quota scenario."""
    scenarios = [Scenario(f"k{k}", k) for k in sorted(set(loads) | {0})]
    if quota_pct is not None:
        scenarios.append(Scenario(f"quota{quota_pct}", 0, quota_pct))
    return scenarios


def block_plan(jobs, rounds):
    """The rounds of a block, interleaved (runner/plan.py) with no warm-up;
    the long jobs run in the first min(rounds, LONG_ROUNDS) rounds only."""
    return list(plan_rounds(jobs, lambda job: min(rounds, LONG_ROUNDS) if is_long(job) else rounds, warmup=False))
