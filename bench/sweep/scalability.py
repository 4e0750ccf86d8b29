"""Gunther's Universal Scalability Law fitted to each curve of the sweep, to
say how a strategy would scale past the machine it ran on.

A curve is one strategy at one n and sink. Its points are the strategy's own
speedup over its one-worker time, T(1) / T(N), round by round (the rounds of
a block run every point once, so a round's passes are taken side by side).
The law

    S(N) = N / (1 + sigma (N - 1) + kappa N (N - 1))

holds sigma, the serialised share (a claim lock, the stdout lock), and kappa,
the cost that grows with every pair of workers (cache lines passed between
them). N / S(N) - 1 = sigma (N - 1) + kappa N (N - 1) is linear in the two,
so the fit is weighted linear least squares on that form over every round's
points, each worker count weighted by the inverse variance of its rounds,
with sigma in [0, 1] and kappa >= 0. The intervals come from refitting on
the rounds resampled with replacement.

Every fit is also checked: where the fitted curve misses a measured point by
more than the point's 95% interval and by more than MODEL_TOLERANCE of its
value, the curve does not follow the law and nothing is predicted from it.
And every curve is fitted a second time on the worker counts up to half the
processors only, predicting the rest: the held-out error says how far the
predictions past the machine may be trusted. Pure functions of the points."""

import math

import numpy as np

from bench import catalogue

# A fitted point may miss the measured one by this share of its value even
# where the rounds agree more closely than that (a quiet machine's rounds can
# agree within 1%, closer than any two-parameter law follows a real curve).
MODEL_TOLERANCE = 0.05
# Past the machine: this many times its processors.
PREDICT_AT = (2, 4, 8)
RESAMPLES = 400
CONFIDENCE = 0.95
# The row widths whose held-out error the sweep's summary gives: smaller
# slices are dominated by the claim and line costs of a few ns each.
SUMMARY_MIN_N = 16


def usl(workers, sigma, kappa):
    n = np.asarray(workers, dtype=float)
    return n / (1 + sigma * (n - 1) + kappa * n * (n - 1))


def peak_workers(sigma, kappa):
    """N* = sqrt((1 - sigma) / kappa), where the speedup peaks; None (no
    peak: the curve rises for ever) when kappa is 0."""
    if kappa <= 0:
        return None
    return math.sqrt(max(1.0 - sigma, 0.0) / kappa)


def relative_speedups(values_by_workers):
    """{N: [T(1) / T(N) per round]} for N > 1, from {N: [ns per round]}; the
    rounds are taken in order, as far as both sides have them."""
    ones = values_by_workers.get(1) or []
    result = {}
    for workers, values in sorted(values_by_workers.items()):
        rounds = min(len(ones), len(values))
        if workers > 1 and rounds:
            result[workers] = [ones[i] / values[i] for i in range(rounds) if values[i] > 0]
    return {w: s for w, s in result.items() if s}


def _solve(a, b, w, z):
    """sigma and kappa minimising sum w (sigma a + kappa b - z)^2 over the box
    sigma in [0, 1], kappa >= 0, for each row of z (one fit per row)."""
    z = np.atleast_2d(z)
    saa, sab, sbb = (w * a * a).sum(), (w * a * b).sum(), (w * b * b).sum()
    saz, sbz = (w * a * z).sum(axis=1), (w * b * z).sum(axis=1)
    candidates = []
    det = saa * sbb - sab * sab
    if det > 1e-12 * max(saa * sbb, 1e-300):
        candidates.append(((sbb * saz - sab * sbz) / det, (saa * sbz - sab * saz) / det))
    candidates.append((saz / saa, np.zeros_like(saz)))                 # kappa = 0
    candidates.append((np.zeros_like(sbz), sbz / sbb))                 # sigma = 0
    candidates.append((np.ones_like(saz), (sbz - sab) / sbb))          # sigma = 1
    best_cost = np.full(z.shape[0], np.inf)
    best = (np.zeros(z.shape[0]), np.zeros(z.shape[0]))
    for sigma, kappa in candidates:
        sigma, kappa = np.clip(sigma, 0.0, 1.0), np.maximum(kappa, 0.0)
        cost = (w * (sigma[:, None] * a + kappa[:, None] * b - z) ** 2).sum(axis=1)
        better = cost < best_cost
        best_cost = np.where(better, cost, best_cost)
        best = (np.where(better, sigma, best[0]), np.where(better, kappa, best[1]))
    return best


def _observations(speedups):
    """The fit's arrays from {N: [speedups]}: (N - 1), N (N - 1), the weight
    of each observation, and N / S - 1 per observation."""
    workers, z, weights = [], [], []
    for n, values in speedups.items():
        linear = [n / s - 1 for s in values]
        spread = float(np.var(linear, ddof=1)) if len(linear) > 1 else 0.0
        # A floor so that rounds which agree exactly do not take all the weight.
        floor = (1e-3 * max(abs(float(np.mean(linear))), 1e-3)) ** 2
        workers += [n] * len(linear)
        z += linear
        weights += [1.0 / max(spread, floor)] * len(linear)
    n = np.asarray(workers, dtype=float)
    return n - 1, n * (n - 1), np.asarray(weights), np.asarray(z), n


def _resampled(speedups, resamples, rng):
    """`resamples` rows of N / S - 1, each from the rounds drawn with
    replacement (the same rounds at every N, as they ran side by side)."""
    rounds = min(len(v) for v in speedups.values())
    picks = rng.integers(0, rounds, size=(resamples, rounds))
    rows = []
    for n, values in speedups.items():
        values = np.asarray(values[:rounds])
        rows.append(n / values[picks] - 1)
    # Observations ordered as _observations orders them: by N, then round.
    return np.concatenate(rows, axis=1), rounds


def _interval(values):
    tail = (1 - CONFIDENCE) / 2 * 100
    low, high = np.percentile(values, [tail, 100 - tail])
    return float(low), float(high)


def fit(speedups, resamples=RESAMPLES, seed=1):
    """The law fitted to {N: [speedups]} (N > 1): {"sigma", "kappa", their
    "sigma_ci"/"kappa_ci"} with the resampled fits in "_draws"; or
    {"refused": reason} when the points cannot fix two parameters."""
    speedups = {n: list(v) for n, v in speedups.items() if n > 1 and v}
    if not speedups:
        return {"refused": "no points beyond one worker"}
    if len(speedups) < 2:
        return {"refused": f"points at one worker count beyond one only ({next(iter(speedups))}): two are needed "
                           "to fix sigma and kappa"}
    # Every N keeps the rounds all of them have, so that a resample is rounds.
    rounds = min(len(v) for v in speedups.values())
    speedups = {n: v[:rounds] for n, v in speedups.items()}
    a, b, w, z, _ = _observations(speedups)
    sigma, kappa = _solve(a, b, w, z)
    result = {"sigma": float(sigma[0]), "kappa": float(kappa[0]), "rounds": rounds}
    if rounds > 1:
        rows, _ = _resampled(speedups, resamples, np.random.default_rng(seed))
        draws = _solve(a, b, w, rows)
        result.update(sigma_ci=_interval(draws[0]), kappa_ci=_interval(draws[1]), _draws=draws)
    else:
        result.update(sigma_ci=None, kappa_ci=None, _draws=(sigma, kappa))
    return result


def measured(values, resamples=RESAMPLES, seed=1):
    """The median of a point's speedups and its bootstrap 95% interval."""
    values = np.asarray(values, dtype=float)
    median = float(np.median(values))
    if len(values) < 2:
        return median, median, median
    rng = np.random.default_rng(seed)
    medians = np.median(values[rng.integers(0, len(values), size=(resamples, len(values)))], axis=1)
    low, high = _interval(medians)
    return median, low, high


def _within(value, low, high):
    """In [low, high], give or take rounding (rounds that agree exactly make
    an interval of one value)."""
    return low - 1e-9 * abs(low) <= value <= high + 1e-9 * abs(high)


def misses(fitted, median, low, high):
    """Whether a fitted value misses a measured point: outside its interval
    and further than MODEL_TOLERANCE of its value."""
    return not _within(fitted, low, high) and abs(fitted - median) > MODEL_TOLERANCE * median


def curve_model(speedups, processors, resamples=RESAMPLES):
    """Everything the report says of one curve: the fit on all points, the
    check of it against every point, the predictions past the machine, and
    the held-out test."""
    model = fit(speedups, resamples)
    if "refused" in model:
        return {"status": "refused", "reason": model["refused"]}
    draws = model.pop("_draws")
    points = []
    for n, values in sorted(speedups.items()):
        median, low, high = measured(values, resamples)
        fitted = float(usl(n, model["sigma"], model["kappa"]))
        points.append({"workers": n, "speedup": median, "ci_low": low, "ci_high": high, "fitted": fitted,
                       "misses": misses(fitted, median, low, high)})
    model["points"] = points
    model["held_out"] = held_out(speedups, processors, resamples)
    missed = [p for p in points if p["misses"]]
    if missed:
        p = missed[0]
        model.update(status="does not fit",
                     reason=f"at {p['workers']} workers the law gives {p['fitted']:.2f}, measured "
                            f"{p['speedup']:.2f} [{p['ci_low']:.2f}, {p['ci_high']:.2f}]")
        return model
    model["status"] = "fits"
    model["peak_workers"] = peak_workers(model["sigma"], model["kappa"])
    peaks = [peak_workers(s, k) for s, k in zip(*draws)]
    finite = [p for p in peaks if p is not None]
    # An interval of the peak only where every resample has one.
    model["peak_workers_ci"] = _interval(finite) if finite and len(finite) == len(peaks) else None
    # The band that the plots draw past the machine.
    model["band"] = []
    for n in np.geomspace(processors, PREDICT_AT[-1] * processors, 13):
        curve = usl(n, draws[0], draws[1])
        low, high = _interval(curve) if len(curve) > 1 else (float(curve[0]), float(curve[0]))
        model["band"].append({"workers": float(n), "ci_low": low, "ci_high": high})
    model["predictions"] = []
    for times in PREDICT_AT:
        n = times * processors
        curve = usl(n, draws[0], draws[1])
        low, high = _interval(curve) if len(curve) > 1 else (float(curve[0]), float(curve[0]))
        model["predictions"].append({"times_processors": times, "workers": n,
                                     "speedup": float(usl(n, model["sigma"], model["kappa"])),
                                     "ci_low": low, "ci_high": high})
    return model


def held_out(speedups, processors, resamples=RESAMPLES):
    """The law fitted on the worker counts up to processors / 2 and checked
    on the rest: per held-out point the predicted and measured speedup, the
    relative error, and whether the prediction lies in the point's interval;
    "error" is the mean of the absolute relative errors. {"refused": reason}
    where either side has too few points."""
    known = {n: v for n, v in speedups.items() if n <= processors / 2}
    rest = {n: v for n, v in speedups.items() if n > processors / 2}
    if not rest:
        return {"refused": f"no points above {processors / 2:g} workers (half the processors) to predict"}
    model = fit(known, resamples)
    if "refused" in model:
        return {"refused": f"up to {processors / 2:g} workers (half the processors): {model['refused']}"}
    checked = []
    for n, values in sorted(rest.items()):
        median, low, high = measured(values, resamples)
        predicted = float(usl(n, model["sigma"], model["kappa"]))
        checked.append({"workers": n, "predicted": predicted, "speedup": median, "ci_low": low, "ci_high": high,
                        "error": (predicted - median) / median, "within": _within(predicted, low, high)})
    return {"fitted_on": sorted(known), "sigma": model["sigma"], "kappa": model["kappa"], "points": checked,
            "error": float(np.mean([abs(p["error"]) for p in checked]))}


def models(points, processors, resamples=RESAMPLES):
    """A model per strategy, n and sink from the sweep's points (objects with
    strategy, workers, n, sink and values), in the order the points come."""
    curves = {}
    for p in points:
        if catalogue.is_baseline(p.strategy) or not p.values:
            continue
        curves.setdefault((p.strategy, p.n, p.sink), {})[p.workers] = p.values
    result = []
    for (strategy, n, sink), values in curves.items():
        entry = {"strategy": strategy, "n": n, "sink": sink}
        if 1 not in values:
            entry.update(status="refused", reason="no point at one worker to scale from")
        else:
            entry.update(curve_model(relative_speedups(values), processors, resamples))
        result.append(entry)
    return result


def held_out_summary(entries, min_n=SUMMARY_MIN_N):
    """{"per_strategy": {strategy: median held-out error over its curves at
    n >= min_n}, "median": the median of those}; strategies without a
    held-out error are left out."""
    per_strategy = {}
    for e in entries:
        error = (e.get("held_out") or {}).get("error")
        if e["n"] >= min_n and error is not None:
            per_strategy.setdefault(e["strategy"], []).append(error)
    medians = {s: float(np.median(v)) for s, v in per_strategy.items()}
    return {"min_n": min_n, "per_strategy": medians,
            "median": float(np.median(list(medians.values()))) if medians else None}
