"""Gunther's Universal Scalability Law fitted to each curve of the sweep, to
say how a strategy would scale past the machine it ran on.

A curve is one strategy at one n and sink. Its points are the strategy's own
speedup over its one-worker time, median(T(1)) / median(T(N)).
The law

    S(N) = N / (1 + sigma (N - 1) + kappa N (N - 1))

holds sigma, the serialised share (a claim lock, the stdout lock), and kappa,
the cost that grows with every pair of workers (cache lines passed between
them). N / S(N) - 1 = sigma (N - 1) + kappa N (N - 1) is linear in the two,
so the fit is weighted linear least squares on that form, each worker
count weighted by the inverse variance of its speedup over the resampled
passes, with sigma in [0, 1] and kappa >= 0. The intervals come from
refitting on the passes of every point resampled with replacement (medians
rather than single passes: a shared machine's odd slow pass moves a median
little).

Every fit is also checked: where the fitted curve misses a measured point by
more than the point's 95% interval and by more than MODEL_TOLERANCE of its
value, the curve does not follow the law and nothing is predicted from it.
And every curve is fitted a second time on the worker counts up to half the
processors only, predicting the rest: the held-out error says how far the
predictions past the machine may be trusted. Pure functions of the points."""

import math

import numpy as np

from bench import catalogue
from bench.stats import usl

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


def peak_workers(sigma, kappa):
    """N* = sqrt((1 - sigma) / kappa), where the speedup peaks; None (no
    peak: the curve rises for ever) when kappa is 0."""
    if kappa <= 0:
        return None
    return math.sqrt(max(1.0 - sigma, 0.0) / kappa)


def _draws(values_by_workers, resamples, rng):
    """{N: the speedup over one worker, median(T(1)) / median(T(N)), in
    `resamples` bootstrap draws}: each point's passes drawn with replacement
    on their own (the passes of two points ran at different moments)."""
    def medians(values):
        values = np.asarray(values, dtype=float)
        return np.median(values[rng.integers(0, len(values), size=(resamples, len(values)))], axis=1)

    ones = medians(values_by_workers[1])
    return {w: ones / medians(v) for w, v in sorted(values_by_workers.items()) if w > 1}


def speedups(values_by_workers):
    """{N: median(T(1)) / median(T(N))} for N > 1, from {N: [ns per pass]}."""
    one = float(np.median(values_by_workers[1]))
    return {w: one / float(np.median(v)) for w, v in sorted(values_by_workers.items()) if w > 1}


def _interval(values):
    tail = (1 - CONFIDENCE) / 2 * 100
    low, high = np.percentile(values, [tail, 100 - tail])
    return float(low), float(high)


def fit(values_by_workers, resamples=RESAMPLES, seed=1):
    """The law fitted to a curve, {N: [ns per pass]} with N = 1 among them:
    {"sigma", "kappa", their "sigma_ci"/"kappa_ci", "points" (per N > 1 the
    speedup with its interval)}, the resampled fits in "_draws"; or
    {"refused": reason} when the points cannot fix two parameters."""
    values_by_workers = {w: list(v) for w, v in values_by_workers.items() if v}
    if 1 not in values_by_workers:
        return {"refused": "no point at one worker to scale from"}
    beyond = sorted(w for w in values_by_workers if w > 1)
    if not beyond:
        return {"refused": "no points beyond one worker"}
    if len(beyond) < 2:
        return {"refused": f"points at one worker count beyond one only ({beyond[0]}): two are needed "
                           "to fix sigma and kappa"}
    measured = speedups(values_by_workers)
    drawn = _draws(values_by_workers, resamples, np.random.default_rng(seed))
    w = np.asarray(beyond, dtype=float)
    a, b = w - 1, w * (w - 1)
    z = np.asarray([m / measured[m] - 1 for m in beyond])
    rows = np.stack([m / drawn[m] - 1 for m in beyond], axis=1)
    # Each point weighs by the inverse variance of its draws, with a floor so
    # that a point whose passes agree exactly does not take all the weight.
    spread = rows.var(axis=0)
    w = 1.0 / np.maximum(spread, (1e-3 * np.maximum(np.abs(z), 1e-3)) ** 2)
    sigma, kappa = _solve(a, b, w, z)
    draws = _solve(a, b, w, rows)
    points = []
    for m in beyond:
        low, high = _interval(drawn[m])
        points.append({"workers": m, "speedup": measured[m], "ci_low": low, "ci_high": high})
    return {"sigma": float(sigma[0]), "kappa": float(kappa[0]), "sigma_ci": _interval(draws[0]),
            "kappa_ci": _interval(draws[1]), "points": points, "_draws": draws}


def _solve(a, b, w, z):
    """sigma and kappa minimising sum w (sigma a + kappa b - z)^2 over the box
    sigma in [0, 1], kappa >= 0, for each row of z (one fit per row)."""
    z = np.atleast_2d(z)
    saa, sab, sbb = (w * a * a).sum(), (w * a * b).sum(), (w * b * b).sum()
    saz, sbz = (w * a * z).sum(axis=1), (w * b * z).sum(axis=1)
    candidates = []
    det = saa * sbb - sab * sab
    if det > 1e-12 * saa * sbb:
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


def _within(value, low, high):
    """In [low, high], give or take rounding (passes that agree exactly make
    an interval of one value)."""
    return low - 1e-9 * abs(low) <= value <= high + 1e-9 * abs(high)


def misses(fitted, median, low, high):
    """Whether a fitted value misses a measured point: outside its interval
    and further than MODEL_TOLERANCE of its value."""
    return not _within(fitted, low, high) and abs(fitted - median) > MODEL_TOLERANCE * median


def _curve_at(w, draws):
    """The law's value at w workers: the interval over the resampled fits."""
    return _interval(usl(w, draws[0], draws[1]))


def curve_model(values_by_workers, processors, resamples=RESAMPLES):
    """Everything the report says of one curve ({N: [ns per pass]}): the fit
    on all points, the check of it against every point, the predictions past
    the machine, and the held-out test."""
    model = fit(values_by_workers, resamples)
    if "refused" in model:
        return {"status": "refused", "reason": model["refused"]}
    draws = model.pop("_draws")
    for p in model["points"]:
        p["fitted"] = float(usl(p["workers"], model["sigma"], model["kappa"]))
        p["misses"] = misses(p["fitted"], p["speedup"], p["ci_low"], p["ci_high"])
    model["held_out"] = held_out(values_by_workers, processors, resamples, measured_points=model["points"])
    missed = [p for p in model["points"] if p["misses"]]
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
    model["band"] = [{"workers": float(w), **dict(zip(("ci_low", "ci_high"), _curve_at(w, draws)))}
                     for w in np.geomspace(processors, PREDICT_AT[-1] * processors, 13)]
    model["predictions"] = []
    for times in PREDICT_AT:
        w = times * processors
        low, high = _curve_at(w, draws)
        model["predictions"].append({"times_processors": times, "workers": w,
                                     "speedup": float(usl(w, model["sigma"], model["kappa"])),
                                     "ci_low": low, "ci_high": high})
    return model


def held_out(values_by_workers, processors, resamples=RESAMPLES, measured_points=None):
    """The law fitted on the worker counts up to processors / 2 and checked
    on the rest: per held-out point the predicted and measured speedup, the
    relative error, and whether the prediction lies in the point's interval;
    "error" is the mean of the absolute relative errors. {"refused": reason}
    where either side has too few points. measured_points: the points of the
    fit on all of them (fit()'s "points"), where the caller has it already."""
    half = processors / 2
    known = {w: v for w, v in values_by_workers.items() if w <= half}
    rest = {w: v for w, v in values_by_workers.items() if w > half}
    if not rest:
        return {"refused": f"no points above {half:g} workers (half the processors) to predict"}
    model = fit(known, resamples)
    if "refused" in model:
        return {"refused": f"up to {half:g} workers (half the processors): {model['refused']}"}
    checked = []
    for p in measured_points or fit(values_by_workers, resamples)["points"]:
        if p["workers"] <= half:
            continue
        predicted = float(usl(p["workers"], model["sigma"], model["kappa"]))
        checked.append({"workers": p["workers"], "predicted": predicted, "speedup": p["speedup"],
                        "ci_low": p["ci_low"], "ci_high": p["ci_high"],
                        "error": (predicted - p["speedup"]) / p["speedup"],
                        "within": _within(predicted, p["ci_low"], p["ci_high"])})
    return {"fitted_on": sorted(w for w in known if w > 1), "sigma": model["sigma"], "kappa": model["kappa"],
            "points": checked, "error": float(np.mean([abs(p["error"]) for p in checked]))}


def models(points, processors, resamples=RESAMPLES):
    """A model per strategy, n and sink from the sweep's points (objects with
    strategy, workers, n, sink and values), in the order the points come."""
    curves = {}
    for p in points:
        if catalogue.is_baseline(p.strategy) or not p.values:
            continue
        curves.setdefault((p.strategy, p.n, p.sink), {})[p.workers] = p.values
    return [{"strategy": strategy, "n": n, "sink": sink, **curve_model(values, processors, resamples)}
            for (strategy, n, sink), values in curves.items()]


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
