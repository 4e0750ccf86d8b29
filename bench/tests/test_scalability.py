"""The scalability law fitted to sweep curves: σ and κ recovered from
synthetic points with noise, the held-out split on a literal grid, curves the
law cannot follow, and curves too short to fit refused with a reason."""

import math

import numpy as np
import pytest

from bench.sweep import scalability
from bench.sweep.command import Point


def synthetic(sigma, kappa, workers, rounds=7, noise=0.01, seed=5, one_ns=1e7):
    """{N: [ns per round]} of a strategy that follows the law, each pass off
    by `noise` (relative, normal)."""
    rng = np.random.default_rng(seed)
    return {n: [one_ns / float(scalability.usl(n, sigma, kappa)) * (1 + noise * rng.standard_normal())
                for _ in range(rounds)] for n in workers}


@pytest.mark.parametrize("sigma, kappa", [(0.05, 0.002), (0.0, 0.004), (0.3, 0.0), (0.0, 0.0)])
def test_the_fit_recovers_sigma_and_kappa_within_its_intervals(sigma, kappa):
    model = scalability.fit(synthetic(sigma, kappa, [1, 2, 3, 4, 6, 8, 12, 16]))
    assert model["sigma"] == pytest.approx(sigma, abs=0.02)
    assert model["kappa"] == pytest.approx(kappa, abs=0.001)
    low, high = model["sigma_ci"]
    assert low - 1e-9 <= model["sigma"] <= high + 1e-9 and 0 <= low and high <= 1
    assert model["kappa_ci"][0] >= 0


def test_a_curve_that_follows_the_law_is_predicted_past_the_machine_with_its_peak():
    entry = scalability.curve_model(synthetic(0.02, 0.001, [1, 2, 3, 4, 6, 8, 12, 16]), processors=16)
    assert entry["status"] == "fits"
    assert entry["peak_workers"] == pytest.approx((0.98 / 0.001) ** 0.5, rel=0.25)
    assert [p["workers"] for p in entry["predictions"]] == [32, 64, 128]
    for p in entry["predictions"]:
        assert p["ci_low"] <= p["speedup"] <= p["ci_high"]
        assert p["speedup"] == pytest.approx(float(scalability.usl(p["workers"], 0.02, 0.001)), rel=0.2)
    assert entry["held_out"]["fitted_on"] == [2, 3, 4, 6, 8] and entry["held_out"]["error"] < 0.1


def exact(sigma, kappa, workers, off=None, one_ns=1e6):
    """{N: passes} on the law, each pass 0.1% from the next; `off`: {N:
    factor} by which a count's speedup misses the law."""
    off = off or {}
    return {n: [one_ns / float(scalability.usl(n, sigma, kappa)) / off.get(n, 1.0) * (1 + 0.001 * k) for k in range(5)]
            for n in workers}


def test_held_out_fits_up_to_half_the_processors_and_scores_the_rest():
    # Points of the law: the fit on 2 and 4 predicts 6 exactly, and a
    # measured 8 that is 10% off reads as a 10% error there. Two counts
    # beyond one give no interval to judge the predictions by.
    held = scalability.held_out(exact(0.1, 0.01, (1, 2, 4, 6, 8), off={8: 1.1}), processors=8)
    assert held["fitted_on"] == [2, 4]
    assert (held["sigma"], held["kappa"]) == (pytest.approx(0.1, abs=1e-6), pytest.approx(0.01, abs=1e-6))
    assert [(p["workers"], round(p["error"], 4), p["within"]) for p in held["points"]] == [
        (6, 0.0, None), (8, round(1 / 1.1 - 1, 4), None)]
    assert held["error"] == pytest.approx((1 - 1 / 1.1) / 2, abs=1e-6)
    assert held["within_reason"] == "fitted on 2 worker counts beyond one: too few for an interval"
    # Five counts up to half of 12 processors: the measured time at 8 agrees
    # with the prediction, the one at 12 (10% off, passes 0.1% apart) not.
    held = scalability.held_out(exact(0.1, 0.01, (1, 2, 3, 4, 5, 6, 8, 12), off={12: 1.1}), processors=12)
    assert held["fitted_on"] == [2, 3, 4, 5, 6] and "within_reason" not in held
    assert [(p["workers"], p["within"]) for p in held["points"]] == [(8, True), (12, False)]


def test_a_law_from_too_few_counts_is_shown_not_extrapolated():
    entry = scalability.curve_model(exact(0.05, 0.002, (1, 2, 3, 4)), processors=4)
    assert entry["status"] == "fits" and entry["extrapolated"] is False
    assert entry["not_extrapolated"] == "fitted on 3 worker counts beyond one; 4 are needed to extrapolate"
    assert "band" not in entry and "predictions" not in entry
    assert entry["sigma"] == pytest.approx(0.05, abs=1e-4) and entry["sigma_ci"] is None
    # One count more and it is.
    entry = scalability.curve_model(exact(0.05, 0.002, (1, 2, 3, 4, 5)), processors=4)
    assert entry["extrapolated"] is True and len(entry["predictions"]) == 3


def test_the_band_starts_at_the_largest_measured_count_and_widens_past_it():
    entry = scalability.curve_model(synthetic(0.05, 0.002, [1, 2, 4, 8, 15], rounds=5, noise=0.05), processors=15)
    assert entry["status"] == "fits" and entry["measured_up_to"] == 15
    band = entry["band"]
    assert band[0]["workers"] == 15 and band[-1]["workers"] == 120
    law = [float(scalability.usl(b["workers"], entry["sigma"], entry["kappa"])) for b in band]
    below = [math.log(s / b["ci_low"]) if b["ci_low"] > 0 else math.inf for s, b in zip(law, band)]
    above = [math.log(b["ci_high"] / s) for s, b in zip(law, band)]
    # Relative to the law, neither end ever comes nearer than it was closer in
    # (an upper end at N itself, the most the law allows, aside).
    assert all(b >= a - 1e-12 for a, b in zip(below, below[1:]))
    assert all(a <= b + 1e-12 or band[i + 1]["ci_high"] == band[i + 1]["workers"]
               for i, (a, b) in enumerate(zip(above, above[1:])))
    assert [(p["workers"], p["extrapolation"]) for p in entry["predictions"]] == [(30, 2.0), (60, 4.0), (120, 8.0)]
    assert all(p["ci_low"] <= p["speedup"] <= p["ci_high"] <= p["workers"] for p in entry["predictions"])
    # A law whose σ is uncertain and κ known closely: its own interval of
    # S(N) narrows, relative to S(N), past 30 workers, as κ takes over; the
    # band keeps the width it had.
    law = {"beta": np.array([1.0, 0.05, 0.002]), "cov": np.diag([1e-8, 4e-4, 1e-10]), "quantile": 4.3}
    own = [scalability.speedup_interval(law, w)[0] / float(scalability.usl(w, 0.05, 0.002)) for w in (30, 60, 120)]
    assert own[0] < own[1] < own[2]
    band = scalability.banded({"sigma": 0.05, "kappa": 0.002, "_law": law}, [30, 60, 120])
    assert [round(b["ci_low"] / float(scalability.usl(b["workers"], 0.05, 0.002)), 6) for b in band] == [
        round(own[0], 6)] * 3


def test_a_curve_that_rises_faster_than_the_law_allows_does_not_fit():
    # Speedup growing faster than the workers (more cache per worker), by
    # less than MODEL_TOLERANCE at every count but in passes 0.1% apart:
    # κ's interval lies below zero, which the law's bounds exclude.
    entry = scalability.curve_model(exact(0.0, -0.0001, (1, 2, 4, 8, 16)), processors=16)
    assert entry["status"] == "does not fit" and "predictions" not in entry
    assert entry["reason"].startswith("κ's 95% interval [") and entry["reason"].endswith("lies outside the law's bounds")


@pytest.mark.parametrize("workers, processors, says", [
    ([1, 2, 4], 4, "up to 2 workers (half the processors): points at one worker count beyond one only (2): "
                   "two are needed to fix sigma and kappa"),
    ([1, 2, 3], 8, "no points above 4 workers (half the processors) to predict"),
    ([1, 2, 3, 4], 2, "up to 1 workers (half the processors): no points beyond one worker"),
    ([1, 2, 3, 4], 1, "up to 0.5 workers (half the processors): no point at one worker to scale from"),
])
def test_held_out_needs_two_counts_below_half_the_processors_and_one_above(workers, processors, says):
    assert scalability.held_out(synthetic(0.05, 0.002, workers), processors) == {"refused": says}


def test_curves_too_short_to_fit_are_refused_with_a_reason():
    def point(workers):
        return Point("unit_sort", workers, 16, "devnull", 100, values=[1000.0 / workers] * 3)

    entries = scalability.models([point(1), Point("seq", 1, 16, "devnull", 100, values=[1000.0] * 3)], 16)
    assert entries == [{"strategy": "unit_sort", "n": 16, "sink": "devnull", "status": "refused",
                        "reason": "no points beyond one worker"}]
    entries = scalability.models([point(1), point(2)], 16)
    assert entries[0]["reason"].startswith("points at one worker count beyond one only (2)")
    entries = scalability.models([point(2), point(4)], 16)
    assert entries[0]["reason"] == "no point at one worker to scale from"


def test_a_curve_the_law_cannot_follow_is_marked_and_not_predicted_from():
    # Flat, then a jump: no σ and κ come near both ends.
    times = {n: [1e6 / s * (1 + 0.001 * k) for k in range(5)]
             for n, s in ((1, 1.0), (2, 1.0), (4, 1.0), (8, 7.5), (16, 15.0))}
    entry = scalability.curve_model(times, processors=16)
    assert entry["status"] == "does not fit" and "predictions" not in entry
    assert entry["reason"].startswith("at ") and "the law gives" in entry["reason"]


def test_the_peak_is_where_the_law_turns_and_none_without_coherency_cost():
    sigma, kappa = 0.04, 0.003
    peak = scalability.peak_workers(sigma, kappa)
    assert scalability.usl(peak, sigma, kappa) > scalability.usl(peak * 0.9, sigma, kappa)
    assert scalability.usl(peak, sigma, kappa) > scalability.usl(peak * 1.1, sigma, kappa)
    assert scalability.peak_workers(0.5, 0.0) is None


def test_the_summary_is_the_median_over_strategies_of_their_median_error_at_larger_n():
    entries = [{"strategy": "a", "n": 16, "held_out": {"error": 0.1}},
               {"strategy": "a", "n": 64, "held_out": {"error": 0.3}},
               {"strategy": "a", "n": 6, "held_out": {"error": 0.9}},
               {"strategy": "b", "n": 32, "held_out": {"error": 0.05}},
               {"strategy": "c", "n": 32, "held_out": {"refused": "no points"}},
               {"strategy": "d", "n": 32, "status": "refused"}]
    summary = scalability.held_out_summary(entries)
    assert summary["per_strategy"] == {"a": pytest.approx(0.2), "b": 0.05}
    assert summary["median"] == pytest.approx(0.125)
