"""The scalability law fitted to sweep curves: σ and κ recovered from
synthetic points with noise, the held-out split on a literal grid, curves the
law cannot follow, and curves too short to fit refused with a reason."""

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


def test_held_out_fits_up_to_half_the_processors_and_scores_the_rest():
    # Exact points of the law: the fit on 2 and 4 predicts 6 and 8 exactly,
    # and a measured 8 that is 10% off reads as a 10% error there.
    law = {n: [1e6 / float(scalability.usl(n, 0.1, 0.01))] * 3 for n in (1, 2, 4, 6, 8)}
    law[8] = [v / 1.1 for v in law[8]]
    held = scalability.held_out(law, processors=8)
    assert held["fitted_on"] == [2, 4]
    assert (held["sigma"], held["kappa"]) == (pytest.approx(0.1), pytest.approx(0.01))
    assert [(p["workers"], round(p["error"], 4), p["within"]) for p in held["points"]] == [
        (6, 0.0, True), (8, round(1 / 1.1 - 1, 4), False)]
    assert held["error"] == pytest.approx((1 - 1 / 1.1) / 2)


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
