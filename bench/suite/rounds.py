"""The main job's round policy: how many timed rounds each job runs, when a
program stops early because its verdicts are in, and at what confidence its
pairs are then judged. Built once from the options (RoundPolicy.from_args),
as the sweep builds its Grid; the command only orchestrates. Light to
import (the command line reads its defaults): the statistics come in with
the first look."""

import dataclasses

from bench.runner import looks

# Rounds sized from interleaved measurement (docs: "How many rounds"): the
# small job's paired ratios resolve a 10% difference in this many on a quiet
# machine; window_sort's runs take a second, and 20 resolve its pairs.
DEFAULT_SMALL_ROUNDS = 60
DEFAULT_LARGE_ROUNDS = 20

# Rounds that stop once their verdicts are in (bench/runner/looks.py): after
# these many rounds, and after the last, a program's pairs are looked at; it
# stops when each has a verdict, or an interval no wider than
# SETTLED_HALF_WIDTH of its ratio either way.
LOOKS = (6, 10, 20, 40)
SETTLED_HALF_WIDTH = looks.SETTLED_HALF_WIDTH
ERROR = looks.ERROR
INTERIM_ERROR = looks.INTERIM_ERROR
# The level of every pair when the rounds are fixed.
FIXED_LEVEL = 0.95


def looks_at(max_rounds):
    """The rounds after which a program of at most max_rounds is looked at."""
    return looks.looks_at(max_rounds, LOOKS)


def level_of(max_rounds, done):
    """The confidence of the look after `done` of at most max_rounds rounds."""
    return looks.level_of(max_rounds, done, LOOKS)


def settled(group, records, confidence):
    """Whether a program's group has what it runs for: every pair a verdict
    or a narrow interval at `confidence`; a scheduler without twins, a narrow
    interval of its median."""
    from bench import stats
    from bench.runner.record import counted
    from bench.suite import summary

    scheduler, twins = group[0], group[1:]
    if not twins:
        values = [r.timed_us for r in counted(records, scheduler.key)]
        if len(values) < summary.MIN_ROUNDS_FOR_VERDICT:
            return False
        low, high = stats.median_interval(values, confidence)
        return looks.narrow(stats.median(values), low, high)
    # A pair is reported at the look's level: fewer rounds than that level
    # needs give the interval of their range, whose level is lower, and
    # settle nothing.
    least = max(summary.MIN_ROUNDS_FOR_VERDICT, stats.smallest_sample(confidence))
    for twin in twins:
        pair = summary.summarize_pair(scheduler, twin, records, confidence)
        if pair.ratio is None or pair.rounds < least:
            return False
        if pair.verdict == "not resolved" and not looks.narrow(pair.ratio, pair.ci_low, pair.ci_high):
            return False
    return True


def rounds_ran(records, job):
    return len({r.round for r in records if r.job == job.key and not r.warmup})


@dataclasses.dataclass(frozen=True)
class RoundPolicy:
    small: int         # timed rounds of the small job, at most
    large: int         # of the large job
    stops_early: bool  # whether a program leaves once its verdicts are in (the default counts)

    @classmethod
    def from_args(cls, args):
        """--rounds sets both counts unless one is named; counts named run to
        their end, the default ones are an upper bound."""
        named = any(v is not None for v in (args.rounds, args.small_rounds, args.large_rounds))
        return cls(small=args.small_rounds or args.rounds or DEFAULT_SMALL_ROUNDS,
                   large=args.large_rounds or args.rounds or DEFAULT_LARGE_ROUNDS, stops_early=not named)

    def planned(self, job):
        """A job's timed rounds: its size's count, none for a job that is
        checked once and not timed."""
        return 0 if job.timer is None else {"small": self.small, "large": self.large}[job.size]

    def entry(self):
        """What results.json says of the rounds."""
        entry = {"small": self.small, "large": self.large, "warmup": 1, "stops_early": self.stops_early}
        if self.stops_early:
            entry.update(looks={"small": looks_at(self.small), "large": looks_at(self.large)},
                         confidence={"before_the_last": 1 - INTERIM_ERROR,
                                     "last": {"small": level_of(self.small, self.small),
                                              "large": level_of(self.large, self.large)}},
                         settled_half_width=SETTLED_HALF_WIDTH)
        return entry


class EarlyStop:
    """The policy applied to one run of the main job: which program goes on
    after a round, and the level its pairs are judged at, from the records
    as they come. `on_stop(rounds left out)` is told when a program leaves."""

    def __init__(self, policy, groups, records, on_stop=lambda skipped: None):
        self.policy, self.groups, self.records, self.on_stop = policy, groups, records, on_stop

    def most_rounds(self, program):
        return max(self.policy.planned(j) for j in self.groups[program])

    def goes_on(self, program, done):
        group = self.groups[program]
        most = self.most_rounds(program)
        if not self.policy.stops_early or done not in looks_at(most):
            return True
        if not settled(group, self.records, level_of(most, done)):
            return True
        self.on_stop(sum(max(0, self.policy.planned(j) - done) for j in group))
        return False

    def confidence_of(self, job):
        """The level of the look the job's rounds ended at."""
        if not self.policy.stops_early:
            return FIXED_LEVEL
        return level_of(self.most_rounds(job.program), rounds_ran(self.records, self.groups[job.program][0]))
