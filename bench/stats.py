"""Summary statistics of repeated timed runs."""

import math

# A program's times count as noisy when their median absolute deviation is
# above this share of their median.
NOISE_SHARE = 0.05


def median(values):
    if not values:
        raise ValueError("the median of no values is undefined")
    ordered = sorted(values)
    mid = len(ordered) // 2
    return ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) / 2


def median_absolute_deviation(values):
    centre = median(values)
    return median([abs(v - centre) for v in values])


def is_noisy(values):
    """True when the spread is wide: MAD above NOISE_SHARE of the median."""
    return len(values) > 1 and median_absolute_deviation(values) > NOISE_SHARE * median(values)


def summarize(values):
    """median, min, max, MAD and the noise flag of a list of numbers."""
    return {
        "runs": len(values),
        "median": median(values),
        "min": min(values),
        "max": max(values),
        "mad": median_absolute_deviation(values),
        "noisy": is_noisy(values),
    }


def mean(values):
    if not values:
        raise ValueError("the mean of no values is undefined")
    return math.fsum(values) / len(values)
