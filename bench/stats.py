"""Summary statistics of repeated timed runs: pure functions of their samples."""

import functools
import math
import statistics

import numpy
import scipy.stats


def median(values):
    if len(values) == 0:
        raise ValueError("the median of no values is undefined")
    return statistics.median(values)


def mean(values):
    if not values:
        raise ValueError("the mean of no values is undefined")
    return statistics.fmean(values)


# The interval of a median is the distribution-free one from the sample's
# order statistics: the population median lies below the k-th smallest of n
# values exactly when at least k of them lie above it, a binomial(n, 1/2)
# event whatever the distribution. Between the two order statistics whose
# levels bracket the one asked for, the ends are interpolated as Hettmansperger
# and Sheather (1986) do; bench/coverage measures them within a point or two
# of 95% on lognormal, Pareto-tailed and stalling samples of 5 to 60 values
# (docs/measurement.md, "How far the intervals hold"). Fewer values than
# smallest_sample(confidence) cannot reach the level: the interval is then the
# sample's range, at the level interval_level() names.


@functools.lru_cache(maxsize=4096)
def _order_statistic_bracket(n, confidence):
    """(d, weight): the interval runs from x(d) moved `weight` of the way to
    x(d + 1), to x(n + 1 - d) moved as far towards x(n - d) (1-based)."""
    depths = numpy.arange(1, n // 2 + 1)
    levels = 1 - 2 * scipy.stats.binom.cdf(depths - 1, n, 0.5)
    reached = numpy.nonzero(levels >= confidence)[0]
    if len(reached) == 0:
        return 1, 0.0
    d = int(reached[-1]) + 1
    outer = float(levels[d - 1])
    inner = 1 - 2 * float(scipy.stats.binom.cdf(d, n, 0.5))
    if outer <= confidence or d + 1 > n - d:
        return d, 0.0
    share = (outer - confidence) / (outer - inner)
    return d, (n - d) * share / (d + (n - 2 * d) * share)


def smallest_sample(confidence):
    """The fewest values whose median's interval reaches `confidence`: n
    with 1 - 2^(1 - n) >= confidence (6 for 95%, 11 for 99.9%)."""
    if not 0 < confidence < 1:
        raise ValueError(f"a level of {confidence} is not one an interval can have")
    n = 1
    while 1 - 2.0 ** (1 - n) < confidence:
        n += 1
    return n


def interval_level(n, confidence=0.95):
    """The level that median_interval() of n values holds: `confidence`
    where n values reach it, else that of their range, 1 - 2^(1 - n)."""
    if n < 2:
        return 0.0
    return min(confidence, 1 - 2.0 ** (1 - n))


def median_interval(values, confidence=0.95):
    """(low, high): the distribution-free interval of the median of a sample
    at `confidence`, interpolated between order statistics. One value, or
    all values equal, gives (v, v)."""
    if len(values) == 0:
        raise ValueError("the interval of no values is undefined")
    data = numpy.sort(numpy.asarray(values, dtype=float))
    n = len(data)
    if n == 1:
        return float(data[0]), float(data[0])
    d, weight = _order_statistic_bracket(n, confidence)
    low = (1 - weight) * data[d - 1] + weight * data[d]
    high = (1 - weight) * data[n - d] + weight * data[n - d - 1]
    return float(low), float(high)


def median_ci(values):
    """{"median", "low", "high", "n"}: the median of a sample with its 95%
    interval; None for no values."""
    if not len(values):
        return None
    low, high = median_interval(values)
    return {"median": median(values), "low": low, "high": high, "n": len(values)}


def paired_ratios(numerators, denominators):
    """Per-round ratios a_i / b_i of two runs timed in the same rounds."""
    if len(numerators) != len(denominators):
        raise ValueError("paired samples must be of one length")
    return [a / b for a, b in zip(numerators, denominators)]


_normal_quantile = statistics.NormalDist().inv_cdf


def median_se(values, confidence=0.95):
    """The standard error of a sample's median that its order-statistic
    interval implies: the interval's width over twice the normal quantile of
    its level (Price and Bonett); 0 for one value or equal values."""
    low, high = median_interval(values, confidence)
    level = interval_level(len(values), confidence)
    return (high - low) / (2 * _normal_quantile(0.5 + level / 2)) if level > 0 else 0.0


def median_log_se(values, confidence=0.95):
    """median_se() of the logs of positive values: the relative standard
    error of their median."""
    return median_se(numpy.log(numpy.asarray(values, dtype=float)), confidence)


def _relative_median_se(values, confidence):
    """The relative standard error of a median: from the logs where every
    value is positive (timings are), else from the values themselves."""
    if numpy.all(values > 0):
        return median_log_se(values, confidence)
    return median_se(values, confidence) / abs(float(numpy.median(values)))


def median_difference_ci(a, b, weight_a=1.0, confidence=0.95):
    """(weight_a median(a) - median(b), low, high) for two independent
    samples: the estimate plus or minus the normal quantile times the two
    medians' standard errors together (Bonett and Price's interval of a
    linear function of medians)."""
    if len(a) == 0 or len(b) == 0:
        raise ValueError("the difference of medians of an empty sample is undefined")
    estimate = weight_a * median(a) - median(b)
    spread = math.hypot(weight_a * median_se(a, confidence), median_se(b, confidence))
    half = _normal_quantile(0.5 + confidence / 2) * spread
    return estimate, estimate - half, estimate + half


def ratio_of_medians_ci(a, b, confidence=0.95):
    """(median(a) / median(b), low, high) for two independent samples (of
    positive values, as timings are): log(ratio) plus or minus the normal quantile times the
    two medians' standard errors together, each from its own order-statistic
    interval (Bonett and Price's interval of a ratio of medians). One value,
    or one value repeated, has no spread to show: the interval is then the
    other sample's median interval alone, and says nothing of the single
    value's own spread, which one run cannot show."""
    if len(a) == 0 or len(b) == 0:
        raise ValueError("the ratio of medians of an empty sample is undefined")
    x = numpy.asarray(a, dtype=float)
    y = numpy.asarray(b, dtype=float)
    ratio = median(a) / median(b)
    x_fixed = len(x) == 1 or numpy.all(x == x[0])
    y_fixed = len(y) == 1 or numpy.all(y == y[0])
    if x_fixed and y_fixed:
        return ratio, ratio, ratio
    if x_fixed:
        low, high = median_interval(y, confidence)
        return ratio, float(x[0]) / high, float(x[0]) / low
    if y_fixed:
        low, high = median_interval(x, confidence)
        return ratio, low / float(y[0]), high / float(y[0])
    spread = math.hypot(_relative_median_se(x, confidence), _relative_median_se(y, confidence))
    half = _normal_quantile(0.5 + confidence / 2) * spread
    return ratio, ratio * math.exp(-half), ratio * math.exp(half)


# The percentile bootstrap, which the suite's intervals of a median and of a
# ratio of medians used before the order-statistic ones above; bench/coverage
# measures it beside them. Resamples are drawn and reduced a block at a
# time, a block holding at most BOOTSTRAP_BLOCK_VALUES resampled values of all
# samples together (32 MiB of doubles, and as much again for their indices
# and for the median's copy), so that memory stays bounded whatever the sample
# sizes. Samples of up to 419 values in all fit 10,000 resamples in one
# block, which draws what one call without blocks draws.
BOOTSTRAP_RESAMPLES = 10000
BOOTSTRAP_BLOCK_VALUES = 1 << 22


def _median_along(values, axis=-1):
    return numpy.median(values, axis=axis)


def _percentile_bootstrap(samples, statistic, confidence, resamples, seed, **options):
    """(low, high) of scipy's percentile bootstrap of a vectorized statistic
    of these independent samples, drawn in blocks of BOOTSTRAP_BLOCK_VALUES."""
    block = max(1, BOOTSTRAP_BLOCK_VALUES // sum(len(s) for s in samples))
    result = scipy.stats.bootstrap(samples, statistic, confidence_level=confidence, n_resamples=resamples,
                                   batch=min(block, resamples), method="percentile", vectorized=True,
                                   random_state=numpy.random.default_rng(seed), **options)
    return float(result.confidence_interval.low), float(result.confidence_interval.high)


def bootstrap_ci(values, statistic=None, confidence=0.95, resamples=BOOTSTRAP_RESAMPLES, seed=0):
    """Percentile bootstrap interval (low, high) of a statistic of one sample,
    the median unless told otherwise. A statistic must take an axis keyword,
    as numpy's do. One value, or all values equal, gives (v, v)."""
    if len(values) == 0:
        raise ValueError("the interval of no values is undefined")
    data = numpy.asarray(values, dtype=float)
    statistic = statistic or _median_along
    if len(data) == 1 or numpy.all(data == data[0]):
        point = float(statistic(data, axis=-1))
        return point, point
    return _percentile_bootstrap((data,), statistic, confidence, resamples, seed)


def bootstrap_ratio_of_medians_ci(a, b, confidence=0.95, resamples=BOOTSTRAP_RESAMPLES, seed=0):
    """(median(a) / median(b), low, high) for two independent samples, the
    percentile bootstrap's interval from resampling each sample on its own."""
    if len(a) == 0 or len(b) == 0:
        raise ValueError("the ratio of medians of an empty sample is undefined")
    ratio = median(a) / median(b)
    x = numpy.asarray(a, dtype=float)
    y = numpy.asarray(b, dtype=float)
    x_fixed = len(x) == 1 or numpy.all(x == x[0])
    y_fixed = len(y) == 1 or numpy.all(y == y[0])
    if x_fixed and y_fixed:
        return ratio, ratio, ratio
    if x_fixed or y_fixed:
        fixed, varied = (float(x[0]), y) if x_fixed else (float(y[0]), x)

        def against_fixed(sample, axis=-1):
            m = numpy.median(sample, axis=axis)
            return fixed / m if x_fixed else m / fixed

        return (ratio, *_percentile_bootstrap((varied,), against_fixed, confidence, resamples, seed))

    def ratio_along(first, second, axis=-1):
        return numpy.median(first, axis=axis) / numpy.median(second, axis=axis)

    return (ratio, *_percentile_bootstrap((x, y), ratio_along, confidence, resamples, seed, paired=False))


def verdict(low, high):
    """What an interval of a ratio (new over old, or scheduler over twin)
    supports: below 1 is faster."""
    if high < 1:
        return "faster"
    if low > 1:
        return "slower"
    return "not resolved"


def mann_whitney_p(a, b):
    """Two-sided Mann–Whitney U p-value; 1.0 when every value of both samples
    is the same, where the test has nothing to rank."""
    if len(a) == 0 or len(b) == 0:
        raise ValueError("the Mann-Whitney test needs two non-empty samples")
    if len(set(a) | set(b)) == 1:
        return 1.0
    return float(scipy.stats.mannwhitneyu(a, b, alternative="two-sided").pvalue)


def usl(workers, sigma, kappa):
    """Gunther's Universal Scalability Law: the speedup over one worker at
    `workers` (a number or an array), N / (1 + sigma (N - 1) + kappa N (N - 1))."""
    w = numpy.asarray(workers, dtype=float)
    return w / (1 + sigma * (w - 1) + kappa * w * (w - 1))


def geometric_mean(values):
    if not values:
        raise ValueError("the geometric mean of no values is undefined")
    return statistics.geometric_mean(values)
