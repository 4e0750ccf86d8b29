"""Coverage of each case's intervals over seeded replicates, the binomial
interval of that coverage, and whether it holds the nominal level within
the tolerance. Every replicate's generator is seeded by the seed, the case's
name and the replicate's number, so a case measures the same whatever else
runs and in whatever order."""

import dataclasses
import math
import zlib

import numpy as np

from bench.coverage import cases as case_table

# The goal: within 2 points of the level (93-97% for 95%).
TOLERANCE = 0.02
# What the table's verdict column says of a row.
HOLDS, UNDER, OVER, TOO_FEW = "holds", "under-covers", "over-covers", "too few to judge"
# A row judged from fewer intervals than this has a coverage uncertain by
# more than a point either way (1.1 points at 95% from 400).
MIN_GIVEN = 400


@dataclasses.dataclass
class Row:
    case: str
    interval: str
    design: str
    label: str
    level: float         # the nominal level; None for a rate with no target
    at_least: bool       # the target is one-sided (a rate of right verdicts)
    held: int
    given: int           # replicates that gave this interval
    replicates: int

    @property
    def coverage(self):
        return self.held / self.given if self.given else None

    def coverage_interval(self):
        """Wilson's 95% interval of the coverage."""
        if not self.given:
            return None
        z, n, p = 1.959964, self.given, self.held / self.given
        centre = (p + z * z / (2 * n)) / (1 + z * z / n)
        half = z * math.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
        return centre - half, centre + half

    def verdict(self, tolerance=TOLERANCE):
        """holds, under-covers, over-covers or too few to judge; None without
        a target or a value."""
        if self.level is None or not self.given:
            return None
        if self.given < MIN_GIVEN:
            return TOO_FEW
        if self.coverage < self.level - tolerance - 1e-12:
            return UNDER
        if not self.at_least and self.coverage > self.level + tolerance + 1e-12:
            return OVER
        return HOLDS


def _generator(seed, case, replicate):
    return np.random.default_rng([seed, zlib.crc32(case.name.encode()), replicate])


def measure(case, replicates, seed=1, methods=case_table.SUITE):
    """The case's rows over `replicates` replicates."""
    counts = {}
    for r in range(replicates):
        for label, held in case.replicate(_generator(seed, case, r), methods).items():
            count = counts.setdefault(label, [0, 0])
            if held is not None:
                count[0] += bool(held)
                count[1] += 1
    rows = []
    for label, (held, given) in counts.items():
        level, at_least = case.targets.get(label, (case.level, False))
        rows.append(Row(case.name, case.interval, case.design, label, level, at_least, held, given, replicates))
    return rows


def failures(rows, tolerance=TOLERANCE):
    """The rows whose coverage misses their target."""
    return [r for r in rows if r.verdict(tolerance) in (UNDER, OVER)]


def to_json(row, tolerance=TOLERANCE):
    interval = row.coverage_interval()
    return {"case": row.case, "interval": row.interval, "design": row.design, "label": row.label,
            "level": row.level, "at_least": row.at_least, "held": row.held, "given": row.given,
            "replicates": row.replicates, "coverage": row.coverage,
            "coverage_low": interval[0] if interval else None, "coverage_high": interval[1] if interval else None,
            "verdict": row.verdict(tolerance)}
