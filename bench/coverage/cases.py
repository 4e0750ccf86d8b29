"""The intervals the suite reports, each on synthetic samples of known truth
in the designs the suite measures them in. A case draws one replicate from
a seeded generator and returns, per interval it yields, whether the interval
held the truth. The interval methods come in as `methods` (bench.stats and
the sweep's law by default) so that another method can be measured on the
same replicates."""

import dataclasses
import math
import types
from typing import Callable

import numpy as np

from bench import stats
from bench.coverage.samples import DRIFTS, FAMILIES, drift, mixture_median
from bench.sweep import scalability

# The suite's own methods; percentile() gives the bootstrap they replaced.
SUITE = types.SimpleNamespace(median_interval=stats.median_interval, ratio_of_medians_ci=stats.ratio_of_medians_ci,
                              median_difference_ci=stats.median_difference_ci, curve_model=scalability.curve_model)


def percentile():
    """The methods the order-statistic intervals replaced: the percentile
    bootstrap of a median and of a ratio of medians, and the overhead per
    claim's over (p T_p - median(T_base)) per pass, T_base's median taken as
    known. The sweep's law keeps its own method."""
    def difference(a, b, weight_a=1.0, confidence=0.95):
        fixed = stats.median(b)
        per_pass = [weight_a * v - fixed for v in a]
        return (weight_a * stats.median(a) - fixed, *stats.bootstrap_ci(per_pass, confidence=confidence))

    return types.SimpleNamespace(median_interval=lambda values, confidence=0.95: stats.bootstrap_ci(
                                     values, confidence=confidence),
                                 ratio_of_medians_ci=stats.bootstrap_ratio_of_medians_ci,
                                 median_difference_ci=difference, curve_model=scalability.curve_model)


def _held(low, high, truth):
    """Whether [low, high] holds the truth; None for an end means unbounded."""
    return (low is None or low <= truth) and (high is None or truth <= high)


@dataclasses.dataclass(frozen=True)
class Case:
    name: str            # a key for --only and the tests
    interval: str        # which of the suite's intervals
    design: str          # the samples, in words (--json)
    level: float
    replicate: Callable  # (rng, methods) -> {label: True/False, or None where none was given}
    # Labels whose target is not `level`: (level or None for a rate shown
    # without one, whether the target is one-sided).
    targets: dict = dataclasses.field(default_factory=dict)


def median_case(family, drift_kind, n, level=0.95):
    f = FAMILIES[family]
    factors = drift(drift_kind, n)
    truth = mixture_median(f, factors)

    def replicate(rng, methods):
        values = factors * f.draw(rng, n)
        return {"median": _held(*methods.median_interval(values.tolist(), level), truth)}

    return Case(f"median/{family}/{drift_kind}/n{n}", "median of a job's runs, a sweep point's passes",
                f"{n} values, {family}, drift {drift_kind}", level, replicate)


def paired_case(family, drift_kind, n, ratio=1.05, level=0.95):
    """Scheduler and twin in the same rounds: the round's drift is in both."""
    f = FAMILIES[family]
    factors = drift(drift_kind, n)

    def replicate(rng, methods):
        scheduler = ratio * factors * f.draw(rng, n)
        twin = factors * f.draw(rng, n)
        return {"paired": _held(*methods.median_interval(stats.paired_ratios(scheduler, twin), level), ratio)}

    return Case(f"paired/{family}/{drift_kind}/n{n}", "median of paired ratios (main job's pairs, micro)",
                f"{n} rounds, {family}, drift {drift_kind}", level, replicate)


def ratio_case(family, drift_kind, sizes, same_rounds, ratio=1.3, level=0.95):
    """Two independent samples: in the same rounds (the sweep's points), both
    carry the drift; from two runs (compare), only the first does."""
    f = FAMILIES[family]
    n_a, n_b = sizes
    factors_a = drift(drift_kind, n_a)
    factors_b = drift(drift_kind if same_rounds else "none", n_b)
    truth = ratio * mixture_median(f, factors_a) / mixture_median(f, factors_b)

    def replicate(rng, methods):
        a = ratio * factors_a * f.draw(rng, n_a)
        b = factors_b * f.draw(rng, n_b)
        return {"ratio": _held(*methods.ratio_of_medians_ci(a.tolist(), b.tolist(), level)[1:], truth)}

    where = "same rounds" if same_rounds else "two runs"
    return Case(f"ratio/{family}/{drift_kind}/{n_a}x{n_b}/{where.replace(' ', '-')}",
                "ratio of two medians (sweep speedup, compare, interfere, micro)",
                f"{n_a} and {n_b} values, {where}, {family}, drift {drift_kind}", level, replicate)


def overhead_case(family, drift_kind, n, workers=8, level=0.95):
    """The sweep's overhead per claim, (p T_p - T_base) / claims, of a point
    whose p workers spend 10% beyond the sequential loop in all."""
    f = FAMILIES[family]
    factors = drift(drift_kind, n)
    base_ns, claims = 1e7, 1000
    t_p = 1.1 * base_ns / workers
    truth = (workers * t_p * mixture_median(f, factors) - base_ns * mixture_median(f, factors)) / claims

    def replicate(rng, methods):
        passes = t_p * factors * f.draw(rng, n)
        base = base_ns * factors * f.draw(rng, n)
        _, low, high = methods.median_difference_ci(passes.tolist(), base.tolist(), workers, level)
        return {"overhead": _held(low / claims, high / claims, truth)}

    return Case(f"overhead/{family}/{drift_kind}/n{n}", "overhead per claim (sweep)",
                f"{n} passes each, {family}, drift {drift_kind}", level, replicate)


def early_stop_case(family, ratio, rounds=60):
    """The main job's pair as the main job runs it: rounds until the pair is
    settled at a look (bench/suite/rounds.py), then judged at that look's
    level. Truth ratio 1 makes every verdict a false one."""
    from bench.runner.record import RunRecord
    from bench.suite import rounds as round_policy
    from bench.suite import summary

    f = FAMILIES[family]
    job = dict(program="p", timer="interval", size="small", spinning=False)
    scheduler = types.SimpleNamespace(key="scheduler", label="scheduler", is_twin=False, twin_of=None, **job)
    twin = types.SimpleNamespace(key="twin", label="twin", is_twin=True, twin_of="scheduler", **job)
    policy = round_policy.RoundPolicy(small=rounds, large=rounds, stops_early=True)

    def replicate(rng, methods):
        records = []
        stop = round_policy.EarlyStop(policy, {"p": [scheduler, twin]}, records)
        times = {"scheduler": ratio * f.draw(rng, rounds), "twin": f.draw(rng, rounds)}
        for done in range(1, rounds + 1):
            for key, values in times.items():
                records.append(RunRecord(job=key, label=key, round=done, order=0, warmup=False,
                                         timed_us=float(values[done - 1]), checked=True))
            if not stop.goes_on("p", done):
                break
        level = stop.confidence_of(twin)
        pair = summary.summarize_pair(scheduler, twin, records, level)
        wrong = pair.verdict == ("slower" if ratio <= 1 else "faster") or (ratio == 1 and pair.verdict == "faster")
        found = {label: None for label in levels.values()}
        found[levels[level]] = _held(pair.ci_low, pair.ci_high, ratio)
        found["right verdict"] = not wrong
        return found

    # The reported interval is at the level of the look the pair stopped at.
    levels = {round_policy.level_of(rounds, done): f"stopped at a {100 * round_policy.level_of(rounds, done):.3g}% look"
              for done in round_policy.looks_at(rounds)}
    targets = {label: (level, False) for level, label in levels.items()}
    targets["right verdict"] = (1 - round_policy.ERROR, True)
    return Case(f"early-stop/{family}/r{ratio:g}", "main job's pair, stopping early at the looks",
                f"up to {rounds} rounds, {family}, true ratio {ratio:g}", 0.95, replicate, targets)


def law_case(grid, law, family, drift_kind="ramp", rounds=5, processors=None):
    """A sweep curve that follows the law exactly, its passes of the noise
    family with the round's drift shared by every worker count."""
    sigma, kappa = law
    f = FAMILIES[family]
    processors = processors or max(grid)
    factors = drift(drift_kind, rounds)
    truths = {"σ": sigma, "κ": kappa}
    truths.update({f"S({t}P)": float(stats.usl(t * processors, sigma, kappa)) for t in scalability.PREDICT_AT})
    peak = scalability.peak_workers(sigma, kappa) or math.inf

    def replicate(rng, methods):
        values = {w: (1e7 / float(stats.usl(w, sigma, kappa)) * factors * f.draw(rng, rounds)).tolist() for w in grid}
        model = methods.curve_model(values, processors)
        found = {label: None for label in truths}
        found.update({"peak": None, "points": None, "held-out within": None, "fits": model["status"] == "fits"})
        if model["status"] == "refused":
            return found
        # σ, κ, the points and the held-out test are reported whether the law
        # fits or not; the predictions and the peak only where it fits.
        for key, label in (("sigma_ci", "σ"), ("kappa_ci", "κ")):
            if model.get(key) is not None:
                found[label] = _held(*model[key], truths[label])
            elif model.get("counts_fitted", 0) >= scalability.MIN_COUNTS_TO_EXTRAPOLATE:
                # An interval outside the law's bounds, which the curve is
                # marked for: it missed the truth.
                found[label] = False
        held = [_held(p["ci_low"], p["ci_high"], float(stats.usl(p["workers"], sigma, kappa))) for p in model["points"]]
        found["points"] = held[rng.integers(len(held))]
        within = [p["within"] for p in (model.get("held_out") or {}).get("points", []) if p.get("within") is not None]
        if within:
            found["held-out within"] = within[rng.integers(len(within))]
        if model["status"] != "fits":
            return found
        for p in model.get("predictions", []):
            found[f"S({p['times_processors']}P)"] = _held(p["ci_low"], p["ci_high"], truths[f"S({p['times_processors']}P)"])
        if model.get("peak_workers_ci") is not None:
            found["peak"] = _held(*model["peak_workers_ci"], peak)
        return found

    return Case(f"law/w{'-'.join(map(str, grid))}/s{sigma:g}k{kappa:g}/{family}",
                "the sweep's law: σ, κ, bands, peak, points",
                f"workers {', '.join(map(str, grid))}, P = {processors}, {rounds} passes, σ {sigma:g}, κ {kappa:g}, {family}, "
                f"drift {drift_kind}", 0.95, replicate, {"fits": (None, False)})


# The sweep's grids on 15 processors: doubling (its default below n = 16),
# dense (its default from there on) and a quarter of the machine.
DOUBLING_GRID = (1, 2, 4, 8, 15)
DENSE_GRID = (1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15)
QUARTER_GRID = (1, 2, 3, 4)
LAWS = ((0.05, 0.002), (0.02, 0.0003), (0.1, 0.0))


def all_cases():
    """Every case of the full table, in its order."""
    cases = []
    for family in FAMILIES:
        for drift_kind in DRIFTS:
            cases += [median_case(family, drift_kind, n) for n in (5, 6, 10, 20, 60)]
    for family in FAMILIES:
        for drift_kind in DRIFTS:
            cases += [paired_case(family, drift_kind, n) for n in (6, 10, 20, 40, 60)]
    for family in FAMILIES:
        cases += [paired_case(family, "none", 20, level=level) for level in (0.9, 0.99)]
    for family in FAMILIES:
        for drift_kind in ("none", "ramp"):
            cases += [ratio_case(family, drift_kind, (5, 5), True), ratio_case(family, drift_kind, (20, 20), True),
                      ratio_case(family, drift_kind, (20, 20), False), ratio_case(family, drift_kind, (60, 60), False),
                      ratio_case(family, drift_kind, (10, 40), False)]
    for family in FAMILIES:
        cases += [overhead_case(family, drift_kind, n) for drift_kind in ("none", "ramp") for n in (5, 20)]
    for family in FAMILIES:
        cases += [early_stop_case(family, ratio) for ratio in (1.0, 1.03, 1.1)]
    for grid in (DOUBLING_GRID, DENSE_GRID, QUARTER_GRID):
        for law in LAWS:
            cases += [law_case(grid, law, family) for family in FAMILIES]
    return cases
