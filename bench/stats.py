"""Summary statistics of repeated timed runs: pure functions of their samples."""

import statistics

import numpy
import scipy.stats


def median(values):
    if not values:
        raise ValueError("the median of no values is undefined")
    return statistics.median(values)


def mean(values):
    if not values:
        raise ValueError("the mean of no values is undefined")
    return statistics.fmean(values)


# Bootstrap intervals use scipy's percentile method; BCa is undefined for the
# many small, tied samples that whole-number timings give.
BOOTSTRAP_RESAMPLES = 10000
# Resamples are drawn and reduced a block at a time, a block holding at most
# this many resampled values of all samples together (32 MiB of doubles, and
# as much again for their indices and for the median's copy), so that memory
# stays bounded whatever the sample sizes. Samples of up to 419 values in all
# fit 10,000 resamples in one block, which draws what one call without blocks
# draws.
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


def median_ci(values):
    """{"median", "low", "high", "n"}: the median of a sample with its
    bootstrap 95% interval; None for no values."""
    if not len(values):
        return None
    low, high = bootstrap_ci(values)
    return {"median": median(values), "low": low, "high": high, "n": len(values)}


def paired_ratios(numerators, denominators):
    """Per-round ratios a_i / b_i of two runs timed in the same rounds."""
    if len(numerators) != len(denominators):
        raise ValueError("paired samples must be of one length")
    return [a / b for a, b in zip(numerators, denominators)]


def ratio_of_medians_ci(a, b, confidence=0.95, resamples=BOOTSTRAP_RESAMPLES, seed=0):
    """(median(a) / median(b), low, high) for two independent samples, the
    interval from resampling each sample on its own."""
    if len(a) == 0 or len(b) == 0:
        raise ValueError("the ratio of medians of an empty sample is undefined")
    ratio = median(a) / median(b)
    x = numpy.asarray(a, dtype=float)
    y = numpy.asarray(b, dtype=float)
    x_fixed = len(x) == 1 or numpy.all(x == x[0])
    y_fixed = len(y) == 1 or numpy.all(y == y[0])
    if x_fixed and y_fixed:
        return ratio, ratio, ratio
    # One value (or one value repeated) has nothing to resample: the interval
    # is the other sample's alone, and says nothing of the single value's
    # own spread, which one run cannot show.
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
