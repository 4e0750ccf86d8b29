"""Gunther's Universal Scalability Law fitted to each curve of the sweep, to
say how a strategy would scale past the machine it ran on.

A curve is one strategy at one n and sink. Its points are the strategy's own
speedup over its one-worker time, median(T(1)) / median(T(N)), each with the
interval of a ratio of two medians (bench/stats.py). The law

    S(N) = N / (1 + sigma (N - 1) + kappa N (N - 1))

holds sigma, the serialised share (a claim lock, the stdout lock), and kappa,
the cost that grows with every pair of workers (cache lines passed between
them). The fit is of the times, not of the speedups, so that the one-worker
time is a measurement with its own error like every other: with T1 the
one-worker time the law says

    N T(N) = T1 + T1 sigma (N - 1) + T1 kappa N (N - 1),

linear in beta = (T1, T1 sigma, T1 kappa). Every worker count's median pass
is one equation, weighted by the inverse of its variance: the square of its
relative standard error (from the order-statistic interval of its passes),
taken halfway to the mean over the curve's points, since a few passes tell a
point's own spread only roughly, and reweighted at the fitted times. The
variance's scale comes from the residuals, so every interval uses Student's t
with (worker counts - 3) degrees of freedom, and none is given from fewer
than MIN_COUNTS_TO_EXTRAPOLATE counts beyond one. sigma, kappa, the speedup at
any N and the square of the peak are each a ratio of two linear forms in
beta, and their intervals are Fieller's, exact for normal errors; each is cut
to what the law allows (sigma in [0, 1], kappa >= 0, so S(N) <= N). The
point estimates are the weighted least squares within those bounds.

Past the measured range a band widens with the distance, as Fieller's does
where kappa is uncertain, and it is never narrower than it was nearer the
measured range. A law fitted on fewer than MIN_COUNTS_TO_EXTRAPOLATE worker
counts beyond one (its two parameters plus two) is shown but not extrapolated:
its band and predictions are left out and the reason given.

Every fit is also checked: where a measured point lies further from the
fitted law than its own spread allows (at 95% over all the curve's points)
and by more than MODEL_TOLERANCE of its value, or where sigma's or kappa's
whole interval lies outside the law's bounds, the curve does not follow the
law and nothing is predicted from it.
And every curve is fitted a second time on the worker counts up to half the
processors only, predicting the rest: the held-out error says how far the
predictions past the machine may be trusted, and a prediction is "within"
where the measured time agrees with it at 95%, both uncertainties together.
bench/coverage measures every one of these intervals on curves of known law.
Pure functions of the points."""

import functools
import math

import numpy as np
import scipy.stats

from bench import catalogue, stats
from bench.stats import usl

# A fitted point may miss the measured one by this share of its value even
# where the rounds agree more closely than that (a quiet machine's rounds can
# agree within 1%, closer than any two-parameter law follows a real curve).
MODEL_TOLERANCE = 0.05
# Past the machine: this many times its processors.
PREDICT_AT = (2, 4, 8)
CONFIDENCE = 0.95
# The law's two parameters plus two: fewer worker counts beyond one leave too
# few degrees of freedom to bound the law far from them.
MIN_COUNTS_TO_EXTRAPOLATE = 4
# How far each point's own variance is taken towards the curve's mean.
SPREAD_SHRINKAGE = 0.5
REWEIGHTINGS = 2
# The row widths whose held-out error the sweep's summary gives: smaller
# slices are dominated by the claim and line costs of a few ns each.
SUMMARY_MIN_N = 16


@functools.lru_cache(maxsize=256)
def _student_quantile(p, freedom):
    return float(scipy.stats.t.ppf(p, freedom))


def peak_workers(sigma, kappa):
    """N* = sqrt((1 - sigma) / kappa), where the speedup peaks; None (no
    peak: the curve rises for ever) when kappa is 0."""
    if kappa <= 0:
        return None
    return math.sqrt(max(1.0 - sigma, 0.0) / kappa)


def speedups(values_by_workers):
    """{N: median(T(1)) / median(T(N))} for N > 1, from {N: [ns per pass]}."""
    one = float(np.median(values_by_workers[1]))
    return {w: one / float(np.median(v)) for w, v in sorted(values_by_workers.items()) if w > 1}


def _design(workers):
    w = np.asarray(workers, dtype=float)
    return np.stack([np.ones_like(w), w - 1, w * (w - 1)], axis=-1)


# The bounds sigma in [0, 1] and kappa >= 0 as faces of beta's space: each a
# basis of the parameters left free when those bounds hold with equality.
_FACES = [np.eye(3), np.array([[1, 0], [0, 0], [0, 1.0]]), np.array([[1, 0], [0, 1], [0, 0.0]]),
          np.array([[1, 0], [1, 0], [0, 1.0]]), np.array([[1.0], [0], [0]]), np.array([[1.0], [1], [0]])]


def _bounded_least_squares(x, y, weights):
    """beta minimising the weighted squares with 0 <= beta1 <= beta0 and
    beta2 >= 0: the cheapest of the solutions on each face that keeps to them."""
    best, best_cost = None, math.inf
    for face in _FACES:
        reduced = x @ face
        gram = (reduced.T * weights) @ reduced
        beta = face @ np.linalg.lstsq(gram, (reduced.T * weights) @ y, rcond=None)[0]
        slack = 1e-9 * abs(beta[0])
        if beta[0] <= 0 or beta[1] < -slack or beta[1] > beta[0] + slack or beta[2] < -slack:
            continue
        cost = float((weights * (y - x @ beta) ** 2).sum())
        if cost < best_cost:
            best, best_cost = beta, cost
    return best


def _fieller(numerator, denominator, law):
    """Fieller's interval of c1'beta / c0'beta at the law's quantile: (low,
    high), (None, None) where the denominator is not known to be non-zero
    (the set is then unbounded, or two pieces; neither bounds the ratio)."""
    beta, cov, q = law["beta"], law["cov"], law["quantile"]
    g1, g0 = numerator @ beta, denominator @ beta
    v11, v10, v00 = numerator @ cov @ numerator, numerator @ cov @ denominator, denominator @ cov @ denominator
    a = g0 * g0 - q * q * v00
    if a <= 0:
        return None, None
    b = g1 * g0 - q * q * v10
    c = g1 * g1 - q * q * v11
    root = math.sqrt(max(b * b - a * c, 0.0))
    return (b - root) / a, (b + root) / a


def _within_bounds(interval, low_bound, high_bound):
    """An interval cut to [low_bound, high_bound] (None: unbounded there);
    None where nothing is left."""
    low, high = interval
    low = low_bound if low is None else max(low, low_bound)
    if high_bound is not None:
        high = high_bound if high is None else min(high, high_bound)
    if high is not None and high < low:
        return None
    return low, high


def _law(values_by_workers):
    """The weighted fit of N T(N) on beta over the curve's worker counts: the
    bounded estimate; the free one with its covariance and the quantile for
    CONFIDENCE where there are MIN_COUNTS_TO_EXTRAPOLATE counts beyond one
    (else None); and each count's standardized residual from the bounded
    estimate ({N: residual}; 0 where three counts fix the law exactly)."""
    workers = sorted(values_by_workers)
    x = _design(workers)
    y = np.array([w * float(np.median(values_by_workers[w])) for w in workers])
    spread = np.array([stats.median_log_se(values_by_workers[w]) for w in workers]) ** 2
    spread = (1 - SPREAD_SHRINKAGE) * spread + SPREAD_SHRINKAGE * spread.mean()
    spread = np.maximum(spread, 1e-12)
    fitted = y
    for _ in range(REWEIGHTINGS):
        weights = 1 / (spread * fitted ** 2)
        gram = (x.T * weights) @ x
        beta = np.linalg.lstsq(gram, (x.T * weights) @ y, rcond=None)[0]
        fitted = np.maximum(x @ beta, 1e-9 * y.max())
    inverse = np.linalg.pinv(gram)
    bounded = _bounded_least_squares(x, y, weights)
    # The leverage of each count: its residual's variance is (1 - leverage)
    # times its own.
    leverage = np.einsum("ij,jk,ik->i", x, inverse, x) * weights
    residuals = np.log(y / np.maximum(x @ bounded, 1e-300)) / np.sqrt(spread * np.maximum(1 - leverage, 1e-9))
    freedom = len(workers) - 3
    law = {"beta": beta, "bounded": bounded, "cov": None, "quantile": None,
           "residuals": {w: float(r) if freedom > 0 else 0.0 for w, r in zip(workers, residuals)}}
    if len(workers) - 1 >= MIN_COUNTS_TO_EXTRAPOLATE:
        law["cov"] = inverse * float((weights * (y - x @ beta) ** 2).sum()) / freedom
        law["quantile"] = _student_quantile(0.5 + CONFIDENCE / 2, freedom)
    return law


_SIGMA = (np.array([0, 1, 0.0]), np.array([1, 0, 0.0]))
_KAPPA = (np.array([0, 0, 1.0]), np.array([1, 0, 0.0]))
_PEAK_SQUARED = (np.array([1, -1, 0.0]), np.array([0, 0, 1.0]))


def speedup_interval(law, workers):
    """The interval of S(workers) under the law, within (0, workers]; None
    where the law has no interval (too few counts), or the data leave nothing."""
    if law["cov"] is None:
        return None
    row = _design([workers])[0]
    found = _fieller(np.array([workers, 0, 0.0]), row, law)
    return _within_bounds(found, 0.0, float(workers))


def fit(values_by_workers):
    """The law fitted to a curve, {N: [ns per pass]} with N = 1 among them:
    {"sigma", "kappa", their "sigma_ci"/"kappa_ci" (None from fewer than
    MIN_COUNTS_TO_EXTRAPOLATE counts beyond one, or where no value within the
    law's bounds is left), "points" (per N > 1 the speedup with its
    interval), "_law" (the fit, for its bands)}; or {"refused": reason} when
    the points cannot fix two parameters."""
    values_by_workers = {w: list(v) for w, v in values_by_workers.items() if v}
    if 1 not in values_by_workers:
        return {"refused": "no point at one worker to scale from"}
    beyond = sorted(w for w in values_by_workers if w > 1)
    if not beyond:
        return {"refused": "no points beyond one worker"}
    if len(beyond) < 2:
        return {"refused": f"points at one worker count beyond one only ({beyond[0]}): two are needed "
                           "to fix sigma and kappa"}
    law = _law(values_by_workers)
    bounded = law["bounded"]
    model = {"sigma": float(bounded[1] / bounded[0]), "kappa": float(bounded[2] / bounded[0]),
             "sigma_ci": None, "kappa_ci": None, "_law": law}
    if law["cov"] is not None:
        model["sigma_ci"] = _within_bounds(_fieller(*_SIGMA, law), 0.0, 1.0)
        model["kappa_ci"] = _within_bounds(_fieller(*_KAPPA, law), 0.0, None)
    model["points"] = []
    for w in beyond:
        speedup, low, high = stats.ratio_of_medians_ci(values_by_workers[1], values_by_workers[w])
        model["points"].append({"workers": w, "speedup": speedup, "ci_low": low, "ci_high": high})
    return model


def misses(fitted, measured, residual, counts, passes):
    """Whether the law misses a measured point: the point's standardized
    residual is beyond Student's quantile (of the point's passes less one
    degrees of freedom, those its spread is known from) that leaves
    1 - CONFIDENCE to all the curve's `counts` together (Bonferroni's), and
    the fitted speedup is further than MODEL_TOLERANCE from the measured one."""
    limit = _student_quantile(1 - (1 - CONFIDENCE) / (2 * counts), max(passes - 1, 1))
    return bool(abs(residual) > limit and abs(fitted - measured) > MODEL_TOLERANCE * measured)


def _outside_bounds(model):
    """Why the law's own bounds exclude every value a parameter's interval
    allows, or None."""
    law = model["_law"]
    if law["cov"] is None:
        return None
    for name, form, bounds in (("σ", _SIGMA, (0.0, 1.0)), ("κ", _KAPPA, (0.0, None))):
        low, high = _fieller(*form, law)
        if _within_bounds((low, high), *bounds) is None:
            shown = ", ".join("-" if v is None else f"{v:.3g}" for v in (low, high))
            return f"{name}'s 95% interval [{shown}] lies outside the law's bounds"
    return None


def banded(model, workers):
    """The law's speedup at each of `workers` (ascending, from the largest
    fitted count on) with its interval, each end never nearer the estimate,
    relative to it, than at the count before: [{"workers", "speedup",
    "ci_low", "ci_high"}] (an end the data do not bound is 0, or the count)."""
    law = model["_law"]
    band, below, above = [], 0.0, 0.0
    for w in workers:
        speedup = float(usl(w, model["sigma"], model["kappa"]))
        low, high = speedup_interval(law, w) or (0.0, float(w))
        low, high = min(low, speedup), max(high if high is not None else float(w), speedup)
        below = max(below, math.log(speedup / low) if low > 0 else math.inf)
        above = max(above, math.log(high / speedup))
        band.append({"workers": float(w), "speedup": speedup, "ci_low": speedup * math.exp(-below),
                     "ci_high": min(float(w), speedup * math.exp(above))})
    return band


def curve_model(values_by_workers, processors):
    """Everything the report says of one curve ({N: [ns per pass]}): the fit
    on all points, the check of it against every point, the predictions past
    the machine with how far each extrapolates, and the held-out test."""
    model = fit(values_by_workers)
    if "refused" in model:
        return {"status": "refused", "reason": model["refused"]}
    law = model["_law"]
    for p in model["points"]:
        p["fitted"] = float(usl(p["workers"], model["sigma"], model["kappa"]))
        p["misses"] = misses(p["fitted"], p["speedup"], law["residuals"][p["workers"]], len(model["points"]),
                             len(values_by_workers[p["workers"]]))
    model["held_out"] = held_out(values_by_workers, processors, measured_points=model["points"])
    largest = max(p["workers"] for p in model["points"])
    model["measured_up_to"] = largest
    model["counts_fitted"] = len(model["points"])
    missed = [p for p in model["points"] if p["misses"]]
    outside = _outside_bounds(model)
    if missed or outside:
        if missed:
            p = missed[0]
            reason = (f"at {p['workers']} workers the law gives {p['fitted']:.2f}, measured "
                      f"{p['speedup']:.2f} [{p['ci_low']:.2f}, {p['ci_high']:.2f}]")
        else:
            reason = outside
        model.pop("_law")
        model.update(status="does not fit", reason=reason)
        return model
    model["status"] = "fits"
    model["peak_workers"] = peak_workers(model["sigma"], model["kappa"])
    model["peak_workers_ci"] = None
    if law["cov"] is not None:
        squared = _within_bounds(_fieller(*_PEAK_SQUARED, law), 0.0, None)
        if squared is not None:
            model["peak_workers_ci"] = [math.sqrt(squared[0]), None if squared[1] is None else math.sqrt(squared[1])]
    if model["counts_fitted"] < MIN_COUNTS_TO_EXTRAPOLATE:
        model["extrapolated"] = False
        model["not_extrapolated"] = (f"fitted on {model['counts_fitted']} worker counts beyond one; "
                                     f"{MIN_COUNTS_TO_EXTRAPOLATE} are needed to extrapolate")
        model.pop("_law")
        return model
    model["extrapolated"] = True
    targets = [times * processors for times in PREDICT_AT]
    grid = sorted({float(w) for w in np.geomspace(largest, max(targets[-1], largest), 13)} | set(map(float, targets)))
    band = banded(model, [w for w in grid if w >= largest])
    model["band"] = [{k: b[k] for k in ("workers", "ci_low", "ci_high")} for b in band]
    at = {b["workers"]: b for b in band}
    # A target within the measured range (a grid past the processors) is
    # read off the law there, not off the band.
    at.update({float(w): banded(model, [w])[0] for w in targets if w < largest})
    model["predictions"] = [{"times_processors": times, "workers": w, "extrapolation": w / largest,
                             **{k: at[float(w)][k] for k in ("speedup", "ci_low", "ci_high")}}
                            for times, w in zip(PREDICT_AT, targets)]
    model.pop("_law")
    return model


def held_out(values_by_workers, processors, measured_points=None):
    """The law fitted on the worker counts up to processors / 2 and checked
    on the rest: per held-out point the predicted and measured speedup, the
    relative error, and whether the measured time agrees with the
    prediction at CONFIDENCE ("within"; None where the fit has fewer than
    MIN_COUNTS_TO_EXTRAPOLATE counts beyond one, with the reason in
    "within_reason"); "error" is the mean of the absolute relative errors.
    {"refused": reason} where either side has too few points.
    measured_points: the points of the fit on all of them (fit()'s
    "points"), where the caller has it already."""
    half = processors / 2
    known = {w: v for w, v in values_by_workers.items() if w <= half}
    rest = {w: v for w, v in values_by_workers.items() if w > half}
    if not rest:
        return {"refused": f"no points above {half:g} workers (half the processors) to predict"}
    model = fit(known)
    if "refused" in model:
        return {"refused": f"up to {half:g} workers (half the processors): {model['refused']}"}
    law = model["_law"]
    judged = len(model["points"]) >= MIN_COUNTS_TO_EXTRAPOLATE
    checked = []
    for p in measured_points or fit(values_by_workers)["points"]:
        if p["workers"] <= half:
            continue
        predicted = float(usl(p["workers"], model["sigma"], model["kappa"]))
        entry = {"workers": p["workers"], "predicted": predicted, "speedup": p["speedup"],
                 "ci_low": p["ci_low"], "ci_high": p["ci_high"],
                 "error": (predicted - p["speedup"]) / p["speedup"], "within": None}
        if judged:
            row = _design([p["workers"]])[0]
            expected = float(row @ law["beta"])
            measured = p["workers"] * float(np.median(values_by_workers[p["workers"]]))
            # The point's own interval, as skewed as its passes, beside the
            # prediction's (Zou and Donner's combination of two intervals).
            fit_part = law["quantile"] * math.sqrt(max(float(row @ law["cov"] @ row), 0.0)) / expected
            values = values_by_workers[p["workers"]]
            low, high = stats.median_interval(np.log(values), CONFIDENCE)
            scale = _student_quantile(0.5 + CONFIDENCE / 2, math.inf) / _student_quantile(
                0.5 + max(stats.interval_level(len(values), CONFIDENCE), 0.5) / 2, math.inf)
            centre = math.log(float(np.median(values)))
            below, above = scale * (centre - low), scale * (high - centre)
            gap = math.log(measured / expected) if expected > 0 else math.inf
            limit = math.hypot(fit_part, below if gap > 0 else above)
            entry["within"] = bool(abs(gap) <= limit)
        checked.append(entry)
    result = {"fitted_on": sorted(w for w in known if w > 1), "sigma": model["sigma"], "kappa": model["kappa"],
              "points": checked, "error": float(np.mean([abs(p["error"]) for p in checked]))}
    if not judged:
        result["within_reason"] = (f"fitted on {len(model['points'])} worker counts beyond one: too few "
                                   "for an interval")
    return result


def models(points, processors):
    """A model per strategy, n and sink from the sweep's points (objects with
    strategy, workers, n, sink and values), in the order the points come."""
    curves = {}
    for p in points:
        if catalogue.is_reference_loop(p.strategy) or not p.values:
            continue
        curves.setdefault((p.strategy, p.n, p.sink), {})[p.workers] = p.values
    return [{"strategy": strategy, "n": n, "sink": sink, **curve_model(values, processors)}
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
