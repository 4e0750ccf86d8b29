"""Why a scheduler is faster or slower than its twin, from the counters of
the same rounds the verdict was drawn from (docs/measurement.md, "Where the
workers' time went"): pure functions of the runs' `counters`.

Each component gets the pair's paired ratio, as the times do (median over
rounds of scheduler / twin, its order-statistic interval), and the paired difference
per slice. The workers' three times (on a processor, waiting for one,
blocked) add up to their lives, which span the timed interval: their
differences add up to the workers' share of the time difference, so the one
that carries most of it is the cause. Ratios alone would not do: 30× the
waiting of a run that hardly waited accounts for nothing."""

import dataclasses
from typing import Optional

from bench import stats

# The workers' times (summed over the workers) and what the line calls each.
TIME_COMPONENTS = ("on_cpu_us", "waiting_us", "blocked_us")
# The process's own counts, which say how a time came about.
PROCESS_COMPONENTS = ("voluntary_switches", "involuntary_switches", "migrations", "user_us", "system_us")
COMPONENTS = TIME_COMPONENTS + PROCESS_COMPONENTS
# A component is the cause when its difference is more than this share of the
# differences that go the verdict's way.
DOMINANT_SHARE = 0.5
# The process count named beside each time, when it moves the same way.
WITNESS = {"on_cpu_us": "system_us", "waiting_us": "involuntary_switches", "blocked_us": "voluntary_switches"}
WITNESS_TEXT = {"system_us": "the system time", "involuntary_switches": "the involuntary switches",
                "voluntary_switches": "the voluntary switches"}
NO_SINGLE_CAUSE = "no single cause"


@dataclasses.dataclass
class Component:
    rounds: int                       # paired rounds where both runs have it
    ratio: Optional[float] = None     # median of scheduler / twin over rounds whose twin's value is above 0
    ci_low: Optional[float] = None
    ci_high: Optional[float] = None
    difference: Optional[float] = None   # median of (scheduler - twin) per slice, in the component's unit
    difference_low: Optional[float] = None
    difference_high: Optional[float] = None


def component(pairs, name, slices, confidence=0.95):
    """One component over paired rounds, [(scheduler's counters, twin's)]."""
    values = [(a.get(name), b.get(name)) for a, b in pairs if a and b]
    values = [(a, b) for a, b in values if a is not None and b is not None]
    found = Component(rounds=len(values))
    if not values:
        return found
    differences = [(a - b) / slices for a, b in values]
    found.difference = stats.median(differences)
    found.difference_low, found.difference_high = stats.median_interval(differences, confidence)
    ratios = [a / b for a, b in values if b > 0]
    if ratios:
        found.ratio = stats.median(ratios)
        found.ci_low, found.ci_high = stats.median_interval(ratios, confidence)
    return found


def _resolved_towards(low, high, sign, against):
    """Whether an interval lies wholly on the verdict's side of `against`."""
    if low is None or high is None:
        return False
    return low > against if sign > 0 else high < against


# Ratios this close to 1 are given to two decimals: at two significant
# digits 1.04 would read as 1.
NEAR_ONE = 0.1


def _times(ratio):
    if ratio >= 10:
        return f"{ratio:.0f}×"
    return f"{ratio:.2f}×" if abs(ratio - 1) < NEAR_ONE else f"{ratio:.2g}×"


def _how(name, c, sign):
    """The component's move in words: "waited 3.1× as long for a processor"."""
    if c.ratio:
        amount = f"{_times(c.ratio)} as long"
    else:
        amount = f"{abs(c.difference):.3g} us {'more' if sign > 0 else 'less'} per slice"
    return {"on_cpu_us": f"were on a processor {amount}", "waiting_us": f"waited {amount} for a processor",
            "blocked_us": f"were blocked {amount}"}[name]


def _label(name):
    return {"on_cpu_us": "time on a processor", "waiting_us": "time waiting for a processor",
            "blocked_us": "time blocked"}[name]


def cause(verdict, components):
    """(the component named, or None; the line). `components` maps each
    name of COMPONENTS that was counted to its Component."""
    if verdict not in ("faster", "slower"):
        return None, "no cause sought: the verdict is not resolved"
    sign = 1 if verdict == "slower" else -1
    times = {n: components[n] for n in TIME_COMPONENTS if n in components and components[n].difference is not None}
    if not times:
        return None, f"{verdict}: the workers' times were not recorded"
    towards = {n: sign * c.difference for n, c in times.items() if sign * c.difference > 0}
    if not towards:
        return None, f"{verdict}: {NO_SINGLE_CAUSE} (no component of the workers' time moved the verdict's way)"
    leading = max(towards, key=towards.get)
    c = times[leading]
    share = towards[leading] / sum(towards.values())
    if share <= DOMINANT_SHARE:
        return None, f"{verdict}: {NO_SINGLE_CAUSE} ({_label(leading)} carries {share:.0%} of the difference)"
    if not _resolved_towards(c.difference_low, c.difference_high, sign, 0):
        return None, f"{verdict}: {NO_SINGLE_CAUSE} ({_label(leading)} carries {share:.0%} of the difference, " \
                     "but its interval reaches 0)"
    line = f"{verdict}: its workers {_how(leading, c, sign)}"
    witness = components.get(WITNESS[leading])
    if witness and witness.ratio is not None and _resolved_towards(witness.ci_low, witness.ci_high, sign, 1):
        amount = "none of" if witness.ratio == 0 else _times(witness.ratio)
        line += f", with {amount} {WITNESS_TEXT[WITNESS[leading]]}"
    return leading, line


def pair_causes(pairs, slices, verdict, confidence=0.95):
    """({name: Component as a dict}, the component named or None, the line)
    of one pair's paired rounds [(scheduler's counters, twin's)]."""
    found = {name: component(pairs, name, slices, confidence) for name in COMPONENTS}
    counted = {n: c for n, c in found.items() if c.rounds}
    named, line = cause(verdict, counted)
    return {n: dataclasses.asdict(c) for n, c in found.items()}, named, line
