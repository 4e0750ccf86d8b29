"""Intervals, paired ratios, verdicts and tests of the shared statistics, on
literal cases checked against values worked out independently; how far
the intervals hold their level is bench/coverage's (test_coverage.py)."""

import math
import statistics
import tracemalloc

import numpy
import pytest
import scipy.stats

from bench import stats


@pytest.mark.parametrize("interval", [stats.median_interval, stats.bootstrap_ci])
def test_interval_of_one_value_or_equal_values_is_that_value(interval):
    assert interval([7.0]) == (7.0, 7.0)
    assert interval([3, 3, 3, 3]) == (3.0, 3.0)
    with pytest.raises(ValueError, match="no values"):
        interval([])


def test_interval_of_the_median_is_the_order_statistic_interval():
    # For 1..99 the median lies below the 40th value with P(B <= 39) =
    # 0.0177 and below the 41st with 0.0284, B binomial(99, 1/2): the 95%
    # interval's ends lie between those two values, alike from either side.
    low, high = stats.median_interval(list(range(1, 100)))
    assert 40 < low < 41 and low + high == pytest.approx(100)
    # The percentile bootstrap lands near it; the median of an odd resample
    # is a sample value, so its ends are too.
    low, high = stats.bootstrap_ci(list(range(1, 100)))
    assert 37 <= low <= 43 and 57 <= high <= 63
    assert low == int(low) and high == int(high)


@pytest.mark.parametrize("values, confidence, expected", [
    # Six values: their range holds the median 1 - 2/64 = 96.9% of the time,
    # the second and fifth 78.1%; 95% lies a tenth of the way between, which
    # Hettmansperger and Sheather's weight (6 - 1) 0.1 / (1 + (6 - 2) 0.1)
    # turns into 5/14 of the way from each end inwards.
    ([6, 1, 5, 2, 4, 3], 0.95, (1 + 5 / 14, 6 - 5 / 14)),
    # Five values cannot reach 95%: their range, at 93.75%.
    ([10, 30, 20, 50, 40], 0.95, (10, 50)),
    # A level that an order statistic reaches exactly: 1 - 2/8 = 75% of three.
    ([3, 1, 2], 0.75, (1, 3)),
])
def test_interval_of_the_median_on_literal_cases(values, confidence, expected):
    assert stats.median_interval(values, confidence) == pytest.approx(expected)


def test_the_level_an_interval_of_few_values_holds():
    assert [stats.smallest_sample(c) for c in (0.5, 0.9, 0.95, 0.999)] == [2, 5, 6, 11]
    assert stats.interval_level(5) == 0.9375 and stats.interval_level(6) == 0.95 and stats.interval_level(1) == 0.0
    assert stats.interval_level(10, 0.999) == 1 - 2 / 2 ** 10


def test_standard_errors_and_differences_of_medians_on_literal_cases():
    # Five values' range holds the median 93.75%: z there is 1.8627.
    z = statistics.NormalDist().inv_cdf(0.5 + 0.9375 / 2)
    assert stats.median_se([10, 11, 12, 13, 14]) == pytest.approx(4 / (2 * z))
    assert stats.median_log_se([1, 2, 3, 4, 5]) == pytest.approx(math.log(5) / (2 * z))
    assert stats.median_se([4.0, 4.0]) == 0.0
    estimate, low, high = stats.median_difference_ci([10, 11, 12, 13, 14], [4.0], weight_a=2)
    half = 1.959964 * 2 * 4 / (2 * z)
    assert (estimate, low, high) == pytest.approx((20, 20 - half, 20 + half))
    # A sample with a zero has no logs: its median's relative error is read
    # off the values (three values' range, at 75%, over their median 1);
    # the other's off its logs.
    ratio, low, high = stats.ratio_of_medians_ci([0.0, 1.0, 2.0], [1.0, 2.0, 4.0])
    z75 = statistics.NormalDist().inv_cdf(0.5 + 0.75 / 2)
    half = 1.959964 * math.hypot(2 / (2 * z75), math.log(4) / (2 * z75))
    assert (ratio, low, high) == pytest.approx((0.5, 0.5 * math.exp(-half), 0.5 * math.exp(half)))


def test_interval_is_reproducible_for_a_seed():
    sample = [5, 1, 4, 2, 8, 3, 9, 7]
    assert stats.bootstrap_ci(sample, seed=3) == stats.bootstrap_ci(sample, seed=3)


def test_paired_ratios_and_their_lengths():
    assert stats.paired_ratios([2, 3, 8], [1, 6, 4]) == [2.0, 0.5, 2.0]
    with pytest.raises(ValueError, match="one length"):
        stats.paired_ratios([1, 2], [1])


@pytest.mark.parametrize("interval", [stats.ratio_of_medians_ci, stats.bootstrap_ratio_of_medians_ci])
def test_ratio_of_medians_of_a_doubled_sample_is_two(interval):
    base = [10, 11, 12, 13, 14, 15, 16]
    ratio, low, high = interval([2 * v for v in base], base)
    assert ratio == 2.0 and low < 2.0 < high
    assert interval([4, 4], [2]) == (2.0, 2.0, 2.0)


@pytest.mark.parametrize("low, high, expected", [
    (0.80, 0.95, "faster"), (1.02, 1.30, "slower"), (0.97, 1.04, "not resolved"), (1.0, 1.0, "not resolved"),
])
def test_verdict_of_an_interval(low, high, expected):
    assert stats.verdict(low, high) == expected


def test_mann_whitney_on_a_sample_worked_by_hand():
    # Every value of a below every value of b: U = 0, and only 1 of the
    # C(6, 3) = 20 orderings is as extreme on each side, so p = 2/20.
    assert stats.mann_whitney_p([1, 2, 3], [4, 5, 6]) == pytest.approx(0.1)
    assert stats.mann_whitney_p([5, 5, 5], [5, 5]) == 1.0


def test_geometric_mean():
    assert stats.geometric_mean([1, 4]) == pytest.approx(2.0)
    assert stats.geometric_mean([0.5, 2.0, 1.0]) == pytest.approx(1.0)
    assert math.isclose(stats.geometric_mean([2, 8]), 4.0)
    with pytest.raises(ValueError):
        stats.geometric_mean([])


def lognormal(n, mu, seed):
    return numpy.random.default_rng(seed).lognormal(mu, 0.3, n).tolist()


def test_a_large_sample_is_resampled_in_bounded_memory():
    values = numpy.random.default_rng(1).normal(100, 1, 10_000).tolist()
    tracemalloc.start()
    try:
        low, high = stats.bootstrap_ci(values)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Drawn at once, the 10,000 resamples of 10,000 values are 800 MB, and
    # their indices and the median's copy as much again each.
    assert peak <= 4 * 8 * stats.BOOTSTRAP_BLOCK_VALUES
    # The median's interval is still about 1.96 sqrt(pi / 2) sigma / sqrt(n)
    # each side of it: 0.0246 here.
    half = 1.96 * math.sqrt(math.pi / 2) / 100
    assert low < statistics.median(values) < high and 0.75 * half < (high - low) / 2 < 1.25 * half
    low, high = stats.median_interval(values)
    assert low < statistics.median(values) < high and 0.9 * half < (high - low) / 2 < 1.1 * half


def test_the_statistic_sees_a_block_at_a_time(monkeypatch):
    monkeypatch.setattr(stats, "BOOTSTRAP_BLOCK_VALUES", 10_000)
    sizes = []

    def median(values, axis=-1):
        sizes.append(numpy.size(values))
        return numpy.median(values, axis=axis)

    stats.bootstrap_ci(lognormal(601, 4, 1), statistic=median)
    assert max(sizes) <= 10_000 and sum(sizes) == 601 * stats.BOOTSTRAP_RESAMPLES


X, Y = lognormal(601, 4, 1), lognormal(500, 4.1, 2)


@pytest.mark.parametrize("interval", [
    lambda: (None, *stats.bootstrap_ci(X)),
    lambda: stats.bootstrap_ratio_of_medians_ci(X, Y),
    lambda: stats.bootstrap_ratio_of_medians_ci(X, [50.0]),
])
def test_an_interval_drawn_in_blocks_is_close_to_the_one_drawn_whole(monkeypatch, interval):
    monkeypatch.setattr(stats, "BOOTSTRAP_BLOCK_VALUES", 2 ** 62)
    point, low, high = interval()
    # Blocks of 9 to 16 resamples: other draws, or the same ones cut into
    # blocks, of the same distribution.
    monkeypatch.setattr(stats, "BOOTSTRAP_BLOCK_VALUES", 10_000)
    blocked_point, blocked_low, blocked_high = interval()
    assert blocked_point == point
    assert abs(blocked_low - low) <= 0.05 * (high - low) and abs(blocked_high - high) <= 0.05 * (high - low)


def test_samples_that_fit_one_block_draw_what_one_call_draws():
    x, y = lognormal(50, 4, 3), lognormal(40, 4.1, 4)

    def ratio_along(first, second, axis=-1):
        return numpy.median(first, axis=axis) / numpy.median(second, axis=axis)

    whole = scipy.stats.bootstrap((x, y), ratio_along, n_resamples=stats.BOOTSTRAP_RESAMPLES, method="percentile",
                                  vectorized=True, paired=False, random_state=numpy.random.default_rng(0))
    assert stats.bootstrap_ratio_of_medians_ci(x, y)[1:] == (whole.confidence_interval.low,
                                                            whole.confidence_interval.high)
